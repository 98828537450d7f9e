#include "ChunkAudiences.h"

#include <algorithm>
#include <utility>

#include <gk/wire/Framing.h>
#include <gk/world/Visibility.h>

#include "PlayerSession.h"

namespace gk::server {

using gk::message::MessageWrapper;

namespace {
// A CHUNK_BYTES frame: 256 square bytes, the coordinates, the framing.
constexpr std::size_t CHUNK_FRAME_BYTES = 256 + 32;
}  // namespace

ChunkAudiences::ChunkAudiences(World& world, std::size_t max_held, std::function<void()> want_tick)
    : world_(world), max_held_(max_held), want_tick_(std::move(want_tick)) {}

// Existing holders are told first, by the tick's rule, and the session itself is then sent the
// chunk whatever the tick's state or its allowance.
void ChunkAudiences::deliver(PlayerSession& session, const Coordinates& c, const std::string& visible) {
    loop_.check();
    if (audiences_.count(c)) publish_change(c, visible);
    const SendQueue::Shared frame = chunk_frame(c, visible);
    session.send_shared(frame);
    // Sending can close the session when its queue is full, and a closed session must not be
    // entered as a holder.
    if (session.closed()) return;
    Audience& audience = audience_of(c);
    // Only an audience without holders takes over this form as shown. Where others hold the chunk,
    // shown has to stay what they were last sent, or a change still due to them would look like no
    // change.
    if (audience.holders.empty() && !audience.waiting) {
        audience.shown = visible;
        audience.frame = frame;
    }
    hold(session, c);
}

void ChunkAudiences::publish_change(const Coordinates& c, const std::string& visible) {
    loop_.check();
    auto found = audiences_.find(c);
    if (found == audiences_.end()) return;
    Audience& audience = found->second;
    if (audience.sent_this_tick) {
        if (!audience.waiting) audience.waiting = std::make_unique<Waiting>();
        Waiting& waiting = *audience.waiting;
        if (waiting.latest != visible) {
            waiting.have_older.insert(waiting.have_older.end(), waiting.have_latest.begin(),
                                      waiting.have_latest.end());
            waiting.have_latest.clear();
        }
        waiting.latest = visible;
        want_tick_();
        return;
    }
    if (visible == audience.shown) return;
    audience.shown = visible;
    send_to_holders(c, audience);
    audience.sent_this_tick = true;
    ticked_.push_back(c);
    want_tick_();
}

void ChunkAudiences::expect_answer(PlayerSession& session, const Coordinates& c) {
    loop_.check();
    session.news().expect_answer(c);
}

void ChunkAudiences::answered(PlayerSession& session, const Coordinates& c) {
    loop_.check();
    if (session.closed() || !session.news().take_answer(c)) return;
    auto held = held_.find(session.id());
    if (held == held_.end() || !held->second.chunks.count(c)) return;
    auto found = audiences_.find(c);
    if (found == audiences_.end()) return;
    Audience& audience = found->second;
    // What the session lacks: the tick's newest form, or the update that
    // waited in its news (which the answer replaces).
    const bool deferred = session.news().forget_deferred_chunk(c);
    if (audience.waiting) {
        auto& have_latest = audience.waiting->have_latest;
        if (std::find(have_latest.begin(), have_latest.end(), &session) != have_latest.end()) return;
        session.send_shared(chunk_frame(c, audience.waiting->latest));
        have_latest.push_back(&session);
        return;
    }
    if (deferred) session.send_shared(shown_frame(c, audience));
}

void ChunkAudiences::forget(PlayerSession& session) {
    loop_.check();
    deferred_.erase(std::remove(deferred_.begin(), deferred_.end(), &session), deferred_.end());
    auto held = held_.find(session.id());
    if (held == held_.end()) return;
    const Held gone = std::move(held->second);
    held_.erase(held);
    for (std::size_t i = gone.oldest; i < gone.order.size(); ++i) release(session, gone.order[i]);
}

bool ChunkAudiences::shows_something(const Coordinates& c) const {
    auto found = audiences_.find(c);
    return found != audiences_.end() && found->second.shown != closed_chunk_bytes();
}

void ChunkAudiences::clear() {
    audiences_.clear();
    held_.clear();
    ticked_.clear();
    deferred_.clear();
}

bool ChunkAudiences::tick() {
    loop_.check();
    std::vector<Coordinates> ticked;
    ticked.swap(ticked_);
    for (const Coordinates& c : ticked) {
        auto found = audiences_.find(c);
        if (found == audiences_.end()) continue;
        Audience& audience = found->second;
        audience.sent_this_tick = false;
        if (!audience.waiting) continue;
        const std::unique_ptr<Waiting> waiting = std::move(audience.waiting);
        if (waiting->latest == audience.shown) {
            // The tick ends where it began, but for the holders answered
            // with a form between: they are brought back.
            const std::vector<PlayerSession*>& have_it = waiting->have_latest;
            const std::vector<PlayerSession*>& answered = waiting->have_older;
            const SendQueue::Shared frame = shown_frame(c, audience);
            const auto now = Clock::now();
            for (PlayerSession* holder : answered)
                if (!holder->closed() && std::find(have_it.begin(), have_it.end(), holder) == have_it.end())
                    offer(*holder, c, frame, now);
            continue;
        }
        audience.shown = std::move(waiting->latest);
        send_to_holders(c, audience, waiting->have_latest);
        audience.sent_this_tick = true;
        ticked_.push_back(c);
    }
    // After the chunks that changed again took their newest form: an update
    // that waited goes out as the chunk is now, never older than an answer
    // its holder was sent meanwhile (which would show the holder its own
    // action undone until the chunk changed again).
    send_deferred();
    return !ticked_.empty() || !deferred_.empty();
}

// watch() is called when the audience is created and unwatch() when release() erases it, which
// keeps the two paired.
ChunkAudiences::Audience& ChunkAudiences::audience_of(const Coordinates& c) {
    auto [it, added] = audiences_.try_emplace(c);
    if (added) world_.watch(c);
    return it->second;
}

void ChunkAudiences::hold(PlayerSession& session, const Coordinates& c) {
    Held& held = held_[session.id()];
    if (!held.chunks.insert(c).second) return;
    held.order.push_back(c);
    audience_of(c).holders.push_back(&session);
    while (held.size() > max_held_) {
        const Coordinates oldest = held.take_oldest();
        held.chunks.erase(oldest);
        release(session, oldest);
    }
}

void ChunkAudiences::release(PlayerSession& session, const Coordinates& c) {
    auto audience = audiences_.find(c);
    if (audience == audiences_.end()) return;
    auto& list = audience->second.holders;
    list.erase(std::remove(list.begin(), list.end(), &session), list.end());
    if (const auto& waiting = audience->second.waiting)
        for (auto* answered : {&waiting->have_latest, &waiting->have_older})
            answered->erase(std::remove(answered->begin(), answered->end(), &session), answered->end());
    if (list.empty()) {
        audiences_.erase(audience);
        world_.unwatch(c);
    }
}

void ChunkAudiences::send_to_holders(const Coordinates& c, Audience& audience,
                                     const std::vector<PlayerSession*>& have_it) {
    const SendQueue::Shared frame = chunk_frame(c, audience.shown);
    audience.frame = frame;
    // Holders may close (a full queue) while this goes on: copy the list.
    // Every holder but those with this form is offered it, those answered
    // with an older form of the tick among them.
    const std::vector<PlayerSession*> holders = audience.holders;
    const auto now = Clock::now();
    for (PlayerSession* holder : holders)
        if (std::find(have_it.begin(), have_it.end(), holder) == have_it.end()) offer(*holder, c, frame, now);
}

void ChunkAudiences::offer(PlayerSession& holder, const Coordinates& c, const SendQueue::Shared& frame,
                           Clock::time_point now) {
    ReceiverNews& news = holder.news();
    // A holder whose own action on c is under way gets this change with
    // its answer, at once and outside its allowance, unless its news brings
    // it first.
    if (!news.awaits_answer(c) && !news.has_deferred_chunks() && !holder.behind() &&
        news.chunks.available(now) >= double(frame->size())) {
        news.chunks.spend(frame->size());
        holder.send_shared(frame);
        return;
    }
    // It goes out later, as the chunk is then.
    const bool first = !news.has_deferred_chunks();
    if (news.defer_chunk(c) && first) deferred_.push_back(&holder);
    want_tick_();
}

void ChunkAudiences::send_deferred() {
    if (deferred_.empty()) return;
    const auto now = Clock::now();
    std::vector<PlayerSession*> waiting;
    waiting.swap(deferred_);
    for (PlayerSession* holder : waiting) {
        if (holder->closed()) continue;
        ReceiverNews& news = holder->news();
        auto held = held_.find(holder->id());
        while (news.has_deferred_chunks() && !holder->behind() &&
               news.chunks.available(now) >= double(CHUNK_FRAME_BYTES)) {
            const Coordinates c = news.take_deferred_chunk();
            auto audience = audiences_.find(c);
            // No longer held: nothing to bring up to date.
            if (audience == audiences_.end() || held == held_.end() || !held->second.chunks.count(c)) continue;
            const SendQueue::Shared frame = shown_frame(c, audience->second);
            news.chunks.spend(frame->size());
            holder->send_shared(frame);
        }
        if (news.has_deferred_chunks() && !holder->closed()) deferred_.push_back(holder);
    }
}

SendQueue::Shared ChunkAudiences::chunk_frame(const Coordinates& c, const std::string& visible) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::CHUNK_BYTES);
    auto* bytes = msg.mutable_chunkbytes();
    bytes->set_x(c.x());
    bytes->set_y(c.y());
    bytes->set_data(visible);
    // Made apart from its count (not make_shared): the weak reference an
    // audience keeps once the frame is sent then holds a 24-byte count,
    // not the string's 64 bytes beside it.
    auto frame = std::shared_ptr<std::string>(new std::string());
    append_frame(*frame, msg);
    return frame;
}

SendQueue::Shared ChunkAudiences::shown_frame(const Coordinates& c, Audience& audience) {
    SendQueue::Shared frame = audience.frame.lock();
    if (!frame) {
        frame = chunk_frame(c, audience.shown);
        audience.frame = frame;
    }
    return frame;
}

}  // namespace gk::server

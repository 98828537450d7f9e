#include <gk/server/PlayerRelay.h>

#include <algorithm>
#include <set>

#include <gk/wire/Framing.h>
#include "PlayerSession.h"

namespace gk::server {

using gk::message::MessageWrapper;

namespace {

// Floor division for any sign.
std::int32_t floor_div(std::int64_t a, std::int64_t b) { return std::int32_t(a >= 0 ? a / b : -((-a + b - 1) / b)); }

MessageWrapper player_message(MessageWrapper::Type type, int id, int x, int y) {
    MessageWrapper msg;
    msg.set_type(type);
    gk::message::Player* player = type == MessageWrapper::PLAYER_JOIN ? msg.mutable_playerjoin() : msg.mutable_playerquit();
    player->set_id(id);
    player->set_x(x);
    player->set_y(y);
    return msg;
}

}  // namespace

struct PlayerRelay::Player {
    int id = 0;
    int x = 0;
    int y = 0;
    Cell cell{0, 0};
    std::size_t slot = 0;
    PlayerSession* session = nullptr;  // null: a player of another server
    bool announced = false;
    // Announced since the tick began and not moved since: those who were
    // told of it where it is (a WELCOME) need not hear of it again.
    bool fresh = false;
    bool moved_listed = false;
    bool touched = false;
    // Local players: what they may see.
    Reach reach{0, 0, -1, -1};
    // Local players: the slots of the players they were told of.
    std::vector<std::uint64_t> known;
    // PLAYER_JOIN and CURSOR_MOVE at the current position, made when
    // first needed.
    SendQueue::Shared join_frame;
    SendQueue::Shared move_frame;
    // Local players: the slots of the players whose news waits for them
    // (a join, or a cursor not yet told where it is now), and where the
    // turn of the farther ones ended last.
    std::vector<std::uint64_t> stale;
    std::size_t stale_count = 0;
    std::size_t next_thinned = 0;
};

PlayerRelay::PlayerRelay(int view_radius_chunks) : view_radius_(view_radius_chunks) {}

PlayerRelay::~PlayerRelay() = default;

PlayerRelay::Cell PlayerRelay::cell_of(int x, int y) {
    return Cell{floor_div(x, CHUNK_SIZE * CELL_CHUNKS), floor_div(y, CHUNK_SIZE * CELL_CHUNKS)};
}

PlayerRelay::Reach PlayerRelay::reach_of(int x, int y) const {
    const std::int64_t cx = floor_div(x, CHUNK_SIZE), cy = floor_div(y, CHUNK_SIZE);
    return Reach{floor_div(cx - view_radius_, CELL_CHUNKS), floor_div(cy - view_radius_, CELL_CHUNKS),
                 floor_div(cx + view_radius_, CELL_CHUNKS), floor_div(cy + view_radius_, CELL_CHUNKS)};
}

PlayerRelay::Player* PlayerRelay::find(int id) const {
    auto it = players_.find(id);
    return it == players_.end() ? nullptr : it->second.get();
}

bool PlayerRelay::knows(const Player& viewer, std::size_t slot) {
    const std::size_t word = slot / 64;
    return word < viewer.known.size() && (viewer.known[word] >> (slot % 64)) & 1U;
}

void PlayerRelay::learn(Player& viewer, std::size_t slot) {
    const std::size_t word = slot / 64;
    if (word >= viewer.known.size()) viewer.known.resize(word + 1, 0);
    viewer.known[word] |= std::uint64_t(1) << (slot % 64);
}

PlayerRelay::Player& PlayerRelay::add(int id, int x, int y, PlayerSession* session, bool announced) {
    // A player of another server under a local player's id (a shared world
    // that lost its id counter) gives way: one entry per id, so that no
    // cell keeps a player that is gone.
    remove(id);
    auto owned = std::make_unique<Player>();
    Player& p = *owned;
    p.id = id;
    p.x = x;
    p.y = y;
    p.cell = cell_of(x, y);
    p.session = session;
    p.announced = announced;
    if (free_slots_.empty()) {
        p.slot = slots_.size();
        slots_.push_back(&p);
        whereabouts_.emplace_back();
    } else {
        p.slot = free_slots_.back();
        free_slots_.pop_back();
        slots_[p.slot] = &p;
    }
    cells_[p.cell].push_back(&p);
    whereabouts_[p.slot] = Whereabouts{x, y, p.cell};
    if (session) {
        p.reach = reach_of(x, y);
        locals_.push_back(&p);
        interest_changed_ = true;
    }
    players_[id] = std::move(owned);
    return p;
}

void PlayerRelay::place(Player& p, int x, int y) {
    p.x = x;
    p.y = y;
    p.join_frame.reset();
    p.move_frame.reset();
    const Cell cell = cell_of(x, y);
    if (!(cell == p.cell)) {
        auto& from = cells_[p.cell];
        from.erase(std::remove(from.begin(), from.end(), &p), from.end());
        if (from.empty()) cells_.erase(p.cell);
        p.cell = cell;
        cells_[cell].push_back(&p);
    }
    whereabouts_[p.slot] = Whereabouts{x, y, cell};
    if (!p.session) return;
    const Reach reach = reach_of(x, y);
    if (reach.x0 == p.reach.x0 && reach.y0 == p.reach.y0) return;
    // A local player whose reach grew is to hear of the players it now
    // reaches, moving or not: of their joins, or where they are now.
    const Reach before = p.reach;
    p.reach = reach;
    interest_changed_ = true;
    for (std::int32_t cy = reach.y0; cy <= reach.y1; ++cy)
        for (std::int32_t cx = reach.x0; cx <= reach.x1; ++cx) {
            if (before.contains(Cell{cx, cy})) continue;
            auto found = cells_.find(Cell{cx, cy});
            if (found == cells_.end()) continue;
            for (Player* other : found->second)
                if (other != &p && other->announced) mark(p, other->slot);
        }
}

void PlayerRelay::list_moved(Player& p) {
    if (p.moved_listed) return;
    p.moved_listed = true;
    moved_.push_back(&p);
}

std::vector<gk::message::Player> PlayerRelay::join(PlayerSession& session, int x, int y, bool announce) {
    Player& p = add(session.id(), x, y, &session, false);
    std::vector<gk::message::Player> seen;
    for (std::int32_t cy = p.reach.y0; cy <= p.reach.y1; ++cy)
        for (std::int32_t cx = p.reach.x0; cx <= p.reach.x1; ++cx) {
            auto cell = cells_.find(Cell{cx, cy});
            if (cell == cells_.end()) continue;
            for (Player* other : cell->second) {
                if (other == &p || !other->announced) continue;
                gk::message::Player entry;
                entry.set_id(other->id);
                entry.set_x(other->x);
                entry.set_y(other->y);
                seen.push_back(entry);
                learn(p, other->slot);
            }
        }
    if (announce) this->announce(p.id);
    return seen;
}

void PlayerRelay::announce(int id) {
    Player* p = find(id);
    if (!p || p->announced) return;
    p->announced = true;
    p->fresh = true;
    list_moved(*p);
    if (bus_ && p->session) bus_->publish(PlayerEvent{PlayerEvent::Kind::join, p->id, p->x, p->y});
}

bool PlayerRelay::has_player(int id) const { return find(id) != nullptr; }

bool PlayerRelay::announced(int id) const {
    const Player* p = find(id);
    return p && p->announced;
}

void PlayerRelay::move(int id, int x, int y) {
    Player* p = find(id);
    if (!p) return;
    place(*p, x, y);
    if (!p->announced) return;
    p->fresh = false;
    list_moved(*p);
}

void PlayerRelay::quit(int id) { remove(id); }

void PlayerRelay::remove(int id) {
    auto it = players_.find(id);
    if (it == players_.end()) return;
    Player& p = *it->second;
    if (p.announced) {
        std::string frame;
        append_frame(frame, player_message(MessageWrapper::PLAYER_QUIT, p.id, p.x, p.y));
        quits_.push_back(Quit{p.slot, std::make_shared<const std::string>(std::move(frame))});
        if (bus_ && p.session) bus_->publish(PlayerEvent{PlayerEvent::Kind::quit, p.id, p.x, p.y});
    } else {
        // Nobody was told of it, so nobody holds its slot.
        free_slots_.push_back(p.slot);
    }
    slots_[p.slot] = nullptr;
    auto& cell = cells_[p.cell];
    cell.erase(std::remove(cell.begin(), cell.end(), &p), cell.end());
    if (cell.empty()) cells_.erase(p.cell);
    auto drop = [&p](std::vector<Player*>& list) { list.erase(std::remove(list.begin(), list.end(), &p), list.end()); };
    drop(moved_);
    drop(waiting_);
    // Not dropped: the tick under way tells them by position.
    std::replace(telling_.begin(), telling_.end(), &p, static_cast<Player*>(nullptr));
    if (p.session) {
        drop(locals_);
        interest_changed_ = true;
    }
    players_.erase(it);
}

void PlayerRelay::heard(const std::vector<PlayerEvent>& events) {
    for (const PlayerEvent& e : events) {
        Player* p = find(e.id);
        if (e.kind == PlayerEvent::Kind::quit) {
            if (p && !p->session) remove(e.id);
            continue;
        }
        if (p && p->session) continue;  // one of ours: not for us to move
        if (!p) {
            Player& added = add(e.id, e.x, e.y, nullptr, true);
            added.fresh = true;
            list_moved(added);
            continue;
        }
        if (p->x == e.x && p->y == e.y) continue;
        move(e.id, e.x, e.y);
    }
}

const SendQueue::Shared& PlayerRelay::join_frame(Player& p) {
    if (!p.join_frame) {
        std::string frame;
        append_frame(frame, player_message(MessageWrapper::PLAYER_JOIN, p.id, p.x, p.y));
        p.join_frame = std::make_shared<const std::string>(std::move(frame));
    }
    return p.join_frame;
}

void PlayerRelay::mark(Player& viewer, std::size_t slot) {
    const std::size_t word = slot / 64;
    if (word >= viewer.stale.size()) viewer.stale.resize(word + 1, 0);
    const std::uint64_t bit = std::uint64_t(1) << (slot % 64);
    if (viewer.stale[word] & bit) return;
    viewer.stale[word] |= bit;
    if (viewer.stale_count++ == 0) waiting_.push_back(&viewer);
}

void PlayerRelay::unmark(Player& viewer, std::size_t slot) {
    const std::size_t word = slot / 64;
    const std::uint64_t bit = std::uint64_t(1) << (slot % 64);
    if (word >= viewer.stale.size() || !(viewer.stale[word] & bit)) return;
    viewer.stale[word] &= ~bit;
    --viewer.stale_count;
}

void PlayerRelay::deliver_quits(std::vector<PlayerSession*>& touched) {
    if (quits_.empty()) return;
    // The quits' slots as bits: each local player is gone through once, a
    // word of slots at a time, rather than once per quit (thousands of
    // players leaving at once would hold the loop for a second).
    std::vector<std::uint64_t> gone;
    std::vector<const Quit*> quit_of;
    for (const Quit& q : quits_) {
        const std::size_t word = q.slot / 64;
        if (word >= gone.size()) {
            gone.resize(word + 1, 0);
            quit_of.resize(gone.size() * 64, nullptr);
        }
        gone[word] |= std::uint64_t(1) << (q.slot % 64);
        quit_of[q.slot] = &q;
    }
    std::vector<std::size_t> words;
    for (std::size_t word = 0; word < gone.size(); ++word)
        if (gone[word]) words.push_back(word);
    for (Player* v : locals_) {
        bool told = false;
        for (std::size_t word : words) {
            if (word < v->stale.size()) {
                // News of them waits no more.
                const std::uint64_t dropped = v->stale[word] & gone[word];
                v->stale[word] &= ~dropped;
                v->stale_count -= static_cast<std::size_t>(__builtin_popcountll(dropped));
            }
            if (word >= v->known.size()) continue;
            std::uint64_t knew = v->known[word] & gone[word];
            v->known[word] &= ~knew;
            // A quit cannot wait (its slot is taken again): it goes out at
            // once and counts against the player's news allowance.
            for (; knew != 0; knew &= knew - 1) {
                const Quit& q = *quit_of[word * 64 + static_cast<std::size_t>(__builtin_ctzll(knew))];
                v->session->queue_copy(q.frame->data(), q.frame->size());
                v->session->news().players.spend(q.frame->size());
                told = true;
            }
        }
        if (told) touch(*v, touched);
    }
    for (const Quit& q : quits_) free_slots_.push_back(q.slot);
}

const SendQueue::Shared& PlayerRelay::move_frame(Player& p) {
    if (!p.move_frame) {
        MessageWrapper msg;
        msg.set_type(MessageWrapper::CURSOR_MOVE);
        msg.mutable_cursormove()->set_x(p.x);
        msg.mutable_cursormove()->set_y(p.y);
        msg.mutable_cursormove()->set_id(p.id);
        std::string frame;
        append_frame(frame, msg);
        p.move_frame = std::make_shared<const std::string>(std::move(frame));
    }
    return p.move_frame;
}

void PlayerRelay::touch(Player& v, std::vector<PlayerSession*>& touched) {
    if (v.touched) return;
    v.touched = true;
    touched.push_back(v.session);
}

bool PlayerRelay::stale_for(const Player& viewer, std::size_t slot) {
    const std::size_t word = slot / 64;
    return word < viewer.stale.size() && (viewer.stale[word] >> (slot % 64)) & 1U;
}

void PlayerRelay::sort_into_buckets() {
    // Once a tick, and only when a viewer has more news waiting than it
    // may be told: the nearest are then looked for around it.
    if (buckets_sorted_) return;
    buckets_sorted_ = true;
    buckets_.clear();
    for (std::size_t slot = 0; slot < slots_.size(); ++slot)
        if (slots_[slot] && slots_[slot]->announced)
            buckets_[Cell{floor_div(whereabouts_[slot].x, BUCKET_SQUARES), floor_div(whereabouts_[slot].y, BUCKET_SQUARES)}]
                .push_back(slot);
}

bool PlayerRelay::tell_waiting(Player& v, std::vector<PlayerSession*>& touched) {
    PlayerSession& session = *v.session;
    // A player that has not read what it was sent hears of nobody: the news
    // waits, merged, until it has.
    if (session.closed()) return false;
    if (session.behind()) return true;
    const auto now = PlayerSession::Clock::now();
    double allowance = session.news().players.available(now);
    if (allowance < MIN_NEWS_BYTES) return true;

    // The frames told are gathered here and queued at once (one lock of
    // the session's queue, not one a frame).
    std::string& told = told_scratch_;
    told.clear();
    // Tells of the player in `slot` if there is news of it; false when
    // there is none to tell (none waiting, gone, or out of reach since).
    const auto tell = [&](std::size_t slot) {
        if (!stale_for(v, slot)) return false;
        Player* p = slots_[slot];
        unmark(v, slot);
        if (!p || !v.reach.contains(whereabouts_[slot].cell)) return false;
        const bool known = knows(v, slot);
        const SendQueue::Shared& frame = known ? move_frame(*p) : join_frame(*p);
        told.append(*frame);
        allowance -= static_cast<double>(frame->size());
        if (!known) learn(v, slot);
        return true;
    };
    // Most of the allowance goes to the nearest: buckets in rings around
    // the player, outwards. The rest goes round the farther ones in turn,
    // by slot from where the last turn ended, so that none waits for ever.
    // When the allowance covers every player with news (each frame is
    // under MIN_NEWS_BYTES), all are told now and the order is moot: the
    // search for the nearest, hundreds of bucket look-ups, is skipped.
    const bool thinned = allowance < static_cast<double>(v.stale_count) * MIN_NEWS_BYTES;
    const double keep_for_rest = thinned ? allowance * (1 - NEAREST_SHARE) : allowance;
    if (thinned && v.stale_count <= NEAREST_BY_SORTING) {
        // Few players wait: sorting them by distance costs less than the
        // buckets' look-ups, nearly all misses where players are spread.
        std::vector<std::pair<std::int64_t, std::size_t>>& nearest = nearest_scratch_;
        nearest.clear();
        for (std::size_t word = 0; word < v.stale.size(); ++word)
            for (std::uint64_t bits = v.stale[word]; bits != 0; bits &= bits - 1) {
                const std::size_t slot = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
                const Whereabouts& w = whereabouts_[slot];
                const std::int64_t dx = std::int64_t(w.x) - v.x, dy = std::int64_t(w.y) - v.y;
                nearest.emplace_back(std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy), slot);
            }
        std::sort(nearest.begin(), nearest.end());
        for (const auto& [distance, slot] : nearest) {
            if (allowance <= keep_for_rest) break;
            tell(slot);
        }
    } else if (thinned) {
        sort_into_buckets();
        const std::int32_t bx = floor_div(v.x, BUCKET_SQUARES), by = floor_div(v.y, BUCKET_SQUARES);
        for (std::int32_t ring = 0; ring <= NEAREST_RINGS && allowance > keep_for_rest && v.stale_count > 0; ++ring)
            for (std::int32_t dy = -ring; dy <= ring && allowance > keep_for_rest; ++dy)
                for (std::int32_t dx = -ring; dx <= ring && allowance > keep_for_rest; ++dx) {
                    if (std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy) != ring) continue;
                    auto bucket = buckets_.find(Cell{bx + dx, by + dy});
                    if (bucket == buckets_.end()) continue;
                    for (std::size_t slot : bucket->second) {
                        if (allowance <= keep_for_rest) break;
                        tell(slot);
                    }
                }
    }
    const std::size_t words = v.stale.size();
    for (std::size_t k = 0; k <= words && allowance >= MIN_NEWS_BYTES && v.stale_count > 0; ++k) {
        const std::size_t word = (v.next_thinned / 64 + k) % std::max<std::size_t>(words, 1);
        std::uint64_t bits = v.stale[word];
        // The first word of the turn from where it ended only.
        if (k == 0) bits &= ~std::uint64_t(0) << (v.next_thinned % 64);
        for (; bits != 0 && allowance >= MIN_NEWS_BYTES; bits &= bits - 1) {
            const std::size_t slot = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
            if (tell(slot)) v.next_thinned = slot + 1;
        }
    }
    if (!told.empty()) {
        session.queue_copy(told.data(), told.size());
        session.news().players.spend(told.size());
        touch(v, touched);
    }
    return v.stale_count > 0;
}

void PlayerRelay::update_bus_interest() {
    interest_changed_ = false;
    if (!bus_) return;
    std::set<Region> regions;
    const std::int32_t per_region = Region::PLAYER_REGION_CHUNKS / CELL_CHUNKS;
    for (const Player* v : locals_)
        for (std::int32_t ry = floor_div(v->reach.y0, per_region); ry <= floor_div(v->reach.y1, per_region); ++ry)
            for (std::int32_t rx = floor_div(v->reach.x0, per_region); rx <= floor_div(v->reach.x1, per_region); ++rx)
                regions.insert(Region{rx, ry});
    bus_->set_interest(std::vector<Region>(regions.begin(), regions.end()));
}

void PlayerRelay::begin_tick() {
    if (telling()) return;
    if (interest_changed_) update_bus_interest();
    if (!has_news()) return;
    ticking_ = true;
    // The tick's movers by cell, and whether those told of a mover by
    // their WELCOME, where it still is, need not hear of it again: every
    // viewer near goes through a cell's movers at once.
    std::unordered_map<Cell, std::vector<Mover>, CellHash> movers;
    for (Player* p : moved_) {
        p->moved_listed = false;
        if (!p->announced) continue;
        movers[p->cell].push_back(Mover{p->slot, p->fresh});
        p->fresh = false;
        if (bus_ && p->session) bus_->publish(PlayerEvent{PlayerEvent::Kind::move, p->id, p->x, p->y});
    }
    moved_.clear();
    marking_.clear();
    for (auto& [where, cell_movers] : movers) marking_.push_back(MoverCell{where, std::move(cell_movers)});
    marking_cell_ = 0;
    marking_viewers_.clear();
    marking_viewer_ = 0;
    marked_ = false;
    buckets_sorted_ = false;
    telling_.clear();
    telling_from_ = 0;
}

std::size_t PlayerRelay::mark_moves(std::size_t viewers) {
    const std::int32_t span = (view_radius_ + CELL_CHUNKS - 1) / CELL_CHUNKS + 1;
    while (viewers > 0 && marking_cell_ < marking_.size()) {
        const MoverCell& movers = marking_[marking_cell_];
        if (marking_viewer_ == 0 && marking_viewers_.empty()) {
            // By slot, not pointer: a viewer may leave between the steps.
            for (std::int32_t cy = movers.where.y - span; cy <= movers.where.y + span; ++cy)
                for (std::int32_t cx = movers.where.x - span; cx <= movers.where.x + span; ++cx) {
                    auto found = cells_.find(Cell{cx, cy});
                    if (found == cells_.end()) continue;
                    for (const Player* v : found->second)
                        if (v->session) marking_viewers_.push_back(v->slot);
                }
        }
        for (; viewers > 0 && marking_viewer_ < marking_viewers_.size(); ++marking_viewer_, --viewers) {
            Player* v = slots_[marking_viewers_[marking_viewer_]];
            if (!v || !v->session || !v->reach.contains(movers.where)) continue;
            for (const Mover& m : movers.movers)
                if (m.slot != v->slot && !(m.told_there && knows(*v, m.slot))) mark(*v, m.slot);
        }
        if (marking_viewer_ < marking_viewers_.size()) break;
        ++marking_cell_;
        marking_viewers_.clear();
        marking_viewer_ = 0;
    }
    return viewers;
}

std::vector<int> PlayerRelay::tell(std::size_t viewers) {
    std::vector<int> told;
    if (!telling()) return told;
    if (!marked_) {
        viewers = mark_moves(viewers);
        if (marking_cell_ < marking_.size()) return told;
        marking_.clear();
        marking_cell_ = 0;
        // Marked: the players with news waiting are told from here on.
        telling_.swap(waiting_);
        telling_from_ = 0;
        marked_ = true;
    }
    std::vector<PlayerSession*> touched;
    const std::size_t end = telling_from_ + std::min(viewers, telling_.size() - telling_from_);
    for (; telling_from_ < end; ++telling_from_) {
        Player* v = telling_[telling_from_];
        if (v && v->stale_count > 0 && tell_waiting(*v, touched)) waiting_.push_back(v);
    }
    if (telling_from_ == telling_.size()) {
        // After the tick's joins, as before: a player hears of a quit only
        // after the join of a player that came and went.
        deliver_quits(touched);
        quits_.clear();
        telling_.clear();
        telling_from_ = 0;
        ticking_ = false;
    }
    told.reserve(touched.size());
    for (PlayerSession* session : touched) {
        find(session->id())->touched = false;
        told.push_back(session->id());
    }
    return told;
}

}  // namespace gk::server

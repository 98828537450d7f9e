/*
 * Keeps the counts of the players who have joined, tells their clients about them, and hands
 * changes to the store in batches. A join enters a player in players_, and the stored record is
 * merged in when the load calls back. Results then add to two tallies: counts, the total shown to
 * the client, and unwritten, the part not yet handed to the store. A timer drains unwritten along
 * with departed_, where players who left wait for the next write. Without a store everything still
 * runs, but counts last only as long as the player's entry.
 */
#include <gk/server/PlayerRoster.h>

#include <algorithm>
#include <cstdlib>

#include <boost/log/trivial.hpp>

#include <gk/Utils.h>
#include <gk/world/PlayerNames.h>

#include "PlayerSession.h"

namespace gk::server {

using gk::message::MessageWrapper;
using gk::message::News;

PlayerRoster::PlayerRoster(boost::asio::io_service& io, PlayerStore* store, Rules rules, Send send,
                           std::function<int()> online, Viewers viewers)
    : store_(store),
      rules_(rules),
      send_(std::move(send)),
      online_(std::move(online)),
      viewers_(std::move(viewers)),
      write_timer_(io) {}

// Load, ranking and timer callbacks hold only a weak_ptr to alive_, so once it is reset those that
// run later return before touching this object.
PlayerRoster::~PlayerRoster() { alive_.reset(); }

std::string PlayerRoster::problem(const gk::message::Hello& hello) {
    if (hello.token().size() != TOKEN_BYTES)
        return "the player's token is not " + std::to_string(TOKEN_BYTES) + " bytes";
    return name_problem(hello.name());
}

void PlayerRoster::refuse(PlayerSession& session, const std::string& why) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::NEWS);
    msg.mutable_news()->set_kind(News::NAME_REFUSED);
    msg.mutable_news()->set_text(why);
    send_(session, msg);
    session.close_after_sending("join refused: " + why);
}

// The bus claim comes first. A second join with a key already in players_ replaces the older
// entry, so a key has one entry here and its counts are not split between two sessions.
void PlayerRoster::join(PlayerSession& session, const gk::message::Hello& hello) {
    const std::string key = token_key(hello.token());
    Player joining{&session, key, hello.name(), {}, {}, true, false};
    if (bus_) bus_->claim(key);

    // The newer client takes over: it goes on with the counts in memory,
    // from where the older one was.
    const auto older = std::find_if(players_.begin(), players_.end(),
                                    [&](const auto& entry) { return entry.second.key == key; });
    if (older != players_.end()) {
        Player& old = older->second;
        joining.counts = old.counts;
        joining.unwritten = old.unwritten;
        joining.loaded = old.loaded;
        // The cursor is copied and the older client told before the erase, since old refers into
        // the erased entry. With that entry gone, a later leave for the older session's id finds
        // nothing and does not queue the same unwritten counts twice.
        const Coordinates where = old.session->cursor();
        tell_taken_over(*old.session, "player " + std::to_string(session.id()) + " took over with its token");
        players_.erase(older);
        Player& taken = players_.emplace(session.id(), joining).first->second;
        send_state(taken, true, where.x(), where.y());
        schedule_write();
        return;
    }

    // What waits is written first, so the record read holds it (a player
    // who left a moment ago and comes back).
    write_due();
    // The entry must exist before the load starts, as loaded looks the player up by id and drops
    // the record if it finds none.
    players_.emplace(session.id(), joining);
    schedule_write();
    if (!store_) {
        loaded(session.id(), std::nullopt);
        return;
    }
    // The callback keeps the id rather than a reference to the Player, because the player may
    // leave or be taken over before the record arrives.
    std::weak_ptr<int> alive = alive_;
    const int id = session.id();
    store_->load(key, [this, alive, id](std::optional<PlayerRecord> record) {
        if (!alive.expired()) loaded(id, std::move(record));
    });
}

void PlayerRoster::taken_elsewhere(const std::string& key) {
    const auto older = std::find_if(players_.begin(), players_.end(),
                                    [&](const auto& entry) { return entry.second.key == key; });
    if (older == players_.end()) return;
    PlayerSession& session = *older->second.session;
    tell_taken_over(session, "a player on another server took over with its token");
    // Leaving at once queues the unwritten counts and the cursor for the store without waiting for
    // the session to close.
    leave(session.id(), session.cursor());
}

void PlayerRoster::tell_taken_over(PlayerSession& session, const std::string& why) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::NEWS);
    msg.mutable_news()->set_kind(News::TAKEN_OVER);
    send_(session, msg);
    session.close_after_sending(why);
}

// Acts once per entry: a second call, or one for a player already gone, changes nothing.
void PlayerRoster::loaded(int id, std::optional<PlayerRecord> record) {
    auto it = players_.find(id);
    if (it == players_.end() || it->second.loaded) return;
    Player& player = it->second;
    player.loaded = true;
    if (!record) {
        send_state(player);
        return;
    }
    // Counted since the join, before the record came: on top of it.
    const PlayerCounts since_join = player.counts;
    player.counts = record->counts;
    // With 100 points on record and 5 scored while loading, counts shows 105. The 5 stay in
    // unwritten too, as the store has yet to be given them.
    player.counts += since_join;
    send_state(player, true, record->x, record->y);
}

void PlayerRoster::send_state(Player& player, bool returning, int x, int y) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::PLAYER_STATE);
    auto* state = msg.mutable_playerstate();
    state->set_name(player.name);
    state->set_score(player.counts.score);
    state->set_opens(player.counts.opens);
    state->set_mines(player.counts.mines);
    state->set_flags(player.counts.flags);
    state->set_online(online_());
    if (returning) {
        state->set_returning(true);
        state->set_x(x);
        state->set_y(y);
    }
    send_(*player.session, msg);
}

// The opened count includes the mine itself, so it is taken off before scoring. With a penalty of
// 10, opening 4 squares of which one is a mine gives 1 mine, 3 opens and a score change of 3 - 10
// = -7.
void PlayerRoster::result(int id, int x, int y, const ActionResult& result) {
    auto it = players_.find(id);
    if (it == players_.end()) return;
    Player& player = it->second;
    if (result.status != ActionResult::Status::done) {
        dropped(id, result.status == ActionResult::Status::full ? News::WORLD_FULL : News::WORLD_UNAVAILABLE);
        return;
    }
    PlayerCounts added;
    added.mines = result.hit_mine ? 1 : 0;
    added.opens = result.opened - added.mines;
    added.score = added.opens - (result.hit_mine ? rules_.mine_penalty : 0);
    added.flags = result.flags;
    // An action that changed no count sends no state and leaves nothing to write.
    if (added.empty()) return;
    player.counts += added;
    player.unwritten += added;
    if (result.hit_mine) tell_mine(player, x, y);
    send_state(player);
}

void PlayerRoster::tell_mine(const Player& opener, int x, int y) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::NEWS);
    auto* news = msg.mutable_news();
    news->set_kind(News::MINE);
    news->set_name(opener.name);
    news->set_x(x);
    news->set_y(y);
    news->set_penalty(rules_.mine_penalty);
    news->set_own(true);
    send_(*opener.session, msg);
    // Those shown the mine's chunk: as many as see it, whatever the crowd
    // elsewhere.
    const std::vector<PlayerSession*>* viewers = viewers_(utils::to_chunk_coordinates(Coordinates(x, y)));
    if (!viewers) return;
    // The same message is reused for the others, with only the own flag changed. The opener was
    // told above, and sessions that have not joined the roster are passed over.
    news->set_own(false);
    for (PlayerSession* viewer : *viewers) {
        if (viewer == opener.session || !players_.count(viewer->id())) continue;
        send_(*viewer, msg);
    }
}

void PlayerRoster::dropped(int id, News::Reason reason) {
    auto it = players_.find(id);
    if (it == players_.end()) return;
    MessageWrapper msg;
    msg.set_type(MessageWrapper::NEWS);
    msg.mutable_news()->set_kind(News::DROPPED);
    msg.mutable_news()->set_reason(reason);
    send_(*it->second.session, msg);
}

// The update is built before the erase, while player is still valid. This is where a position is
// handed to the store; updates for players still present carry none.
void PlayerRoster::leave(int id, const Coordinates& cursor) {
    auto it = players_.find(id);
    if (it == players_.end()) return;
    const Player& player = it->second;
    PlayerUpdate update{player.key, player.name_unwritten ? player.name : std::string(),
                        std::make_pair(cursor.x(), cursor.y()), player.unwritten};
    departed_.push_back(std::move(update));
    players_.erase(it);
    schedule_write();
}

void PlayerRoster::send_ranking(int id) {
    auto it = players_.find(id);
    if (it == players_.end()) return;
    if (!store_) return;
    // Pending counts go to the store before the ranking is asked for, so that recent points are
    // not held back here.
    write_due();
    std::weak_ptr<int> alive = alive_;
    store_->ranking(it->second.key, rules_.ranking_size, [this, alive, id](const RankingView& view) {
        if (alive.expired()) return;
        auto asker = players_.find(id);
        if (asker == players_.end()) return;
        MessageWrapper msg;
        msg.set_type(MessageWrapper::RANKING);
        auto* ranking = msg.mutable_ranking();
        for (const RankedPlayer& p : view.top) {
            auto* entry = ranking->add_top();
            entry->set_name(p.name);
            entry->set_score(p.score);
        }
        ranking->set_own_rank(view.own_rank);
        ranking->set_own_score(view.own_score);
        send_(*asker->second.session, msg);
    });
}

// Unwritten counts are differences, so they are cleared as soon as they are copied into an update;
// otherwise the next write would add them again. Departed players come first, ahead of those
// present.
void PlayerRoster::write_due() {
    std::vector<PlayerUpdate> updates;
    updates.swap(departed_);
    for (auto& [id, player] : players_) {
        if (player.unwritten.empty() && !player.name_unwritten) continue;
        updates.push_back(PlayerUpdate{player.key, player.name_unwritten ? player.name : std::string(),
                                       std::nullopt, player.unwritten});
        player.unwritten = PlayerCounts{};
        player.name_unwritten = false;
    }
    if (store_) store_->write(updates);
}

void PlayerRoster::schedule_write() {
    // An expiry still ahead means a write is already pending. Setting the timer again would cancel
    // that wait, and a steady run of joins and leaves could then put the write off indefinitely.
    if (stopped_ || write_timer_.expiry() > Clock::now()) return;
    write_timer_.expires_after(WRITE_INTERVAL);
    std::weak_ptr<int> alive = alive_;
    write_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
        if (ec || alive.expired() || stopped_) return;
        write_due();
        broadcast_online();
        // The timer rearms itself only while players remain; the next join or leave starts it
        // again.
        if (!players_.empty()) schedule_write();
    });
}

void PlayerRoster::broadcast_online() {
    const int online = online_();
    const auto now = Clock::now();
    // When the interval holds a change back, online_told_ keeps its old value, so a later timer
    // run still sees the difference and sends it.
    if (online == online_told_ || now - online_told_at_ < ONLINE_INTERVAL) return;
    online_told_ = online;
    online_told_at_ = now;
    for (auto& entry : players_) send_state(entry.second);
}

void PlayerRoster::stop() {
    if (stopped_) return;
    // Set before the cancel, since a timer handler already queued can still arrive without an
    // error; the flag stops it from writing and rearming.
    stopped_ = true;
    write_timer_.cancel();
    write_due();
}

}  // namespace gk::server

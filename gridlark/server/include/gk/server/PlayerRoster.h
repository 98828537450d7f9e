#ifndef GK_SERVER_PLAYERROSTER_H
#define GK_SERVER_PLAYERROSTER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include <gk/Typedefs.h>
#include <gk/world/PlayerBus.h>
#include <gk/world/PlayerStore.h>
#include <gk/world/World.h>

#include "gridlark.pb.h"

namespace gk::server {

class PlayerSession;

// The players extension on a server: the players who announced it, their
// names and counts, what they are told (PLAYER_STATE, NEWS, RANKING), and
// the world's PlayerStore, written in batches once a second. Players who did
// not announce it are not here and hear none of it.
//
// Scoring: a player's open that reveals squares gains one point for each
// square without a mine (a flood counts for the one who opened it); one
// that opens a mine costs Rules::mine_penalty points. Flags gain nothing.
class PlayerRoster {
public:
    using Clock = std::chrono::steady_clock;
    using Send = std::function<void(PlayerSession&, const gk::message::MessageWrapper&)>;
    // The sessions that are shown a chunk (chunk coordinates), or null.
    using Viewers = std::function<const std::vector<PlayerSession*>*(const Coordinates&)>;

    struct Rules {
        int mine_penalty = 50;
        int ranking_size = 10;
    };

    static constexpr auto WRITE_INTERVAL = std::chrono::seconds(1);
    // Players are told of a changed count of players online at most this
    // often.
    static constexpr auto ONLINE_INTERVAL = std::chrono::seconds(5);

    // `store` may be null: names and counts then last as long as the
    // connection. `online` counts the players on this server; the players
    // near a mine, who hear of it, are the `viewers` of its chunk.
    PlayerRoster(boost::asio::io_service& io, PlayerStore* store, Rules rules, Send send,
                 std::function<int()> online, Viewers viewers);
    ~PlayerRoster();
    PlayerRoster(const PlayerRoster&) = delete;
    PlayerRoster& operator=(const PlayerRoster&) = delete;

    // Servers sharing the world through `bus` hear of each join, so that a
    // token plays on one server at a time; null for a server alone.
    void set_bus(PlayerBus* bus) { bus_ = bus; }

    // What is wrong with the name or token of `hello`, or empty.
    static std::string problem(const gk::message::Hello& hello);
    // Tells the session why it may not join, and closes it.
    void refuse(PlayerSession& session, const std::string& why);
    // A PLAYER_JOIN with a `hello` without problem, already welcomed. A player joining with
    // the token of one already here takes over: that one is told and
    // closed, and so is one on another server of the bus. A returning
    // player is told where they left.
    void join(PlayerSession& session, const gk::message::Hello& hello);
    // A player joined another server with the token hashed to `key`: the
    // one here, if any, is told and closed; what it counted is written.
    void taken_elsewhere(const std::string& key);
    bool has(int id) const { return players_.count(id) != 0; }
    // The result of an action of player `id` at (x, y).
    void result(int id, int x, int y, const ActionResult& result);
    // Player `id`'s action was dropped before reaching the world.
    void dropped(int id, gk::message::News::Reason reason);
    void leave(int id, const Coordinates& cursor);
    void send_ranking(int id);

    // Writes what waits to the store; stops the timer.
    void stop();

private:
    struct Player {
        PlayerSession* session;
        std::string key;
        std::string name;
        PlayerCounts counts;
        // Not yet in the store.
        PlayerCounts unwritten;
        bool name_unwritten = true;
        bool loaded = false;
    };

    void loaded(int id, std::optional<PlayerRecord> record);
    void tell_taken_over(PlayerSession& session, const std::string& why);
    void send_state(Player& player, bool returning = false, int x = 0, int y = 0);
    void tell_mine(const Player& opener, int x, int y);
    void write_due();
    void schedule_write();
    void broadcast_online();

    PlayerStore* store_;
    PlayerBus* bus_ = nullptr;
    Rules rules_;
    Send send_;
    std::function<int()> online_;
    Viewers viewers_;
    boost::asio::steady_timer write_timer_;
    bool stopped_ = false;
    std::unordered_map<int, Player> players_;
    // Positions of players who left, still to be written.
    std::vector<PlayerUpdate> departed_;
    int online_told_ = -1;
    Clock::time_point online_told_at_{};
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace gk::server

#endif

#ifndef GK_SERVER_PLAYERRELAY_H
#define GK_SERVER_PLAYERRELAY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gk/Typedefs.h>
#include <gk/Utils.h>
#include <gk/world/PlayerBus.h>
#include <gk/server/SendQueue.h>

#include "gridlark.pb.h"

namespace gk::server {

class PlayerSession;

// Tells players of the other players near them: joins, cursor moves and
// quits, gathered over a tick and serialised once for all who receive
// them.
//
// - The world is cut into cells of CELL_CHUNKS x CELL_CHUNKS chunks. A
//   player's reach is the square of chunks it may request around its
//   cursor (view_radius chunks each way); it hears of the players in every
//   cell that its reach overlaps, and of no others.
// - A player is told of another with a PLAYER_JOIN the first time it hears
//   of it (when either comes near the other), then of its cursor moves, and
//   of its quit only if it was told of its join. A player is never told of
//   itself.
// - What a player has yet to hear of another is one bit per pair: a join
//   or move marks it, and telling clears it, with the other's newest
//   position. So a player's moves count once however many ticks its news
//   waited (latest wins), and the news for one player is bounded by the
//   players near it, not by what they do.
// - Each tick a player is told what waits for it within its session's
//   allowance (ReceiverNews): the nearest players first, for most of it,
//   the farther ones in turn with the rest. A player that has not read
//   what it was sent (PlayerSession::behind) is told nothing until it has;
//   its news waits, merged.
// - Players of other servers (PlayerBus) are told of like local ones, and
//   local players' news goes out on the bus.
class PlayerRelay {
public:
    static constexpr int CELL_CHUNKS = 16;
    // Share of a tick's allowance for the nearest players; the rest goes
    // round the farther ones.
    static constexpr double NEAREST_SHARE = 0.75;
    // A cursor move or join is 12 to 45 bytes; below this nothing is told.
    static constexpr double MIN_NEWS_BYTES = 48;
    // The nearest are looked for in buckets of this many squares, this
    // many rings of them around the viewer.
    static constexpr std::int32_t BUCKET_SQUARES = 8;
    static constexpr std::int32_t NEAREST_RINGS = 8;
    // With at most this many players waiting for a viewer (the buckets of
    // its rings), they are sorted by distance instead.
    static constexpr std::size_t NEAREST_BY_SORTING = (2 * NEAREST_RINGS + 1) * (2 * NEAREST_RINGS + 1);

    explicit PlayerRelay(int view_radius_chunks);
    ~PlayerRelay();
    PlayerRelay(const PlayerRelay&) = delete;
    PlayerRelay& operator=(const PlayerRelay&) = delete;

    // Local players' news also goes to (and other servers' comes from) this
    // bus; null for a server alone.
    void set_bus(PlayerBus* bus) { bus_ = bus; }

    // A local player joined at (x, y). Returns the players it may see now,
    // for its WELCOME; it counts as told of them. Others hear of it from
    // the next tick on once it is announced: at once with `announce`, or
    // later through announce().
    std::vector<gk::message::Player> join(PlayerSession& session, int x, int y, bool announce);
    void announce(int id);
    bool announced(int id) const;
    // A player of this or another server plays under this id.
    bool has_player(int id) const;
    void move(int id, int x, int y);
    void quit(int id);
    // News of other servers' players.
    void heard(const std::vector<PlayerEvent>& events);

    // A tick queues its news for every local player it concerns, in steps,
    // so that a tick over thousands of players does not hold up what else
    // the loop has to do: begin_tick() gathers the tick's moves, then each
    // tell() marks them for, or tells, up to `viewers` players and returns
    // the ids of those it queued news for (the caller flushes them), until
    // telling() is false. Moves, joins and quits between the steps count
    // for the next tick; the tick's quits go out with its last step.
    void begin_tick();
    std::vector<int> tell(std::size_t viewers);
    bool telling() const { return ticking_; }
    bool has_news() const { return !moved_.empty() || !quits_.empty() || !waiting_.empty(); }

    std::size_t players() const { return players_.size(); }

private:
    struct Cell {
        std::int32_t x;
        std::int32_t y;
        bool operator==(const Cell& o) const { return x == o.x && y == o.y; }
    };
    struct CellHash {
        std::size_t operator()(const Cell& c) const noexcept {
            return utils::SpreadCoordinatesHash()(Coordinates(c.x, c.y));
        }
    };
    // The cells a reach overlaps: [x0, x1] x [y0, y1].
    struct Reach {
        std::int32_t x0, y0, x1, y1;
        bool contains(const Cell& c) const { return c.x >= x0 && c.x <= x1 && c.y >= y0 && c.y <= y1; }
    };
    struct Player;
    struct Quit {
        std::size_t slot;
        SendQueue::Shared frame;
    };

    static Cell cell_of(int x, int y);
    Reach reach_of(int x, int y) const;
    Player* find(int id) const;
    Player& add(int id, int x, int y, PlayerSession* session, bool announced);
    // Moves p; a local player whose reach grew is marked to hear of those
    // it now reaches.
    void place(Player& p, int x, int y);
    void remove(int id);
    static bool knows(const Player& viewer, std::size_t slot);
    static void learn(Player& viewer, std::size_t slot);
    const SendQueue::Shared& join_frame(Player& p);
    const SendQueue::Shared& move_frame(Player& p);
    // Marks the news of `slot` as waiting for `viewer`, or as told.
    void mark(Player& viewer, std::size_t slot);
    void unmark(Player& viewer, std::size_t slot);
    // Marks the tick's moves for up to `viewers` of the players near the
    // movers; returns how many of them it could have marked more.
    std::size_t mark_moves(std::size_t viewers);
    // Lists p as moved since the tick began.
    void list_moved(Player& p);
    void deliver_quits(std::vector<PlayerSession*>& touched);
    // Tells `viewer` what waits for it, within its allowance; true when
    // some is left waiting.
    bool tell_waiting(Player& viewer, std::vector<PlayerSession*>& touched);
    static void touch(Player& viewer, std::vector<PlayerSession*>& touched);
    static bool stale_for(const Player& viewer, std::size_t slot);
    void sort_into_buckets();
    void update_bus_interest();

    const int view_radius_;
    PlayerBus* bus_ = nullptr;
    std::unordered_map<int, std::unique_ptr<Player>> players_;
    std::unordered_map<Cell, std::vector<Player*>, CellHash> cells_;
    std::vector<Player*> slots_;
    // Where the player of each slot is, side by side for the tick's scans.
    struct Whereabouts {
        std::int32_t x = 0, y = 0;
        Cell cell{0, 0};
    };
    std::vector<Whereabouts> whereabouts_;
    std::vector<std::size_t> free_slots_;
    std::vector<Player*> locals_;
    // News of this tick: players that moved (or were announced), and
    // quits.
    std::vector<Player*> moved_;
    std::vector<Quit> quits_;
    // Local players with news waiting for them.
    std::vector<Player*> waiting_;
    // The tick under way. First its moves are marked: the movers of each
    // cell, for the players near it (by slot, listed when the cell's turn
    // comes), from marking_cell_ and marking_viewer_ on. Then the players
    // with news are told, from telling_from_ on (one that left is null).
    struct Mover {
        std::size_t slot;
        bool told_there;
    };
    struct MoverCell {
        Cell where;
        std::vector<Mover> movers;
    };
    std::vector<MoverCell> marking_;
    std::size_t marking_cell_ = 0;
    std::vector<std::size_t> marking_viewers_;
    std::size_t marking_viewer_ = 0;
    bool marked_ = true;
    std::vector<Player*> telling_;
    std::size_t telling_from_ = 0;
    bool ticking_ = false;
    // The tick's announced players by bucket of BUCKET_SQUARES squares,
    // for finding the nearest around each viewer.
    std::unordered_map<Cell, std::vector<std::size_t>, CellHash> buckets_;
    // buckets_ holds this tick's players (made when first needed).
    bool buckets_sorted_ = false;
    // The frames told to one viewer in a tick, reused.
    std::string told_scratch_;
    // (distance, slot) of the players waiting for one viewer, reused.
    std::vector<std::pair<std::int64_t, std::size_t>> nearest_scratch_;
    bool interest_changed_ = false;
};

}  // namespace gk::server

#endif

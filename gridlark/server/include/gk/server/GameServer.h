#ifndef GK_SERVER_GAMESERVER_H
#define GK_SERVER_GAMESERVER_H

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include <gk/Utils.h>
#include <gk/world/PlayerBus.h>
#include <gk/server/FillGauge.h>
#include <gk/server/PlayerRelay.h>
#include <gk/server/ReceiverNews.h>
#include <gk/server/PlayerRoster.h>
#include <gk/server/SendQueue.h>
#include <gk/server/SessionsById.h>
#include <gk/server/ServerOptions.h>
#include <gk/server/TokenBucket.h>
#include <gk/world/LoopThread.h>
#include <gk/world/World.h>

#include "gridlark.pb.h"

namespace gk::server {

class Admission;
class ChunkAudiences;
class LoopWrites;
class PlayerSession;
class ServerMetrics;
class StallMeter;

// The game server: accepts connections on one endpoint, gives every
// connection a player id, tells players of the players near them (joins,
// quits, cursor moves), and answers chunk requests, opens and flags from
// its World, sending each client only what it may see. The world, its
// rules and every player's state belong to the io_service's thread (the
// server's loop), so they need no locks; the owner runs the loop. A
// program may embed it next to its own objects on the same io_service.
//
// The connections' reads and writes may be spread over further loops, each
// run by a thread of its own (ConnectionLoops): a connection is given one
// at accept, in turn, and keeps it. Its socket is read and written there;
// what it reads is handled on the server's loop, and what the server sends
// it is queued from there (see PlayerSession). Buffers sent to many
// players (a tick's relay news, a chunk's update) are still serialised
// once on the server's loop and shared by every connection loop.
//
// Its parts, one job each: Admission (who may connect and stay: limits,
// time-outs, descriptors), PlayerRelay (who sees which players),
// ChunkAudiences (who holds which chunk), StallMeter (how long the loop was
// held up), PlayerSession (one connection's I/O and player state). GameServer itself accepts, handles the messages
// within each player's request budgets (credited for time the server itself
// stalled), and runs the tick that drives the others. Admission holds the
// budgets per address (AddressLimits): actions on ground the world does not
// store yet spend their address's budget.
class GameServer {
public:
    using Clock = std::chrono::steady_clock;

    // Listens on `endpoint` at once (port 0: any free port). Throws
    // boost::system::system_error when it cannot. `world` (and `bus`, which
    // may be null for a server alone) must live on the same io_service.
    // Connections go to `connection_loops` in turn (run by other threads,
    // and running until after stop()); without any, to `io`.
    GameServer(boost::asio::io_service& io, const boost::asio::ip::tcp::endpoint& endpoint,
               ServerOptions options, std::unique_ptr<World> world, std::unique_ptr<PlayerBus> bus = nullptr,
               std::vector<boost::asio::io_service*> connection_loops = {});
    ~GameServer();
    GameServer(const GameServer&) = delete;
    GameServer& operator=(const GameServer&) = delete;

    // Where it listens (the actual port when asked for port 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }
    std::uint16_t port() const { return endpoint_.port(); }

    // Stops accepting, closes every connection, cancels the timers and
    // closes the world, which writes out what it has not stored yet; the
    // loop then runs out of work from this server. The server may be
    // destroyed while the loop goes on running. Throws StoreError when the
    // world could not write everything; a second call does nothing (so the
    // destructor, which stops a server still running, only logs it).
    void stop();

    World& world() { return *world_; }
    std::size_t connection_count() const { return sessions_.size(); }
    // Chunks some player is kept up to date on.
    std::size_t held_chunks() const;
    int max_players() const;

    // Runs the tick now rather than when it is due: what waits for it goes
    // out at once. For tests that want to see it.
    void tick_now();

    // Called by PlayerSession.
    void handle_message(PlayerSession& session, const gk::message::MessageWrapper& msg);
    void session_closed(int id);
    // On the server's loop, for a connection on a loop of its own: its next
    // read, or a write it asked for, handed to that loop with the others of
    // this turn of the server's loop.
    void hand_over_read(std::shared_ptr<PlayerSession> session);
    void hand_over_write(std::shared_ptr<PlayerSession> session);
    // Reads handed to the server's loop and not yet taken, from any thread.
    // With many waiting the server is busy, and its hand-overs go a turn at
    // a time (ServerLimits::hand_over_in_turns_at).
    void read_waiting() { reads_waiting_.fetch_add(1, std::memory_order_relaxed); }
    void read_taken() { reads_waiting_.fetch_sub(1, std::memory_order_relaxed); }
    bool hands_over_in_turns() const {
        return reads_waiting_.load(std::memory_order_relaxed) >= options_.limits.hand_over_in_turns_at;
    }
    boost::asio::io_service& io() { return io_; }
    // What the events are counted in; null without --metrics.
    ServerMetrics* metrics() const { return metrics_.get(); }
    // The port the metrics are served on, 0 without --metrics.
    int metrics_port() const;
    // How long the server's loop was held up (stalled) so far.
    const StallMeter& stalls() const { return *stalls_; }

private:
    // The loop of the next connection.
    boost::asio::io_service& next_connection_loop();
    void accept_next();
    void handle_accept(const boost::system::error_code& ec);
    // An id no player of this server (nor any it knows of elsewhere) plays
    // under; none, logged, when none is found.
    std::optional<int> free_player_id(const boost::asio::ip::address& address);

    // The whole message: a Hello may ride along (the players extension).
    void on_player_join(PlayerSession& session, const gk::message::MessageWrapper& join);
    void on_cursor_move(PlayerSession& session, const gk::message::CursorMove& move);
    void on_chunk_request(PlayerSession& session, const gk::message::ChunkRequest& request);
    void on_clear_at(PlayerSession& session, const gk::message::ClearAt& clear);
    void on_square_open(PlayerSession& session, const gk::message::SquareOpen& open);
    void on_square_flag(PlayerSession& session, const gk::message::SquareFlag& flag);
    // What to call with the result of the session's action at (x, y): its
    // address pays for the chunks it made the world store, and, when `tell`,
    // a player of the players extension hears what it did.
    std::function<void(const ActionResult&)> result_for(PlayerSession& session, int x, int y, bool tell);

    // Hands the player's action to the world.
    void apply_for(PlayerSession& session, Action action);
    // Counts a dropped request; a connection over its allowance is closed.
    void drop(PlayerSession& session, int reason, const std::string& why);
    // True when an action at square (x, y) is near the cursor and within
    // budget; otherwise dropped.
    bool near_cursor(PlayerSession& session, int x, int y, const char* what);
    // True when the session's address has budget of new ground left, or
    // the action at square (x, y) cannot store new ground (a flag on ground
    // that shows something; not an open, which `may_flood`); otherwise
    // dropped.
    bool within_new_ground_budget(PlayerSession& session, int x, int y, bool may_flood, const char* what);

    // The tick: the relay's news, chunk changes that waited, announcements
    // that waited for their budget.
    void want_tick();
    void tick();
    // Tells the relay's news of the tick under way a turn of the loop at a
    // time; `spent` is the tick's time so far, for the metrics.
    void tell_in_slices(Clock::time_point tick_started, Clock::duration spent);
    // Writes the relay's news to the players of `due`, a slice at a time, so
    // that a tick over thousands of players does not hold up the requests
    // arriving meanwhile.
    void flush_due();
    // Queues the players of `told` for flush_due.
    void flush_told(const std::vector<int>& told);
    // Hands each connection loop the reads and writes of its connections
    // since the last turn in one post: one wake-up of that loop for all of
    // them, where a post each cost the server's loop a system call each.
    void post_hand_overs();
    void hand_over_all();
    void try_announcements();
    // Once a second: Admission's sweep, the world's fill and the metrics'
    // sample.
    void schedule_sweep();
    // Warns when the world's stored chunks pass a step towards max_chunks.
    void report_fill();

    void send_to(PlayerSession& session, const gk::message::MessageWrapper& msg);
    // Queues msg to go out with what the session is sent at the next tick:
    // the players extension's news rides in the writes the game makes
    // anyway rather than costing writes of its own.
    void send_at_tick(PlayerSession& session, const gk::message::MessageWrapper& msg);
    const std::string& encode(const gk::message::MessageWrapper& msg);

    boost::asio::io_service& io_;
    std::vector<boost::asio::io_service*> connection_loops_;
    std::size_t next_loop_ = 0;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint endpoint_;
    boost::asio::ip::tcp::socket next_socket_;
    boost::asio::steady_timer accept_retry_timer_;
    boost::asio::steady_timer tick_timer_;
    boost::asio::steady_timer sweep_timer_;
    bool tick_armed_ = false;
    // When the relay's last tick was told to the end.
    Clock::time_point relay_told_at_{};
    ServerOptions options_;
    std::unique_ptr<ServerMetrics> metrics_;
    std::unique_ptr<World> world_;
    std::unique_ptr<PlayerBus> bus_;
    PlayerRelay relay_;
    PlayerRoster roster_;
    bool stopped_ = false;
    int next_local_id_ = 1;
    std::unique_ptr<Admission> admission_;

    SessionsById sessions_;
    FillGauge fill_;
    // Players whose announcement waits for their address's budget.
    std::vector<int> unannounced_;
    std::unique_ptr<ChunkAudiences> audiences_;
    // Players whose relay news is queued and still to be written.
    std::deque<int> due_;
    // Each connection loop's writes, and the players to hand it next.
    std::unordered_map<boost::asio::io_service*,
                       std::pair<std::shared_ptr<LoopWrites>, std::vector<std::shared_ptr<PlayerSession>>>>
        loop_writes_;
    // What this turn of the loop hands each connection loop.
    struct HandOvers {
        std::vector<std::shared_ptr<PlayerSession>> reads;
        std::vector<std::shared_ptr<PlayerSession>> writes;
    };
    std::unordered_map<boost::asio::io_service*, HandOvers> hand_overs_;
    bool hand_overs_posted_ = false;
    std::atomic<int> reads_waiting_{0};
    // Players with news of the players extension queued for the tick.
    std::vector<int> players_due_;
    std::string frame_;

    std::unique_ptr<StallMeter> stalls_;

    LoopThread loop_;

    // Handlers still queued when the server is destroyed (the loop may go
    // on for its embedding program) find this expired and do nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::weak_ptr<int> alive() const { return alive_; }
};

}  // namespace gk::server

#endif

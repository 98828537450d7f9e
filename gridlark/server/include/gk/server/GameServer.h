#ifndef GK_SERVER_GAMESERVER_H
#define GK_SERVER_GAMESERVER_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include <gk/Game.h>
#include <gk/Utils.h>
#include <gk/server/ServerOptions.h>

#include "gridlark.pb.h"

namespace gk::server {

class PlayerSession;

// The game server: accepts connections on one endpoint, gives every
// connection a player id (1 up), relays joins, quits and cursor moves, and
// answers chunk requests, opens and flags from its Game, sending each
// client only what it may see. Everything runs on the io_service's thread;
// the owner runs the loop. A program may embed it next to its own objects
// on the same io_service.
class GameServer {
public:
    // Listens on `endpoint` at once (port 0: any free port). Throws
    // boost::system::system_error when it cannot. The world is saved to
    // options.world, when set, every 30 seconds and on stop().
    GameServer(boost::asio::io_service& io, const boost::asio::ip::tcp::endpoint& endpoint,
               ServerOptions options, Game game);
    ~GameServer();
    GameServer(const GameServer&) = delete;
    GameServer& operator=(const GameServer&) = delete;

    // Where it listens (the actual port when asked for port 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }
    std::uint16_t port() const { return endpoint_.port(); }

    // Stops accepting, closes every connection, cancels the timers and
    // saves the world; the loop then runs out of work from this server. The
    // server may be destroyed while the loop goes on running.
    void stop();

    // Saves the world now, if it has a file. True when saved (or nothing to do).
    bool save();

    const Game& game() const { return game_; }
    std::size_t connection_count() const { return sessions_.size(); }

    // Called by PlayerSession.
    void handle_message(PlayerSession& session, const gk::message::MessageWrapper& msg);
    void session_closed(int id);
    boost::asio::io_service& io() { return io_; }

private:
    void accept_next();
    void handle_accept(const boost::system::error_code& ec);
    void schedule_save();

    void on_player_join(PlayerSession& session, const gk::message::Player& player);
    void on_cursor_move(PlayerSession& session, const gk::message::CursorMove& move);
    void on_chunk_request(PlayerSession& session, const gk::message::ChunkRequest& request);
    void on_clear_at(PlayerSession& session, const gk::message::ClearAt& clear);
    void on_square_open(PlayerSession& session, const gk::message::SquareOpen& open);
    void on_square_flag(PlayerSession& session, const gk::message::SquareFlag& flag);

    // Counts a dropped request; a connection over its allowance is closed.
    void drop(PlayerSession& session, const std::string& why);
    // True when an action at square (x, y) is near the cursor and within
    // budget; otherwise dropped.
    bool near_cursor(PlayerSession& session, int x, int y, const char* what);
    void send_chunk(PlayerSession& session, const Coordinates& chunk);
    // Sends every chunk in game_.updated_chunks whose visible form changed
    // to the sessions holding it.
    void publish_updates();
    const std::string& encode_chunk(const Coordinates& chunk, const std::string& visible);
    // Relays to every joined player but `except`; written at the next relay
    // tick, so the many small relays of one tick share a write per player.
    void relay_to_others(const PlayerSession& except, const gk::message::MessageWrapper& msg);
    void flush_relays();
    void send_to(PlayerSession& session, const gk::message::MessageWrapper& msg);
    const std::string& encode(const gk::message::MessageWrapper& msg);

    boost::asio::io_service& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint endpoint_;
    boost::asio::ip::tcp::socket next_socket_;
    boost::asio::steady_timer save_timer_;
    boost::asio::steady_timer accept_retry_timer_;
    boost::asio::steady_timer relay_timer_;
    bool relay_timer_armed_ = false;
    // Players with relayed frames for the next tick, and those of the tick
    // being written out slice by slice.
    std::vector<std::shared_ptr<PlayerSession>> relay_pending_;
    std::deque<std::shared_ptr<PlayerSession>> relay_due_;
    ServerOptions options_;
    Game game_;
    bool dirty_ = false;
    bool stopped_ = false;
    int next_id_ = 1;

    // Ordered by id so a welcome lists players in the order they came.
    std::map<int, std::shared_ptr<PlayerSession>> sessions_;
    // Per chunk sent to anyone: the sessions holding it, so updates go to
    // exactly those, and the visible form they were last shown.
    struct ChunkAudience {
        std::vector<PlayerSession*> holders;
        std::string shown;
    };
    std::unordered_map<Coordinates, ChunkAudience, utils::SpreadCoordinatesHash> audiences_;
    std::string frame_;

    // Handlers still queued when the server is destroyed (the loop may go
    // on for its embedding program) find this expired and do nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::weak_ptr<int> alive() const { return alive_; }
};

}  // namespace gk::server

#endif

#include <gk/server/GameServer.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <boost/log/trivial.hpp>

#include <gk/Framing.h>
#include <gk/server/PlayerSession.h>
#include <gk/server/Visibility.h>
#include <gk/server/WorldFile.h>

namespace gk::server {

using gk::message::MessageWrapper;
namespace asio = boost::asio;

namespace {

long long chebyshev(long long ax, long long ay, long long bx, long long by) {
    return std::max(std::llabs(ax - bx), std::llabs(ay - by));
}

const char* kind_name(int type) {
    switch (type) {
        case MessageWrapper::PLAYER_QUIT: return "PLAYER_QUIT";
        case MessageWrapper::WELCOME: return "WELCOME";
        case MessageWrapper::CHUNK_BYTES: return "CHUNK_BYTES";
        default: return "unknown";
    }
}

// Accepting again at once after running out of descriptors would spin.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);
// Players whose relayed frames are written before the loop turns to other
// work again.
constexpr std::size_t RELAY_FLUSH_SLICE = 32;
// A world file is rewritten this often while it has changes.
constexpr auto SAVE_INTERVAL = std::chrono::seconds(30);

}  // namespace

GameServer::GameServer(asio::io_service& io, const asio::ip::tcp::endpoint& endpoint,
                       ServerOptions options, Game game)
    : io_(io),
      acceptor_(io, endpoint),
      endpoint_(acceptor_.local_endpoint()),
      next_socket_(io),
      save_timer_(io),
      accept_retry_timer_(io),
      relay_timer_(io),
      options_(std::move(options)),
      game_(std::move(game)) {
    BOOST_LOG_TRIVIAL(info) << "Game server listening on " << endpoint_;
    accept_next();
    schedule_save();
}

GameServer::~GameServer() { stop(); }

void GameServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    save_timer_.cancel();
    accept_retry_timer_.cancel();
    relay_timer_.cancel();
    relay_pending_.clear();
    relay_due_.clear();
    for (auto& entry : sessions_) entry.second->shutdown();
    sessions_.clear();
    audiences_.clear();
    if (dirty_) save();
}

bool GameServer::save() {
    if (options_.world.empty()) return true;
    if (!save_world(game_, options_.world)) return false;
    dirty_ = false;
    return true;
}

void GameServer::schedule_save() {
    if (options_.world.empty() || stopped_) return;
    save_timer_.expires_after(SAVE_INTERVAL);
    save_timer_.async_wait([this, alive = alive()](const boost::system::error_code& ec) {
        if (alive.expired() || ec || stopped_) return;
        if (dirty_) save();
        schedule_save();
    });
}

void GameServer::accept_next() {
    if (stopped_) return;
    acceptor_.async_accept(next_socket_, [this, alive = alive()](const boost::system::error_code& ec) {
        if (!alive.expired()) handle_accept(ec);
    });
}

void GameServer::handle_accept(const boost::system::error_code& ec) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) {
        BOOST_LOG_TRIVIAL(warning) << "Accepting a connection failed: " << ec.message();
        if (ec.value() == EMFILE || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
            accept_retry_timer_.expires_after(ACCEPT_RETRY_DELAY);
            accept_retry_timer_.async_wait([this, alive = alive()](const boost::system::error_code& wait_ec) {
                if (!alive.expired() && !wait_ec) accept_next();
            });
            return;
        }
        accept_next();
        return;
    }
    const int id = next_id_++;
    auto session = std::make_shared<PlayerSession>(*this, std::move(next_socket_), id, options_.limits);
    next_socket_ = asio::ip::tcp::socket(io_);
    sessions_.emplace(id, session);
    BOOST_LOG_TRIVIAL(info) << "Connection " << id << " accepted";
    session->start();
    accept_next();
}

void GameServer::handle_message(PlayerSession& session, const MessageWrapper& msg) {
    if (!msg.has_type()) {
        session.close("message without a known type", true);
        return;
    }
    if (!session.joined && msg.type() != MessageWrapper::PLAYER_JOIN) {
        drop(session, "request before PLAYER_JOIN");
        return;
    }
    switch (msg.type()) {
        case MessageWrapper::PLAYER_JOIN: on_player_join(session, msg.playerjoin()); return;
        case MessageWrapper::CURSOR_MOVE: on_cursor_move(session, msg.cursormove()); return;
        case MessageWrapper::CHUNK_REQUEST: on_chunk_request(session, msg.chunkrequest()); return;
        case MessageWrapper::CLEAR_AT: on_clear_at(session, msg.clearat()); return;
        case MessageWrapper::SQUARE_OPEN: on_square_open(session, msg.squareopen()); return;
        case MessageWrapper::SQUARE_FLAG: on_square_flag(session, msg.squareflag()); return;
        default:
            session.close(std::string("a client may not send ") + kind_name(msg.type()), true);
            return;
    }
}

void GameServer::on_player_join(PlayerSession& session, const gk::message::Player& player) {
    if (session.joined) {
        drop(session, "second PLAYER_JOIN");
        return;
    }
    session.joined = true;
    session.cursor = Coordinates(player.x(), player.y());

    MessageWrapper welcome;
    welcome.set_type(MessageWrapper::WELCOME);
    auto* body = welcome.mutable_welcome();
    body->set_your_id(session.id());
    for (const auto& [id, other] : sessions_) {
        if (other.get() == &session || !other->joined || other->closed()) continue;
        auto* entry = body->add_players();
        entry->set_id(id);
        entry->set_x(other->cursor.x());
        entry->set_y(other->cursor.y());
    }
    body->set_nplayers(body->players_size());
    send_to(session, welcome);

    MessageWrapper joined;
    joined.set_type(MessageWrapper::PLAYER_JOIN);
    joined.mutable_playerjoin()->set_id(session.id());
    joined.mutable_playerjoin()->set_x(session.cursor.x());
    joined.mutable_playerjoin()->set_y(session.cursor.y());
    relay_to_others(session, joined);
    BOOST_LOG_TRIVIAL(info) << "Player " << session.id() << " joined at (" << session.cursor.x() << ", "
                            << session.cursor.y() << ")";
}

void GameServer::on_cursor_move(PlayerSession& session, const gk::message::CursorMove& move) {
    session.cursor = Coordinates(move.x(), move.y());
    // The position always counts; only the relay to everyone is budgeted.
    if (!session.relay_budget.take(TokenBucket::Clock::now())) return;
    MessageWrapper relay;
    relay.set_type(MessageWrapper::CURSOR_MOVE);
    relay.mutable_cursormove()->set_x(move.x());
    relay.mutable_cursormove()->set_y(move.y());
    relay.mutable_cursormove()->set_id(session.id());
    relay_to_others(session, relay);
}

void GameServer::on_chunk_request(PlayerSession& session, const gk::message::ChunkRequest& request) {
    const Coordinates cursor_chunk = utils::to_chunk_coordinates(session.cursor);
    const long long distance = chebyshev(request.x(), request.y(), cursor_chunk.x(), cursor_chunk.y());
    if (distance > options_.limits.chunk_request_radius) {
        std::ostringstream why;
        why << "CHUNK_REQUEST (" << request.x() << ", " << request.y() << ") is " << distance
            << " chunks from the cursor";
        drop(session, why.str());
        return;
    }
    if (!session.chunk_budget.take(TokenBucket::Clock::now())) {
        drop(session, "CHUNK_REQUEST over budget");
        return;
    }
    send_chunk(session, Coordinates(request.x(), request.y()));
}

bool GameServer::near_cursor(PlayerSession& session, int x, int y, const char* what) {
    const long long distance = chebyshev(x, y, session.cursor.x(), session.cursor.y());
    if (distance > options_.limits.action_radius) {
        std::ostringstream why;
        why << what << " (" << x << ", " << y << ") is " << distance << " squares from the cursor";
        drop(session, why.str());
        return false;
    }
    if (!session.action_budget.take(TokenBucket::Clock::now())) {
        drop(session, std::string(what) + " over budget");
        return false;
    }
    return true;
}

void GameServer::on_clear_at(PlayerSession& session, const gk::message::ClearAt& clear) {
    if (session.clear_at_used) {
        drop(session, "second CLEAR_AT");
        return;
    }
    if (!near_cursor(session, clear.x(), clear.y(), "CLEAR_AT")) return;
    session.clear_at_used = true;
    game_.clear_at(clear.x(), clear.y());
    dirty_ = true;
    publish_updates();
}

void GameServer::on_square_open(PlayerSession& session, const gk::message::SquareOpen& open) {
    if (!near_cursor(session, open.x(), open.y(), "SQUARE_OPEN")) return;
    game_.open_square_handler(open.x(), open.y(), false);
    dirty_ = true;
    publish_updates();
}

void GameServer::on_square_flag(PlayerSession& session, const gk::message::SquareFlag& flag) {
    if (!near_cursor(session, flag.x(), flag.y(), "SQUARE_FLAG")) return;
    game_.flag_square_handler(flag.x(), flag.y());
    dirty_ = true;
    publish_updates();
}

void GameServer::drop(PlayerSession& session, const std::string& why) {
    ++session.dropped_requests;
    BOOST_LOG_TRIVIAL(info) << "Dropped request of player " << session.id() << ": " << why;
    if (session.dropped_requests > options_.limits.max_dropped_requests)
        session.close("more than " + std::to_string(options_.limits.max_dropped_requests) +
                          " dropped requests",
                      true);
}

void GameServer::send_chunk(PlayerSession& session, const Coordinates& c) {
    const std::size_t chunks_before = game_.board.get_chunks().size();
    const Chunk& chunk = game_.chunk_for_player(c);
    if (game_.board.get_chunks().size() != chunks_before) dirty_ = true;

    ChunkAudience& audience = audiences_[c];
    std::string visible = visible_chunk_bytes(chunk);
    // Holders that were shown something else get the new form too.
    const bool changed = visible != audience.shown;
    audience.shown = std::move(visible);
    const std::string& frame = encode_chunk(c, audience.shown);
    if (changed) {
        for (PlayerSession* holder : audience.holders)
            if (holder != &session) holder->send_frame(frame.data(), frame.size());
    }
    session.send_frame(frame.data(), frame.size());
    if (!session.closed() && session.held_chunks.insert(c).second) audience.holders.push_back(&session);
    if (audience.holders.empty()) audiences_.erase(c);
}

void GameServer::publish_updates() {
    for (const Coordinates& c : game_.updated_chunks) {
        auto audience = audiences_.find(c);
        if (audience == audiences_.end()) continue;
        const Chunk* chunk = game_.board.find_chunk(c);
        if (!chunk) continue;
        // A change players cannot see (mines cleared under closed squares)
        // is not sent: even its arrival would tell them something.
        std::string visible = visible_chunk_bytes(*chunk);
        if (visible == audience->second.shown) continue;
        audience->second.shown = std::move(visible);
        const std::string& frame = encode_chunk(c, audience->second.shown);
        for (PlayerSession* holder : audience->second.holders) holder->send_frame(frame.data(), frame.size());
    }
}

const std::string& GameServer::encode_chunk(const Coordinates& c, const std::string& visible) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::CHUNK_BYTES);
    auto* bytes = msg.mutable_chunkbytes();
    bytes->set_x(c.x());
    bytes->set_y(c.y());
    bytes->set_data(visible);
    return encode(msg);
}

void GameServer::send_to(PlayerSession& session, const MessageWrapper& msg) {
    const std::string& frame = encode(msg);
    session.send_frame(frame.data(), frame.size());
}

void GameServer::relay_to_others(const PlayerSession& except, const MessageWrapper& msg) {
    const std::string& frame = encode(msg);
    for (auto& entry : sessions_) {
        PlayerSession& other = *entry.second;
        if (&other == &except || !other.joined || other.closed()) continue;
        other.queue_frame(frame.data(), frame.size());
        if (!other.relay_listed) {
            other.relay_listed = true;
            relay_pending_.push_back(entry.second);
        }
    }
    if (!relay_timer_armed_ && !relay_pending_.empty()) {
        relay_timer_armed_ = true;
        relay_timer_.expires_after(std::chrono::milliseconds(options_.limits.relay_tick_ms));
        relay_timer_.async_wait([this, alive = alive()](const boost::system::error_code& ec) {
            if (alive.expired()) return;
            relay_timer_armed_ = false;
            if (ec || stopped_) return;
            const bool sweeping = !relay_due_.empty();
            for (auto& session : relay_pending_) relay_due_.push_back(std::move(session));
            relay_pending_.clear();
            if (!sweeping) flush_relays();
        });
    }
}

void GameServer::flush_relays() {
    // A write per player is a system call each; a thousand in one go would
    // hold up every open and request behind them. So the sweep writes a
    // slice and lets the loop handle what arrived before the next one.
    for (std::size_t n = 0; n < RELAY_FLUSH_SLICE && !relay_due_.empty(); ++n) {
        std::shared_ptr<PlayerSession> session = std::move(relay_due_.front());
        relay_due_.pop_front();
        session->relay_listed = false;
        session->flush();
    }
    if (!relay_due_.empty())
        asio::post(io_, [this, alive = alive()] {
            if (!alive.expired() && !stopped_) flush_relays();
        });
}

const std::string& GameServer::encode(const MessageWrapper& msg) {
    const std::size_t body_size = msg.ByteSizeLong();
    frame_.resize(FRAME_HEADER_SIZE + body_size);
    encode_frame_length(static_cast<std::uint32_t>(body_size), reinterpret_cast<unsigned char*>(&frame_[0]));
    msg.SerializeToArray(&frame_[FRAME_HEADER_SIZE], static_cast<int>(body_size));
    return frame_;
}

void GameServer::session_closed(int id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    std::shared_ptr<PlayerSession> session = it->second;
    sessions_.erase(it);
    for (const Coordinates& c : session->held_chunks) {
        auto audience = audiences_.find(c);
        if (audience == audiences_.end()) continue;
        auto& list = audience->second.holders;
        list.erase(std::remove(list.begin(), list.end(), session.get()), list.end());
        if (list.empty()) audiences_.erase(audience);
    }
    session->held_chunks.clear();
    if (!session->joined) return;
    MessageWrapper quit;
    quit.set_type(MessageWrapper::PLAYER_QUIT);
    quit.mutable_playerquit()->set_id(id);
    quit.mutable_playerquit()->set_x(session->cursor.x());
    quit.mutable_playerquit()->set_y(session->cursor.y());
    relay_to_others(*session, quit);
    BOOST_LOG_TRIVIAL(info) << "Player " << id << " left";
}

}  // namespace gk::server

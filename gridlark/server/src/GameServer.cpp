#include <gk/server/GameServer.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <boost/log/trivial.hpp>

#include <gk/Framing.h>
#include <gk/server/PlayerSession.h>
#include <gk/server/Visibility.h>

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

}  // namespace

GameServer::GameServer(asio::io_service& io, const asio::ip::tcp::endpoint& endpoint,
                       ServerOptions options, std::unique_ptr<World> world)
    : io_(io),
      acceptor_(io, endpoint),
      endpoint_(acceptor_.local_endpoint()),
      next_socket_(io),
      accept_retry_timer_(io),
      relay_timer_(io),
      options_(std::move(options)),
      world_(std::move(world)) {
    world_->set_change_listener([this](const Coordinates& c, const std::string& visible) {
        if (!stopped_) publish_change(c, visible);
    });
    BOOST_LOG_TRIVIAL(info) << "Game server listening on " << endpoint_;
    accept_next();
}

GameServer::~GameServer() { stop(); }

bool GameServer::stop() {
    if (stopped_) return world_ok_;
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_timer_.cancel();
    relay_timer_.cancel();
    relay_pending_.clear();
    relay_due_.clear();
    for (auto& entry : sessions_) entry.second->shutdown();
    sessions_.clear();
    audiences_.clear();
    world_ok_ = world_->close(world_error_);
    if (!world_ok_) BOOST_LOG_TRIVIAL(error) << "World not saved: " << world_error_;
    return world_ok_;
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
    const Coordinates c(request.x(), request.y());
    std::weak_ptr<PlayerSession> reader = session.shared_from_this();
    world_->read_visible(c, [this, alive = alive(), reader, c](const std::string& visible) {
        if (alive.expired() || stopped_) return;
        if (auto session = reader.lock())
            if (!session->closed()) deliver_chunk(*session, c, visible);
    });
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
    world_->apply(Action{Action::Kind::clear_at, clear.x(), clear.y()});
}

void GameServer::on_square_open(PlayerSession& session, const gk::message::SquareOpen& open) {
    if (!near_cursor(session, open.x(), open.y(), "SQUARE_OPEN")) return;
    world_->apply(Action{Action::Kind::open, open.x(), open.y()});
}

void GameServer::on_square_flag(PlayerSession& session, const gk::message::SquareFlag& flag) {
    if (!near_cursor(session, flag.x(), flag.y(), "SQUARE_FLAG")) return;
    world_->apply(Action{Action::Kind::flag, flag.x(), flag.y()});
}

void GameServer::drop(PlayerSession& session, const std::string& why) {
    ++session.dropped_requests;
    BOOST_LOG_TRIVIAL(info) << "Dropped request of player " << session.id() << ": " << why;
    if (session.dropped_requests > options_.limits.max_dropped_requests)
        session.close("more than " + std::to_string(options_.limits.max_dropped_requests) +
                          " dropped requests",
                      true);
}

GameServer::ChunkAudience& GameServer::audience_of(const Coordinates& c) {
    auto [it, added] = audiences_.try_emplace(c);
    if (added) world_->watch(c);
    return it->second;
}

void GameServer::forget_audience(const Coordinates& c) {
    if (audiences_.erase(c)) world_->unwatch(c);
}

void GameServer::deliver_chunk(PlayerSession& session, const Coordinates& c, const std::string& visible) {
    ChunkAudience& audience = audience_of(c);
    // Holders that were shown something else get the new form too.
    const bool changed = visible != audience.shown;
    audience.shown = visible;
    const std::string& frame = encode_chunk(c, audience.shown);
    if (changed) {
        for (PlayerSession* holder : audience.holders)
            if (holder != &session) holder->send_frame(frame.data(), frame.size());
    }
    session.send_frame(frame.data(), frame.size());
    if (!session.closed()) hold(session, c);
    auto left = audiences_.find(c);
    if (left != audiences_.end() && left->second.holders.empty()) forget_audience(c);
}

void GameServer::hold(PlayerSession& session, const Coordinates& c) {
    if (!session.held_chunks.insert(c).second) return;
    session.held_order.push_back(c);
    audience_of(c).holders.push_back(&session);
    while (session.held_order.size() > options_.limits.max_held_chunks) {
        const Coordinates oldest = session.held_order.front();
        session.held_order.pop_front();
        session.held_chunks.erase(oldest);
        release(session, oldest);
    }
}

void GameServer::release(PlayerSession& session, const Coordinates& c) {
    auto audience = audiences_.find(c);
    if (audience == audiences_.end()) return;
    auto& list = audience->second.holders;
    list.erase(std::remove(list.begin(), list.end(), &session), list.end());
    if (list.empty()) forget_audience(c);
}

void GameServer::publish_change(const Coordinates& c, const std::string& visible) {
    auto audience = audiences_.find(c);
    if (audience == audiences_.end()) return;
    // A change players cannot see (mines cleared under closed squares) is
    // not sent: even its arrival would tell them something.
    if (visible == audience->second.shown) return;
    audience->second.shown = visible;
    const std::string& frame = encode_chunk(c, audience->second.shown);
    for (PlayerSession* holder : audience->second.holders) holder->send_frame(frame.data(), frame.size());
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
    for (const Coordinates& c : session->held_order) release(*session, c);
    session->held_chunks.clear();
    session->held_order.clear();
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

#include <gk/server/GameServer.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <boost/log/trivial.hpp>

#include <gk/wire/Framing.h>
#include <gk/world/Visibility.h>

#include "Admission.h"
#include "ChunkAudiences.h"
#include "PlayerSession.h"
#include "ServerMetrics.h"
#include "StallMeter.h"

namespace gk::server {

using gk::message::MessageWrapper;
namespace asio = boost::asio;

namespace {

// Counts a diagonal step as one, so the points within a radius form a square. From (1, 1) to (5,
// -2) the differences are 4 and 3, and the distance is 4. The parameters are long long so that two
// ints from opposite ends of their range can be subtracted without overflow.
long long chebyshev(long long ax, long long ay, long long bx, long long by) {
    return std::max(std::llabs(ax - bx), std::llabs(ay - by));
}

// Serves only the reason given when a connection is closed for a type it may not send. A
// RANKING_REQUEST from outside the roster is not in the list, so it reads "unknown".
const char* kind_name(int type) {
    switch (type) {
        case MessageWrapper::PLAYER_QUIT: return "PLAYER_QUIT";
        case MessageWrapper::WELCOME: return "WELCOME";
        case MessageWrapper::CHUNK_BYTES: return "CHUNK_BYTES";
        default: return "unknown";
    }
}

// Accepting again at once after a failure would spin.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);
constexpr auto SWEEP_PERIOD = std::chrono::seconds(1);
// Players whose relay news is written before the loop turns to other work
// again: a write is a system call each. The same holds on a connection
// loop, for the writes it is handed by a tick.
constexpr std::size_t FLUSH_SLICE = 16;
// A tick tells players TELL_SLICE at a time for up to TELL_TURN, then lets
// the loop turn to other work before it goes on. The turn and the slice
// bound how long a request waits behind a tick: halved from 1 ms and 32
// writes, they cut the answers' p99 by a third to a half on one thread and
// on four, for the same CPU.
constexpr std::size_t TELL_SLICE = 64;
constexpr auto TELL_TURN = std::chrono::microseconds(500);

// Ids tried for a newcomer before it is refused: an id in use is skipped.
constexpr int ID_TRIES = 1000;

// Why a request was dropped, as the metrics count it.
constexpr int TOO_FAR = static_cast<int>(ServerMetrics::Drop::too_far);
constexpr int OVER_BUDGET = static_cast<int>(ServerMetrics::Drop::over_budget);
constexpr int NEW_GROUND_BUDGET = static_cast<int>(ServerMetrics::Drop::new_ground_budget);
constexpr int OUT_OF_ORDER = static_cast<int>(ServerMetrics::Drop::out_of_order);

// An empty address means no metrics and gives null, which is why metrics_ is tested before each
// use. A failure to start is thrown again with the address in it, and so ends the construction of
// the server.
std::unique_ptr<ServerMetrics> metrics_for(const std::string& address) {
    if (address.empty()) return nullptr;
    try {
        return std::make_unique<ServerMetrics>(address);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot serve metrics on " + address + ": " + e.what());
    }
}

}  // namespace

// What a connection loop has to write of the ticks' news, written a slice
// at a time: each slice is a handler of its own, at the back of the loop's
// queue, so the reads and answers that came meanwhile go between rather
// than behind thousands of writes. One per connection loop, filled from
// the server's loop.
class LoopWrites : public std::enable_shared_from_this<LoopWrites> {
public:
    explicit LoopWrites(asio::io_context& loop) : loop_(loop) {}

    void add(std::vector<std::shared_ptr<PlayerSession>>& sessions) {
        bool start = false;
        {
            const std::lock_guard<std::mutex> lock(lock_);
            waiting_.insert(waiting_.end(), sessions.begin(), sessions.end());
            start = !writing_;
            writing_ = true;
        }
        sessions.clear();
        if (start) asio::post(loop_, [self = shared_from_this()] { self->write_slice(); });
    }

private:
    void write_slice() {
        std::vector<std::shared_ptr<PlayerSession>> slice;
        {
            const std::lock_guard<std::mutex> lock(lock_);
            const std::size_t n = std::min(FLUSH_SLICE, waiting_.size());
            slice.assign(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(n));
            waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(n));
        }
        for (const auto& session : slice) session->write_turn();
        {
            const std::lock_guard<std::mutex> lock(lock_);
            if (waiting_.empty()) {
                writing_ = false;
                return;
            }
        }
        asio::post(loop_, [self = shared_from_this()] { self->write_slice(); });
    }

    asio::io_context& loop_;
    std::mutex lock_;
    std::deque<std::shared_ptr<PlayerSession>> waiting_;
    bool writing_ = false;
};

GameServer::GameServer(asio::io_service& io, const asio::ip::tcp::endpoint& endpoint, ServerOptions options,
                       std::unique_ptr<World> world, std::unique_ptr<PlayerBus> bus,
                       std::vector<asio::io_service*> connection_loops)
    : io_(io),
      connection_loops_(std::move(connection_loops)),
      acceptor_(io, endpoint),
      endpoint_(acceptor_.local_endpoint()),
      next_socket_(next_connection_loop()),
      accept_retry_timer_(io),
      tick_timer_(io),
      sweep_timer_(io),
      options_(std::move(options)),
      metrics_(metrics_for(options_.metrics)),
      world_(std::move(world)),
      bus_(std::move(bus)),
      relay_(options_.limits.chunk_request_radius),
      roster_(io, world_->players(), PlayerRoster::Rules{options_.mine_penalty},
              [this](PlayerSession& session, const MessageWrapper& msg) { send_at_tick(session, msg); },
              [this] { return static_cast<int>(sessions_.size()) + (bus_ ? bus_->others_online() : 0); },
              [this](const Coordinates& c) { return audiences_->holders(c); }),
      admission_(std::make_unique<Admission>(options_)),
      fill_(options_.max_chunks),
      audiences_(std::make_unique<ChunkAudiences>(*world_, options_.limits.max_held_chunks, [this] { want_tick(); })),
      stalls_(std::make_unique<StallMeter>(io, [metrics = metrics_.get()](StallMeter::Seconds late) {
          if (metrics) metrics->stalled(late);
      })) {
    admission_->set_metrics(metrics_.get());
    if (metrics_) metrics_->sample(*world_, sessions_);
    for (asio::io_service* loop : connection_loops_) loop_writes_[loop].first = std::make_shared<LoopWrites>(*loop);
    world_->set_change_listener([this](const Coordinates& c, const std::string& visible) {
        if (!stopped_) audiences_->publish_change(c, visible);
    });
    if (bus_) {
        relay_.set_bus(bus_.get());
        roster_.set_bus(bus_.get());
        bus_->set_claim_handler([this](const std::string& key) {
            if (!stopped_) roster_.taken_elsewhere(key);
        });
        bus_->set_events_handler([this](const std::vector<PlayerEvent>& events) {
            if (stopped_) return;
            relay_.heard(events);
            want_tick();
        });
    }
    BOOST_LOG_TRIVIAL(info) << "Game server listening on " << endpoint_;
    BOOST_LOG_TRIVIAL(info) << "The world stores " << world_->stored_chunks() << " changed chunks of at most "
                            << options_.max_chunks << " (--max-chunks)";
    report_fill();
    accept_next();
    schedule_sweep();
    stalls_->start();
}

// An exception leaving a destructor would end the program, so a world that cannot be saved is
// logged here instead. A caller who wants to handle that failure calls stop() itself first.
GameServer::~GameServer() {
    try {
        stop();
    } catch (const StoreError& e) {
        BOOST_LOG_TRIVIAL(error) << "World not saved: " << e.what();
    }
}

// May be called again: the second call returns at the first line. As stopped_ is set before any of
// the work, this holds even when closing the world throws, and the destructor then does not try a
// second time.
void GameServer::stop() {
    if (stopped_) return;
    loop_.check();
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_timer_.cancel();
    tick_timer_.cancel();
    sweep_timer_.cancel();
    // Ids still waiting for a flush are forgotten; a flush_due already posted finds stopped_ set
    // and returns.
    due_.clear();
    stalls_->stop();
    // The other servers of a shared world hear of the players leaving now
    // rather than when they expire.
    if (bus_)
        for (auto& entry : sessions_)
            if (entry.second->joined()) relay_.quit(entry.first);
    // Done while the sessions still exist, because the roster is given each player's last cursor.
    for (auto& entry : sessions_) roster_.leave(entry.first, entry.second->cursor());
    roster_.stop();
    for (auto& entry : sessions_) entry.second->shutdown();
    sessions_.clear();
    audiences_->clear();
    // The bus closes only after the quits above have been handed to the relay, which was given
    // this bus to use.
    if (bus_) bus_->close();
    // Comes last because a StoreError from here leaves stop() at once: everything else has been
    // taken down by then.
    world_->close();
}

// --- time ------------------------------------------------------------------

void GameServer::schedule_sweep() {
    // Each sweep arms the next one at its end, so two never overlap and the period counts from the
    // end of the last.
    sweep_timer_.expires_after(SWEEP_PERIOD);
    sweep_timer_.async_wait([this, alive = alive()](const boost::system::error_code& ec) {
        // A handler can still run after the server is gone, even one whose timer was cancelled.
        // The alive token must be tested first, since stopped_ is itself a member of the server.
        // The other delayed callbacks follow the same order.
        if (alive.expired() || ec || stopped_) return;
        admission_->sweep(sessions_, Clock::now());
        report_fill();
        if (metrics_) metrics_->sample(*world_, sessions_);
        schedule_sweep();
    });
}

void GameServer::report_fill() {
    const std::uint64_t stored = world_->stored_chunks();
    // A step of 0 means there is nothing new to say. Otherwise it is a percentage of the limit,
    // and 100 gets its own wording because drops begin there.
    const int step = fill_.passed(stored);
    if (step == 0) return;
    BOOST_LOG_TRIVIAL(warning) << "The world stores " << stored << " changed chunks, " << step
                               << "% of its limit of " << options_.max_chunks << " (--max-chunks)"
                               << (step == 100 ? ": actions on new ground are dropped"
                                               : ": at the limit, actions on new ground will be dropped");
}

// --- connections -----------------------------------------------------------

asio::io_service& GameServer::next_connection_loop() {
    // Hands out the loops in turn: with three of them, sockets go to 0, 1, 2 and then 0 again.
    // With none, connections share the server's own loop.
    if (connection_loops_.empty()) return io_;
    return *connection_loops_[next_loop_++ % connection_loops_.size()];
}

// One accept is pending at a time, and it fills next_socket_, so that member must be a fresh
// socket before this is called. Each path through handle_accept must come back here, directly or
// by the retry timer, unless the server is stopping; otherwise no further connection is taken.
void GameServer::accept_next() {
    if (stopped_) return;
    acceptor_.async_accept(next_socket_, [this, alive = alive()](const boost::system::error_code& ec) {
        if (!alive.expired()) handle_accept(ec);
    });
}

int GameServer::max_players() const { return admission_->max_players(); }

int GameServer::metrics_port() const { return metrics_ ? metrics_->port() : 0; }

void GameServer::handle_accept(const boost::system::error_code& ec) {
    // Closing the acceptor in stop() completes the pending accept with operation_aborted, which is
    // no failure to log or retry.
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors an accept fails at once, even with nobody
        // waiting: accepting again at once would spin. So the waiting
        // connection, if any, is refused, and the next accept waits.
        if (ec.value() == EMFILE || ec.value() == ENFILE) {
            boost::system::error_code ignored;
            // Made non-blocking first, so that an accept on the raw handle returns when nobody is
            // waiting instead of holding up the loop.
            acceptor_.native_non_blocking(true, ignored);
            admission_->refuse_waiting(acceptor_.native_handle(), sessions_.size());
        } else {
            BOOST_LOG_TRIVIAL(warning) << "Accepting a connection failed: " << ec.message();
        }
        accept_retry_timer_.expires_after(ACCEPT_RETRY_DELAY);
        accept_retry_timer_.async_wait([this, alive = alive()](const boost::system::error_code& wait_ec) {
            if (!alive.expired() && !wait_ec) accept_next();
        });
        return;
    }
    admission_->keep_spare();
    boost::system::error_code peer_ec;
    const auto peer = next_socket_.remote_endpoint(peer_ec);
    // A peer that has already gone has no address, and the short circuit keeps it away from
    // admit(). Neither case calls left(), since nobody was admitted.
    if (peer_ec || !admission_->admit(peer.address(), sessions_.size())) {
        boost::system::error_code ignored;
        next_socket_.close(ignored);
        next_socket_ = asio::ip::tcp::socket(next_connection_loop());
        accept_next();
        return;
    }
    const std::optional<int> id = free_player_id(peer.address());
    // admit() has already let this address in, so left() must take that back before the connection
    // is given up.
    if (!id) {
        admission_->left(peer.address());
        boost::system::error_code ignored;
        next_socket_.close(ignored);
        next_socket_ = asio::ip::tcp::socket(next_connection_loop());
        accept_next();
        return;
    }
    auto session = std::make_shared<PlayerSession>(*this, std::move(next_socket_), *id, options_.limits);
    // The old socket was moved into the session. It is replaced here, on the next loop in turn,
    // before accept_next uses the member again.
    next_socket_ = asio::ip::tcp::socket(next_connection_loop());
    // Registered before start(), so that whatever the session reports once it runs finds its id in
    // the map.
    sessions_.emplace(*id, session);
    if (metrics_) metrics_->connected();
    BOOST_LOG_TRIVIAL(info) << "Connection " << *id << " accepted from " << peer.address();
    session->start();
    accept_next();
}

// Skips ids held by a session here or still known to the relay. If 5 is next but in use, 6 is
// returned and 7 is next. Local ids go back to 1 after the largest int, so they stay positive and
// never overflow, but can meet a player who is still there. After ID_TRIES misses the result is
// empty and the caller refuses the connection.
std::optional<int> GameServer::free_player_id(const asio::ip::address& address) {
    int id = 0;
    for (int tries = 0; tries < ID_TRIES; ++tries) {
        if (bus_) {
            id = bus_->next_player_id();
        } else {
            id = next_local_id_;
            next_local_id_ = next_local_id_ == std::numeric_limits<int>::max() ? 1 : next_local_id_ + 1;
        }
        if (!sessions_.count(id) && !relay_.has_player(id)) return id;
    }
    BOOST_LOG_TRIVIAL(error) << "Refused a connection from " << address << ": player id " << id
                             << " is in use, and so were the " << ID_TRIES - 1 << " before it";
    return std::nullopt;
}

// An id no longer in the map is ignored, so a repeated call, or one after stop() has emptied the
// map, does no harm.
void GameServer::session_closed(int id) {
    loop_.check();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // This copy keeps the session alive after the erase, as its address, cursor and joined state
    // are still needed below.
    std::shared_ptr<PlayerSession> session = it->second;
    sessions_.erase(it);
    admission_->left(session->address());
    audiences_->forget(*session);
    if (metrics_) metrics_->disconnected(session->joined());
    roster_.leave(id, session->cursor());
    // A session that never joined was not given to the relay and is not in unannounced_, so there
    // is nobody to tell.
    if (!session->joined()) return;
    // Ids can come round again, so one left here could later stand for another player.
    unannounced_.erase(std::remove(unannounced_.begin(), unannounced_.end(), id), unannounced_.end());
    relay_.quit(id);
    want_tick();
    BOOST_LOG_TRIVIAL(info) << "Player " << id << " left";
}

// --- messages --------------------------------------------------------------

void GameServer::handle_message(PlayerSession& session, const MessageWrapper& msg) {
    loop_.check();
    // Told why it is being closed: nothing more is heard from it.
    if (session.closing()) return;
    if (!msg.has_type()) {
        session.close("message without a known type", true);
        return;
    }
    // A request sent too early is dropped and counted rather than closing the connection at once;
    // enough of them close it through drop().
    if (!session.joined() && msg.type() != MessageWrapper::PLAYER_JOIN) {
        drop(session, OUT_OF_ORDER, "request before PLAYER_JOIN");
        return;
    }
    switch (msg.type()) {
        case MessageWrapper::PLAYER_JOIN: on_player_join(session, msg); return;
        case MessageWrapper::CURSOR_MOVE: on_cursor_move(session, msg.cursormove()); return;
        case MessageWrapper::CHUNK_REQUEST: on_chunk_request(session, msg.chunkrequest()); return;
        case MessageWrapper::CLEAR_AT: on_clear_at(session, msg.clearat()); return;
        case MessageWrapper::SQUARE_OPEN: on_square_open(session, msg.squareopen()); return;
        case MessageWrapper::SQUARE_FLAG: on_square_flag(session, msg.squareflag()); return;
        case MessageWrapper::RANKING_REQUEST:
            // Only a player of the players extension may ask.
            if (roster_.has(session.id())) {
                roster_.send_ranking(session.id());
                return;
            }
            [[fallthrough]];
        // Types that only a server sends end up here too. The connection is closed at the first
        // one, without the allowance that dropped requests have.
        default:
            session.close(std::string("a client may not send ") + kind_name(msg.type()), true);
            return;
    }
}

// The hello is checked before session.join(), so a refused player never counts as joined and
// nobody hears of it. The roster takes the player in only after WELCOME has been sent, so its own
// messages, which wait for a tick, come after the one that tells the client its id.
void GameServer::on_player_join(PlayerSession& session, const MessageWrapper& join) {
    if (session.joined()) {
        drop(session, OUT_OF_ORDER, "second PLAYER_JOIN");
        return;
    }
    const gk::message::Player& player = join.playerjoin();
    // Protobuf returns a default hello when the message carries none, so no test for its presence
    // is needed.
    const bool named = join.hello().features() & gk::message::FEATURE_PLAYERS;
    if (named) {
        const std::string problem = PlayerRoster::problem(join.hello());
        if (!problem.empty()) {
            roster_.refuse(session, problem);
            return;
        }
    }
    session.join(Coordinates(player.x(), player.y()));
    if (metrics_) metrics_->joined();

    // Others are told of a newcomer within its address's budget; past it the
    // player plays unseen until the budget allows.
    const bool announce = admission_->may_announce(session.address(), Clock::now());
    const std::vector<gk::message::Player> near = relay_.join(session, player.x(), player.y(), announce);
    // try_announcements looks at this list at each tick, and a list that is not empty keeps the
    // ticks coming.
    if (!announce) unannounced_.push_back(session.id());

    MessageWrapper welcome;
    welcome.set_type(MessageWrapper::WELCOME);
    auto* body = welcome.mutable_welcome();
    body->set_your_id(session.id());
    for (const gk::message::Player& other : near) *body->add_players() = other;
    body->set_nplayers(body->players_size());
    // Sent now and not at the tick: it answers the join.
    send_to(session, welcome);
    if (named) roster_.join(session, join.hello());
    want_tick();
    BOOST_LOG_TRIVIAL(info) << "Player " << session.id() << " joined at (" << session.cursor().x() << ", "
                            << session.cursor().y() << ")" << (announce ? "" : ", unannounced for now");
}

// The cursor is kept twice: the session's copy is the centre from which later requests and actions
// are measured, and the relay's copy is what others are told at the next tick.
void GameServer::on_cursor_move(PlayerSession& session, const gk::message::CursorMove& move) {
    session.move_cursor(Coordinates(move.x(), move.y()));
    relay_.move(session.id(), move.x(), move.y());
    want_tick();
}

// Distance is measured in chunks here, not squares, so the cursor is first converted to its chunk.
// With the cursor in chunk (1, 1), a request for (5, -2) is 4 chunks away and passes a radius of
// 4, since only a greater distance is refused.
void GameServer::on_chunk_request(PlayerSession& session, const gk::message::ChunkRequest& request) {
    const Coordinates cursor_chunk = utils::to_chunk_coordinates(session.cursor());
    const long long distance = chebyshev(request.x(), request.y(), cursor_chunk.x(), cursor_chunk.y());
    if (distance > options_.limits.chunk_request_radius) {
        std::ostringstream why;
        why << "CHUNK_REQUEST (" << request.x() << ", " << request.y() << ") is " << distance
            << " chunks from the cursor";
        drop(session, TOO_FAR, why.str());
        return;
    }
    // Asked after the distance, so a request that is too far away does not touch the budget.
    if (!session.take_chunk_request(Clock::now())) {
        drop(session, OVER_BUDGET, "CHUNK_REQUEST over budget");
        return;
    }
    const Coordinates c(request.x(), request.y());
    // The chunk may arrive after the player has left. A weak pointer lets the session go
    // meanwhile, and the callback then delivers nothing.
    std::weak_ptr<PlayerSession> reader = session.shared_from_this();
    world_->read_visible(c, [this, alive = alive(), reader, c](const std::string& visible) {
        if (alive.expired() || stopped_) return;
        if (auto session = reader.lock())
            if (!session->closed()) audiences_->deliver(*session, c, visible);
    });
}

// Returns true only when the action may go on. Otherwise the request has been dropped and the
// roster told why, so callers just return. The distance is in squares, and the rate budget is
// asked second, so an action out of reach does not use it up.
bool GameServer::near_cursor(PlayerSession& session, int x, int y, const char* what) {
    const long long distance = chebyshev(x, y, session.cursor().x(), session.cursor().y());
    if (distance > options_.limits.action_radius) {
        std::ostringstream why;
        why << what << " (" << x << ", " << y << ") is " << distance << " squares from the cursor";
        drop(session, TOO_FAR, why.str());
        roster_.dropped(session.id(), gk::message::News::TOO_FAR);
        return false;
    }
    if (!session.take_action(Clock::now())) {
        drop(session, OVER_BUDGET, std::string(what) + " over budget");
        roster_.dropped(session.id(), gk::message::News::TOO_FAST);
        return false;
    }
    return true;
}

// may_flood is true for CLEAR_AT and SQUARE_OPEN and false for SQUARE_FLAG. With the budget spent,
// a flag in a chunk that shows something passes and a flag elsewhere is dropped, while an open is
// dropped in both places. The budget belongs to the address, so all sessions from one address draw
// on it.
bool GameServer::within_new_ground_budget(PlayerSession& session, int x, int y, bool may_flood, const char* what) {
    // Every action pays afterwards for the chunks it made the world store
    // (result_for), so an address with budget left may act anywhere. One in
    // debt may only flag ground that shows something already: an open may
    // flood onto new ground, and a flag elsewhere stores a chunk.
    if (admission_->has_new_ground(session.address(), Clock::now())) return true;
    if (!may_flood && audiences_->shows_something(utils::to_chunk_coordinates(Coordinates(x, y)))) return true;
    drop(session, NEW_GROUND_BUDGET, std::string(what) + " over its address's budget of new ground");
    return false;
}

void GameServer::on_clear_at(PlayerSession& session, const gk::message::ClearAt& clear) {
    if (session.clear_at_used()) {
        drop(session, OUT_OF_ORDER, "second CLEAR_AT");
        return;
    }
    if (!near_cursor(session, clear.x(), clear.y(), "CLEAR_AT") ||
        !within_new_ground_budget(session, clear.x(), clear.y(), true, "CLEAR_AT"))
        return;
    // Marked as used only after the checks, so a CLEAR_AT dropped for distance or budget does not
    // cost the player its single use.
    session.use_clear_at();
    if (metrics_) metrics_->action(ServerMetrics::Action::clear_at);
    // The world honours it only on untouched ground; elsewhere it changes
    // nothing, and the client meant well.
    apply_for(session,
              Action{Action::Kind::clear_at, clear.x(), clear.y(), result_for(session, clear.x(), clear.y(), false)});
}

void GameServer::on_square_open(PlayerSession& session, const gk::message::SquareOpen& open) {
    if (!near_cursor(session, open.x(), open.y(), "SQUARE_OPEN") ||
        !within_new_ground_budget(session, open.x(), open.y(), true, "SQUARE_OPEN"))
        return;
    if (metrics_) metrics_->action(ServerMetrics::Action::open);
    apply_for(session, Action{Action::Kind::open, open.x(), open.y(), result_for(session, open.x(), open.y(), true)});
}

// Unlike the other two actions this passes may_flood as false, which lets an address in debt go on
// flagging where something shows.
void GameServer::on_square_flag(PlayerSession& session, const gk::message::SquareFlag& flag) {
    if (!near_cursor(session, flag.x(), flag.y(), "SQUARE_FLAG") ||
        !within_new_ground_budget(session, flag.x(), flag.y(), false, "SQUARE_FLAG"))
        return;
    if (metrics_) metrics_->action(ServerMetrics::Action::flag);
    apply_for(session, Action{Action::Kind::flag, flag.x(), flag.y(), result_for(session, flag.x(), flag.y(), true)});
}

// The result may come after the player has left, so the callback keeps the id and address by value
// and never the session. The new chunks are charged to the address even then. Whether the player
// is told is settled now, when the action is made.
std::function<void(const ActionResult&)> GameServer::result_for(PlayerSession& session, int x, int y, bool tell) {
    // Only players of the players extension hear what their actions did.
    const bool told = tell && roster_.has(session.id());
    return [this, alive = alive(), id = session.id(), address = session.address(), told, x,
            y](const ActionResult& result) {
        if (alive.expired() || stopped_) return;
        // Paid afterwards, because only the world knows how many chunks an action added; a single
        // action can thus take an address past its budget.
        if (result.new_chunks > 0) admission_->spend_new_ground(address, result.new_chunks, Clock::now());
        if (told) roster_.result(id, x, y, result);
    };
}

void GameServer::apply_for(PlayerSession& session, Action action) {
    // The chunk it acted on, as it is once the world has done the action, is
    // the answer to the player's own request: it is not held back as news of
    // the others.
    const Coordinates chunk = utils::to_chunk_coordinates(Coordinates(action.x, action.y));
    audiences_->expect_answer(session, chunk);
    action.done = [this, alive = alive(), id = session.id(), chunk,
                   then = std::move(action.done)](const ActionResult& result) {
        if (alive.expired() || stopped_) return;
        auto found = sessions_.find(id);
        if (found != sessions_.end()) audiences_->answered(*found->second, chunk);
        if (then) then(result);
    };
    world_->apply(action);
}

// Takes the reason as an int and casts it back to the enum for the metrics. The limit itself is
// still allowed: with a maximum of 10, the eleventh dropped request closes the session.
void GameServer::drop(PlayerSession& session, int reason, const std::string& why) {
    if (metrics_) metrics_->dropped(static_cast<ServerMetrics::Drop>(reason));
    const int dropped = session.count_dropped_request();
    BOOST_LOG_TRIVIAL(info) << "Dropped request of player " << session.id() << ": " << why;
    if (dropped > options_.limits.max_dropped_requests)
        session.close("more than " + std::to_string(options_.limits.max_dropped_requests) +
                          " dropped requests",
                      true);
}

// --- chunks ----------------------------------------------------------------

std::size_t GameServer::held_chunks() const { return audiences_->size(); }

// --- the tick --------------------------------------------------------------

void GameServer::want_tick() {
    // Any number of callers share one pending tick. With a tick of 50 ms, news at 0, 20 and 40 ms
    // all leaves at 50. Without the flag each call would set the timer anew and push the tick
    // further away.
    if (tick_armed_ || stopped_) return;
    tick_armed_ = true;
    tick_timer_.expires_after(std::chrono::milliseconds(options_.limits.relay_tick_ms));
    tick_timer_.async_wait([this, alive = alive()](const boost::system::error_code& ec) {
        if (alive.expired()) return;
        // Cleared before tick() runs, because tick() and what it calls may need to arm the next
        // one.
        tick_armed_ = false;
        if (ec || stopped_) return;
        tick();
    });
}

void GameServer::tick() {
    loop_.check();
    const auto started = Clock::now();
    try_announcements();
    const bool chunks_waiting = audiences_->tick();
    flush_told(players_due_);
    players_due_.clear();
    // The relay tells a tick's news in turns of the loop. A tick whose
    // telling is still under way (thousands of players) goes on at its
    // pace, and the next begins most of a tick after it ended: under load
    // the relay's ticks stretch, so that each write carries more news,
    // rather than adding writes when the server has least time for them.
    const auto relay_period = std::chrono::milliseconds(options_.limits.relay_tick_ms) * 3 / 4;
    if (!relay_.telling() && started - relay_told_at_ >= relay_period) {
        relay_.begin_tick();
        tell_in_slices(started, Clock::duration::zero());
    }
    const bool relay_waits = !relay_.telling() && relay_.has_news();
    if (relay_waits || chunks_waiting || !unannounced_.empty()) want_tick();
}

void GameServer::tick_now() {
    relay_told_at_ = Clock::time_point{};
    tick();
    while (relay_.telling()) flush_told(relay_.tell(std::numeric_limits<std::size_t>::max()));
    if (relay_.has_news()) want_tick();
}

void GameServer::tell_in_slices(Clock::time_point tick_started, Clock::duration spent) {
    const auto started = Clock::now();
    do flush_told(relay_.tell(TELL_SLICE));
    while (relay_.telling() && Clock::now() - started < TELL_TURN);
    spent += Clock::now() - started;
    if (!relay_.telling()) {
        relay_told_at_ = Clock::now();
        if (metrics_) metrics_->ticked(spent + (started - tick_started), audiences_->size());
        if (relay_.has_news()) want_tick();
        return;
    }
    // The rest after what came meanwhile: requests and actions are not
    // held up by a tick over thousands of players.
    asio::post(io_, [this, alive = alive(), spent] {
        // Told to the end already when a test ran the tick at once.
        if (!alive.expired() && !stopped_ && relay_.telling()) tell_in_slices(Clock::now(), spent);
    });
}

void GameServer::hand_over_read(std::shared_ptr<PlayerSession> session) {
    hand_overs_[&session->loop()].reads.push_back(std::move(session));
    post_hand_overs();
}

void GameServer::hand_over_write(std::shared_ptr<PlayerSession> session) {
    hand_overs_[&session->loop()].writes.push_back(std::move(session));
    post_hand_overs();
}

void GameServer::post_hand_overs() {
    if (hand_overs_posted_) return;
    hand_overs_posted_ = true;
    // After the handlers queued now, whose reads and writes join these.
    asio::post(io_, [this, alive = alive()] {
        if (!alive.expired()) hand_over_all();
    });
}

void GameServer::hand_over_all() {
    hand_overs_posted_ = false;
    for (auto& [loop, due] : hand_overs_) {
        if (due.reads.empty() && due.writes.empty()) continue;
        asio::post(*loop, [due = std::move(due)] {
            for (const auto& session : due.writes) session->posted_write();
            for (const auto& session : due.reads) session->resume_reading();
        });
        due = HandOvers{};
    }
}

// If due_ already held ids, a posted flush_due is on its way and will reach the new ones at the
// end of the queue; starting another here would run two chains at once.
void GameServer::flush_told(const std::vector<int>& told) {
    if (told.empty()) return;
    const bool flushing = !due_.empty();
    due_.insert(due_.end(), told.begin(), told.end());
    if (!flushing) flush_due();
}

void GameServer::flush_due() {
    if (!connection_loops_.empty()) {
        // Each connection loop is handed its players' writes at once, to
        // make them in slices between its other work.
        for (int id : due_) {
            auto session = sessions_.find(id);
            if (session != sessions_.end() && session->second->take_write_turn())
                loop_writes_[&session->second->loop()].second.push_back(session->second);
        }
        due_.clear();
        for (auto& [loop, writes] : loop_writes_)
            if (!writes.second.empty()) writes.first->add(writes.second);
        return;
    }
    for (std::size_t n = 0; n < FLUSH_SLICE && !due_.empty(); ++n) {
        auto session = sessions_.find(due_.front());
        due_.pop_front();
        if (session != sessions_.end()) session->second->flush();
    }
    if (!due_.empty())
        asio::post(io_, [this, alive = alive()] {
            if (!alive.expired() && !stopped_) flush_due();
        });
}

// Goes through the list in order, so those who waited longest ask for their address's budget
// first. Ids without a session fall out, and those still refused keep their order for the next
// tick.
void GameServer::try_announcements() {
    if (unannounced_.empty()) return;
    const auto now = Clock::now();
    std::vector<int> waiting;
    for (int id : unannounced_) {
        auto session = sessions_.find(id);
        if (session == sessions_.end()) continue;
        if (admission_->may_announce(session->second->address(), now))
            relay_.announce(id);
        else
            waiting.push_back(id);
    }
    unannounced_.swap(waiting);
}

// --- frames ----------------------------------------------------------------

void GameServer::send_to(PlayerSession& session, const MessageWrapper& msg) {
    // This is the shared buffer frame_, which the next encode() overwrites, so the frame is passed
    // on at once and not kept.
    const std::string& frame = encode(msg);
    session.send_frame(frame.data(), frame.size());
}

void GameServer::send_at_tick(PlayerSession& session, const MessageWrapper& msg) {
    // The queue holds the frame until a later flush, so it needs a copy of its own, apart from
    // frame_.
    const auto frame = std::make_shared<const std::string>(encode(msg));
    session.queue_shared(frame, 0, frame->size());
    if (session.closed()) return;
    // An id is added once for every message, so a player with several in one tick is listed, and
    // flushed, several times.
    players_due_.push_back(session.id());
    want_tick();
}

// The result is valid only until the next call. The buffer is cleared first because append_frame
// adds to what is there.
const std::string& GameServer::encode(const MessageWrapper& msg) {
    frame_.clear();
    append_frame(frame_, msg);
    return frame_;
}

}  // namespace gk::server

#include <gk/redis_world/RedisConnection.h>

#include <sys/ioctl.h>
#include <sys/time.h>

#include <utility>

#include <boost/log/trivial.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <gk/errors/Error.h>

namespace gk::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Reads of one wake-up before the loop gets a turn (hiredis reads 16 KiB
// at a time).
constexpr int READS_PER_WAKE = 64;
constexpr auto HEALTH_INTERVAL = std::chrono::milliseconds(250);
// A connection that keeps failing says so again at most this often.
constexpr auto STILL_DOWN_LOG_INTERVAL = std::chrono::seconds(30);

timeval timeval_of(std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

struct Argv {
    explicit Argv(const RedisCommand& words) {
        pointers.reserve(words.size());
        lengths.reserve(words.size());
        for (const std::string& w : words) {
            pointers.push_back(w.data());
            lengths.push_back(w.size());
        }
    }
    int count() const { return static_cast<int>(pointers.size()); }
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
};

RedisCommand auth_command(const RedisCredentials& credentials) {
    if (credentials.user.empty()) return {"AUTH", credentials.password};
    return {"AUTH", credentials.user, credentials.password};
}

// Redis's own words follow; they never hold the password.
std::string auth_refused(const RedisEndpoint& endpoint, const std::string& reply) {
    const std::string whose = endpoint.credentials.user.empty() ? "" : " of user '" + endpoint.credentials.user + "'";
    return "Redis at " + endpoint.shown + " refused the password" + whose + " (" + reply + ")";
}

bool asks_for_password(const RedisValue& value) {
    return value.type == RedisValue::Type::error && value.text.rfind("NOAUTH", 0) == 0;
}

}  // namespace

RedisEndpoint resolve_redis(const RedisWorldAddress& address) {
    asio::io_service io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    const auto results = resolver.resolve(address.host, std::to_string(address.port), ec);
    if (ec || results.empty())
        throw StoreError("cannot reach Redis at " + address.server() + ": " + (ec ? ec.message() : "no address"));
    return RedisEndpoint{results.begin()->endpoint().address().to_string(), address.port, address.server(),
                         address.credentials};
}

RedisValue RedisValue::of(const redisReply& reply) {
    RedisValue value;
    switch (reply.type) {
        case REDIS_REPLY_STRING: value.type = Type::string; break;
        case REDIS_REPLY_STATUS: value.type = Type::status; break;
        case REDIS_REPLY_ERROR: value.type = Type::error; break;
        case REDIS_REPLY_INTEGER: value.type = Type::integer; break;
        case REDIS_REPLY_ARRAY: value.type = Type::array; break;
        default: value.type = Type::nil; break;
    }
    if (reply.str) value.text.assign(reply.str, reply.len);
    value.integer = reply.integer;
    for (std::size_t i = 0; i < reply.elements; ++i) value.elements.push_back(of(*reply.element[i]));
    return value;
}

// ---------------------------------------------------------------------------

RedisSyncConnection::RedisSyncConnection(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout)
    : endpoint_(endpoint) {
    context_ = redisConnectWithTimeout(endpoint.ip.c_str(), endpoint.port, timeval_of(timeout));
    if (!context_) throw StoreError("cannot reach Redis at " + endpoint.shown + ": out of memory");
    if (context_->err) {
        const std::string why = context_->errstr;
        redisFree(context_);
        context_ = nullptr;
        throw StoreError("cannot reach Redis at " + endpoint.shown + ": " + why);
    }
    redisSetTimeout(context_, timeval_of(timeout));
    if (!endpoint.credentials.given()) return;
    // A constructor that throws runs no destructor: the context is freed
    // here whatever ends the login (a refusal, or no answer at all).
    try {
        const RedisValue answer = command(auth_command(endpoint.credentials));
        if (answer.type == RedisValue::Type::error) throw StoreError(auth_refused(endpoint, answer.text));
    } catch (...) {
        redisFree(context_);
        context_ = nullptr;
        throw;
    }
}

RedisSyncConnection::~RedisSyncConnection() {
    if (context_) redisFree(context_);
}

RedisValue RedisSyncConnection::command(const RedisCommand& words) {
    if (!context_ || context_->err)
        throw StoreError("lost Redis at " + endpoint_.shown + ": " + (context_ ? context_->errstr : "not connected"));
    Argv argv(words);
    void* reply = redisCommandArgv(context_, argv.count(), argv.pointers.data(), argv.lengths.data());
    if (!reply) throw StoreError("lost Redis at " + endpoint_.shown + ": " + context_->errstr);
    RedisValue value = RedisValue::of(*static_cast<redisReply*>(reply));
    freeReplyObject(reply);
    if (asks_for_password(value))
        throw StoreError("Redis at " + endpoint_.shown +
                         " wants a password: give it in the world address (redis://[USER]:PASSWORD@HOST:PORT/NAME), "
                         "in --redis-password-file or in GRIDLARK_REDIS_PASSWORD (" + value.text + ")");
    return value;
}

// ---------------------------------------------------------------------------

// What hiredis keeps for one command until its reply: the handler.
struct RedisConnection::Pending {
    RedisConnection* owner;
    ReplyHandler done;
};

RedisConnection::RedisConnection(asio::io_service& io, RedisEndpoint endpoint, std::string role)
    : io_(io),
      endpoint_(std::move(endpoint)),
      role_(std::move(role)),
      socket_(io),
      reconnect_timer_(io),
      health_timer_(io) {}

RedisConnection::~RedisConnection() {
    closing_ = true;
    alive_.reset();
    reconnect_timer_.cancel();
    health_timer_.cancel();
    if (context_) redisAsyncFree(context_);
}

void RedisConnection::start() {
    if (context_ || closing_) return;
    connect_now();
}

void RedisConnection::close() {
    if (closing_) return;
    closing_ = true;
    reconnect_timer_.cancel();
    if (!context_) return;
    ending_ = true;
    redisAsyncDisconnect(context_);
}

void RedisConnection::connect_now() {
    redisAsyncContext* context = redisAsyncConnect(endpoint_.ip.c_str(), endpoint_.port);
    std::string failure;
    if (!context) {
        failure = "out of memory";
    } else if (context->err) {
        failure = context->errstr;
        redisAsyncFree(context);
    }
    boost::system::error_code ec;
    if (failure.empty()) {
        socket_.assign(context->c.fd, ec);
        if (ec) {
            failure = ec.message();
            redisAsyncFree(context);
        }
    }
    if (!failure.empty()) {
        std::weak_ptr<int> alive = alive_;
        asio::post(io_, [this, alive, failure] {
            if (!alive.expired()) lost(failure);
        });
        return;
    }
    context_ = context;
    ++generation_;
    connected_ = false;
    ending_ = false;
    pending_ = 0;
    connect_started_ = last_progress_ = Clock::now();
    context->data = this;
    context->ev.data = this;
    context->ev.addRead = &RedisConnection::add_read;
    context->ev.delRead = &RedisConnection::del_read;
    context->ev.addWrite = &RedisConnection::add_write;
    context->ev.delWrite = &RedisConnection::del_write;
    context->ev.cleanup = &RedisConnection::cleanup;
    // A peer that vanishes without closing (a cut network) shows up.
    redisEnableKeepAlive(&context->c);
    // Waits for the socket to become writable: the sign that it connected.
    redisAsyncSetConnectCallback(context, &RedisConnection::on_connect);
    // Queued ahead of everything else, so it is the first command sent.
    if (endpoint_.credentials.given())
        command(auth_command(endpoint_.credentials), [this](const redisReply* reply) { authenticated(reply); });
    if (!health_armed_) check_health();
}

void RedisConnection::on_connect(const redisAsyncContext* context, int status) {
    auto* self = static_cast<RedisConnection*>(context->data);
    if (status != REDIS_OK) {
        self->last_error_ = context->errstr ? context->errstr : "cannot connect";
        return;  // hiredis frees the context next; cleanup() reports it
    }
    self->last_progress_ = Clock::now();
    if (!self->endpoint_.credentials.given()) self->became_up();
}

// Inside hiredis: a refusal is dropped from the loop.
void RedisConnection::authenticated(const redisReply* reply) {
    if (!reply) return;  // the connection ended first; it reports itself
    if (reply->type != REDIS_REPLY_ERROR) {
        became_up();
        return;
    }
    last_error_ = auth_refused(endpoint_, std::string(reply->str, reply->len));
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t generation = generation_;
    asio::post(io_, [this, alive, generation] {
        if (!alive.expired() && generation == generation_) drop(last_error_);
    });
}

void RedisConnection::became_up() {
    connected_ = true;
    last_progress_ = Clock::now();
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t generation = generation_;
    asio::post(io_, [this, alive, generation] {
        if (alive.expired() || generation != generation_ || !up()) return;
        if (!last_error_.empty())
            BOOST_LOG_TRIVIAL(warning) << "Redis " << role_ << " connection to " << endpoint_.shown << " is back";
        last_error_.clear();
        down_logged_ = {};
        down_logged_why_.clear();
        if (on_up_) on_up_();
    });
}

void RedisConnection::add_read(void* data) {
    auto* self = static_cast<RedisConnection*>(data);
    self->want_read_ = true;
    self->arm_read();
}

void RedisConnection::del_read(void* data) { static_cast<RedisConnection*>(data)->want_read_ = false; }

void RedisConnection::add_write(void* data) {
    auto* self = static_cast<RedisConnection*>(data);
    self->want_write_ = true;
    self->arm_write();
}

void RedisConnection::del_write(void* data) { static_cast<RedisConnection*>(data)->want_write_ = false; }

void RedisConnection::cleanup(void* data) { static_cast<RedisConnection*>(data)->context_gone(); }

// Asio's reactor is edge-triggered and an async_wait does not look at the
// socket first: a wait started while unread bytes sit in the socket would
// wait for the next arrival. So every wake-up reads until the socket is
// empty (one last read sees EAGAIN, or the end of the stream).
void RedisConnection::arm_read() {
    if (read_waiting_ || !context_) return;
    read_waiting_ = true;
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t generation = generation_;
    auto drain = [this, alive, generation](const boost::system::error_code& ec) {
        if (alive.expired() || generation != generation_) return;
        read_waiting_ = false;
        if (ec) {
            if (ec != asio::error::operation_aborted) drop("socket: " + ec.message());
            return;
        }
        for (int reads = 0; reads < READS_PER_WAKE; ++reads) {
            if (!context_ || generation != generation_ || !want_read_) return;
            int more = 0;
            const bool counted = ::ioctl(socket_.native_handle(), FIONREAD, &more) == 0;
            redisAsyncHandleRead(context_);
            if (!counted || more <= 0) {
                if (context_ && generation == generation_ && want_read_) arm_read();
                return;
            }
        }
        // Still more to read: go on after the loop's other work.
        if (!context_ || generation != generation_ || read_waiting_) return;
        read_waiting_ = true;
        asio::post(io_, [this, alive, generation] {
            if (alive.expired() || generation != generation_) return;
            read_waiting_ = false;
            add_read(this);
        });
    };
    socket_.async_wait(asio::posix::stream_descriptor::wait_read, drain);
}

// Connected, the socket is writable unless its buffer filled: the write is
// tried on the loop's next turn (one write for all the commands queued
// until then). A write the buffer cannot take, and the connecting itself,
// wait for the socket to become writable.
void RedisConnection::arm_write() {
    if (write_waiting_ || writing_ || !context_) return;
    write_waiting_ = true;
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t generation = generation_;
    if (context_->c.flags & REDIS_CONNECTED) {
        asio::post(io_, [this, alive, generation] {
            if (alive.expired() || generation != generation_) return;
            write_waiting_ = false;
            write_now();
        });
        return;
    }
    wait_writable();
}

void RedisConnection::wait_writable() {
    write_waiting_ = true;
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t generation = generation_;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [this, alive, generation](const boost::system::error_code& ec) {
                           if (alive.expired() || generation != generation_) return;
                           write_waiting_ = false;
                           if (ec) {
                               if (ec != asio::error::operation_aborted) drop("socket: " + ec.message());
                               return;
                           }
                           write_now();
                       });
}

void RedisConnection::write_now() {
    if (!context_ || !want_write_) return;
    const std::uint64_t generation = generation_;
    writing_ = true;
    redisAsyncHandleWrite(context_);
    writing_ = false;
    // hiredis still wants to write: the buffer is full, or it is connecting.
    if (context_ && generation == generation_ && want_write_ && !write_waiting_) wait_writable();
}

void RedisConnection::context_gone() {
    if (!context_) return;
    std::string why = last_error_;
    if (context_->err && context_->errstr) why = context_->errstr;
    if (why.empty()) why = "connection closed";
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    socket_.release();  // hiredis closes the descriptor itself
    ++generation_;
    context_ = nullptr;
    connected_ = false;
    ending_ = false;
    want_read_ = want_write_ = false;
    read_waiting_ = write_waiting_ = writing_ = false;
    pending_ = 0;
    last_error_ = why;
    std::weak_ptr<int> alive = alive_;
    asio::post(io_, [this, alive, why] {
        if (!alive.expired()) lost(why);
    });
}

void RedisConnection::lost(const std::string& why) {
    if (closing_) return;
    const auto now = Clock::now();
    if (down_logged_ != Clock::time_point{} && now - down_logged_ < STILL_DOWN_LOG_INTERVAL &&
        why == down_logged_why_) {
        // Said already, recently: one line per outage and cause (a refused
        // password after a lost connection is news), then one a while.
    } else {
        down_logged_ = now;
        down_logged_why_ = why;
        BOOST_LOG_TRIVIAL(warning) << "Redis " << role_ << " connection to " << endpoint_.shown << " is down ("
                                   << why << "); trying again every " << RECONNECT_DELAY.count() << " ms";
    }
    last_error_ = why;
    if (on_down_) on_down_(why);
    schedule_reconnect();
}

void RedisConnection::schedule_reconnect() {
    if (closing_ || context_) return;
    std::weak_ptr<int> alive = alive_;
    reconnect_timer_.expires_after(RECONNECT_DELAY);
    reconnect_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
        if (alive.expired() || ec || closing_ || context_) return;
        connect_now();
    });
}

// Drops a connection that does not connect, or whose replies stop coming
// (a stopped Redis, a cut network): the commands waiting fail, and a new
// connection is made.
void RedisConnection::check_health() {
    if (!context_) {
        health_armed_ = false;
        return;
    }
    const auto now = Clock::now();
    if (!connected_ && now - connect_started_ > CONNECT_TIMEOUT) {
        drop("no connection within " + std::to_string(CONNECT_TIMEOUT.count()) + " s");
    } else if (pending_ > 0 && now - last_progress_ > REPLY_TIMEOUT) {
        drop("no reply for " + std::to_string(REPLY_TIMEOUT.count()) + " s");
    }
    if (!context_) {
        health_armed_ = false;
        return;
    }
    health_armed_ = true;
    std::weak_ptr<int> alive = alive_;
    health_timer_.expires_after(HEALTH_INTERVAL);
    health_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
        if (alive.expired()) return;
        health_armed_ = false;
        if (!ec) check_health();
    });
}

void RedisConnection::drop(const std::string& why) {
    if (!context_) return;
    last_error_ = why;
    ending_ = true;
    // Never called from inside hiredis: only from socket waits and timers.
    redisAsyncFree(context_);
}

void RedisConnection::on_reply(redisAsyncContext*, void* reply, void* data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    RedisConnection* self = pending->owner;
    if (self->pending_ > 0) --self->pending_;
    self->last_progress_ = Clock::now();
    // No reply: the context is being freed and takes no more commands.
    if (!reply) self->ending_ = true;
    if (pending->done) pending->done(static_cast<const redisReply*>(reply));
}

void RedisConnection::on_push(redisAsyncContext*, void* reply, void* data) {
    auto* self = static_cast<RedisConnection*>(data);
    if (!reply) {
        self->ending_ = true;
        return;
    }
    self->last_progress_ = Clock::now();
    if (self->on_push_) self->on_push_(*static_cast<const redisReply*>(reply));
}

bool RedisConnection::send(const RedisCommand& words, void (*callback)(redisAsyncContext*, void*, void*), void* data) {
    if (!usable()) return false;
    Argv argv(words);
    return redisAsyncCommandArgv(context_, callback, data, argv.count(), argv.pointers.data(), argv.lengths.data()) ==
           REDIS_OK;
}

bool RedisConnection::command(const RedisCommand& words, ReplyHandler done) {
    auto pending = std::make_unique<Pending>(Pending{this, std::move(done)});
    if (!send(words, &RedisConnection::on_reply, pending.get())) return false;
    pending.release();
    if (pending_++ == 0) last_progress_ = Clock::now();
    return true;
}

bool RedisConnection::subscribe(const std::string& channel) {
    return send({"SUBSCRIBE", channel}, &RedisConnection::on_push, this);
}

bool RedisConnection::unsubscribe(const std::string& channel) {
    return send({"UNSUBSCRIBE", channel}, &RedisConnection::on_push, this);
}

}  // namespace gk::server

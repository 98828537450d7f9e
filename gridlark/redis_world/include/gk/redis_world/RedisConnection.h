#ifndef GK_REDIS_WORLD_REDISCONNECTION_H
#define GK_REDIS_WORLD_REDISCONNECTION_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include <gk/world/WorldUrl.h>

struct redisAsyncContext;
struct redisContext;
struct redisReply;

namespace gk::server {

// A Redis server to connect to: a numeric address (resolved once, when the
// world is opened, so that reconnecting never waits for a name lookup),
// the HOST:PORT the user gave, for messages, and what every connection
// logs in with before anything else.
struct RedisEndpoint {
    std::string ip;
    std::uint16_t port = 0;
    std::string shown;
    RedisCredentials credentials;
};

// Resolves the address's host (blocking). Throws StoreError "cannot reach
// Redis at HOST:PORT: ..." when it cannot.
RedisEndpoint resolve_redis(const RedisWorldAddress& address);

// The words of one command, binary safe.
using RedisCommand = std::vector<std::string>;

// A reply copied out of hiredis.
struct RedisValue {
    enum class Type { nil, string, integer, status, error, array };
    Type type = Type::nil;
    std::string text;  // string, status and error
    long long integer = 0;
    std::vector<RedisValue> elements;

    static RedisValue of(const redisReply& reply);
};

// One blocking connection, for what may wait: opening a world, and tools
// and tests. Every call waits at most `timeout`.
class RedisSyncConnection {
public:
    // Connects and logs in. Throws StoreError "cannot reach Redis at SHOWN:
    // reason", or the refusal of the credentials (see auth_refused).
    RedisSyncConnection(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout);
    ~RedisSyncConnection();
    RedisSyncConnection(const RedisSyncConnection&) = delete;
    RedisSyncConnection& operator=(const RedisSyncConnection&) = delete;

    // The reply; an error reply comes back as such. Throws StoreError when
    // the connection fails (it is unusable afterwards).
    RedisValue command(const RedisCommand& words);

private:
    RedisEndpoint endpoint_;
    redisContext* context_ = nullptr;
};

// One connection to Redis on the server's event loop, through hiredis's
// asynchronous API: hiredis's read and write hooks are waits on the socket
// in the loop's io_service, so every reply is handled on the loop thread
// and nothing blocks it.
//
// The connection looks after itself: it connects when started, and again
// RECONNECT_DELAY after every loss until closed. A connection that does not
// connect within CONNECT_TIMEOUT, or waits REPLY_TIMEOUT for a reply, is
// dropped and made again. With credentials, AUTH is the first command of
// every connection and the connection is up only once Redis took it; a
// refusal drops the connection (and is logged), to be tried again.
class RedisConnection {
public:
    static constexpr auto RECONNECT_DELAY = std::chrono::milliseconds(500);
    static constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(2);
    static constexpr auto REPLY_TIMEOUT = std::chrono::seconds(5);

    // The reply, or nullptr when the connection ended first (the command
    // may or may not have run). Valid only during the call.
    using ReplyHandler = std::function<void(const redisReply* reply)>;
    // A push of a subscribed connection: ["subscribe"|"unsubscribe", channel,
    // count] or ["message", channel, payload].
    using PushHandler = std::function<void(const redisReply& push)>;

    // `role` names the connection in log lines.
    RedisConnection(boost::asio::io_service& io, RedisEndpoint endpoint, std::string role);
    // Ends the connection at once; handlers still waiting get nullptr.
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Called on the loop (never from inside hiredis) when the connection is
    // up, and when it was lost or could not be made.
    void set_up_handler(std::function<void()> handler) { on_up_ = std::move(handler); }
    void set_down_handler(std::function<void(const std::string& why)> handler) { on_down_ = std::move(handler); }
    void set_push_handler(PushHandler handler) { on_push_ = std::move(handler); }

    void start();
    // Sends what is queued, waits for the replies, then ends; no more
    // commands are taken and no reconnecting is done.
    void close();

    // Commands can be queued now (connected, or connecting).
    bool usable() const { return context_ != nullptr && !ending_; }
    bool up() const { return usable() && connected_; }
    const std::string& role() const { return role_; }
    // Commands sent and not answered yet.
    std::size_t pending() const { return pending_; }

    // Queues a command. False, and `done` is never called, when the
    // connection is not usable.
    bool command(const RedisCommand& words, ReplyHandler done);
    // SUBSCRIBE / UNSUBSCRIBE one channel; confirmations and messages go to
    // the push handler. A connection that subscribes does nothing else.
    bool subscribe(const std::string& channel);
    bool unsubscribe(const std::string& channel);

private:
    struct Pending;
    static void on_reply(redisAsyncContext* context, void* reply, void* data);
    static void on_push(redisAsyncContext* context, void* reply, void* data);
    static void on_connect(const redisAsyncContext* context, int status);
    static void add_read(void* data);
    static void del_read(void* data);
    static void add_write(void* data);
    static void del_write(void* data);
    static void cleanup(void* data);

    void connect_now();
    void authenticated(const redisReply* reply);
    void became_up();
    void arm_read();
    void arm_write();
    void wait_writable();
    void write_now();
    // hiredis is done with the context (freed right after this).
    void context_gone();
    void lost(const std::string& why);
    void schedule_reconnect();
    void check_health();
    void drop(const std::string& why);
    bool send(const RedisCommand& words, void (*callback)(redisAsyncContext*, void*, void*), void* data);

    boost::asio::io_service& io_;
    RedisEndpoint endpoint_;
    std::string role_;
    redisAsyncContext* context_ = nullptr;
    // Which context the socket waits are for: waits of an older one are
    // ignored when they complete.
    std::uint64_t generation_ = 0;
    boost::asio::posix::stream_descriptor socket_;
    bool want_read_ = false;
    bool want_write_ = false;
    bool read_waiting_ = false;
    bool write_waiting_ = false;
    // Inside hiredis's write: a wish to write more means the buffer is full.
    bool writing_ = false;
    bool connected_ = false;
    // The context is ending (lost, or being closed): no more commands.
    bool ending_ = false;
    bool closing_ = false;
    std::string last_error_;
    std::chrono::steady_clock::time_point down_logged_{};
    std::string down_logged_why_;

    std::size_t pending_ = 0;
    std::chrono::steady_clock::time_point connect_started_{};
    std::chrono::steady_clock::time_point last_progress_{};
    boost::asio::steady_timer reconnect_timer_;
    boost::asio::steady_timer health_timer_;
    bool health_armed_ = false;

    std::function<void()> on_up_;
    std::function<void(const std::string&)> on_down_;
    PushHandler on_push_;

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace gk::server

#endif

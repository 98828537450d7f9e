#ifndef GK_REDIS_WORLD_REDISCHANNELS_H
#define GK_REDIS_WORLD_REDISCHANNELS_H

#include <functional>
#include <string>
#include <unordered_map>

#include <boost/asio.hpp>

#include <gk/redis_world/RedisConnection.h>

namespace gk::server {

// The channels one server listens to, on a connection of their own.
//
// The owner says which channels it wants; this keeps the subscriptions in
// line, one SUBSCRIBE or UNSUBSCRIBE in flight per channel at a time (a
// channel subscribed again before the server confirmed its unsubscribing
// would lose its handler in hiredis), and subscribes them all again after
// a reconnect. The connection also holds one channel of its own for its
// whole life, so it never leaves subscribed mode.
//
// `on_ready(channel)` says that the channel's subscription is confirmed:
// every message published from then on arrives. What was published before
// is for the owner to read.
class RedisChannels {
public:
    using MessageHandler = std::function<void(const std::string& channel, const std::string& payload)>;
    using ReadyHandler = std::function<void(const std::string& channel)>;

    RedisChannels(boost::asio::io_service& io, const RedisEndpoint& endpoint, const std::string& role,
                  std::string own_channel);

    void set_message_handler(MessageHandler handler) { on_message_ = std::move(handler); }
    void set_ready_handler(ReadyHandler handler) { on_ready_ = std::move(handler); }
    // Told when the connection is lost (every channel is then unconfirmed).
    void set_down_handler(std::function<void()> handler) { on_down_ = std::move(handler); }

    void start() { connection_.start(); }
    void close() { connection_.close(); }

    void want(const std::string& channel, bool wanted);
    bool wanted(const std::string& channel) const;
    // Confirmed: its messages arrive.
    bool ready(const std::string& channel) const;
    // Every wanted channel is confirmed.
    bool all_ready() const;
    bool up() const { return connection_.up(); }

private:
    enum class At { none, subscribing, subscribed, unsubscribing };
    struct Channel {
        bool wanted = false;
        At at = At::none;
    };

    void connected();
    void disconnected();
    void reconcile(const std::string& name);
    void pushed(const redisReply& push);

    RedisConnection connection_;
    std::string own_channel_;
    std::unordered_map<std::string, Channel> channels_;
    MessageHandler on_message_;
    ReadyHandler on_ready_;
    std::function<void()> on_down_;
};

}  // namespace gk::server

#endif

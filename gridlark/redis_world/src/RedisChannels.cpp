#include <gk/redis_world/RedisChannels.h>

#include <string>
#include <vector>

#include <hiredis/hiredis.h>

namespace gk::server {

RedisChannels::RedisChannels(boost::asio::io_service& io, const RedisEndpoint& endpoint, const std::string& role,
                             std::string own_channel)
    : connection_(io, endpoint, role), own_channel_(std::move(own_channel)) {
    connection_.set_up_handler([this] { connected(); });
    connection_.set_down_handler([this](const std::string&) { disconnected(); });
    connection_.set_push_handler([this](const redisReply& push) { pushed(push); });
}

void RedisChannels::want(const std::string& channel, bool wanted) {
    if (!wanted && !channels_.count(channel)) return;
    channels_[channel].wanted = wanted;
    reconcile(channel);
}

bool RedisChannels::wanted(const std::string& channel) const {
    auto it = channels_.find(channel);
    return it != channels_.end() && it->second.wanted;
}

bool RedisChannels::ready(const std::string& channel) const {
    auto it = channels_.find(channel);
    return it != channels_.end() && it->second.wanted && it->second.at == At::subscribed;
}

bool RedisChannels::all_ready() const {
    if (!connection_.up()) return false;
    for (const auto& [name, channel] : channels_)
        if (channel.wanted && channel.at != At::subscribed) return false;
    return true;
}

void RedisChannels::connected() {
    connection_.subscribe(own_channel_);
    std::vector<std::string> names;
    names.reserve(channels_.size());
    for (const auto& entry : channels_) names.push_back(entry.first);
    for (const std::string& name : names) reconcile(name);
}

void RedisChannels::disconnected() {
    for (auto it = channels_.begin(); it != channels_.end();) {
        it->second.at = At::none;
        if (!it->second.wanted)
            it = channels_.erase(it);
        else
            ++it;
    }
    if (on_down_) on_down_();
}

void RedisChannels::reconcile(const std::string& name) {
    auto it = channels_.find(name);
    if (it == channels_.end()) return;
    Channel& channel = it->second;
    // Commands go out only once connected: connected() sends them all.
    if (!connection_.up()) {
        if (!channel.wanted) channels_.erase(it);
        return;
    }
    if (channel.wanted && channel.at == At::none) {
        if (connection_.subscribe(name)) channel.at = At::subscribing;
    } else if (!channel.wanted && channel.at == At::subscribed) {
        if (connection_.unsubscribe(name)) channel.at = At::unsubscribing;
    } else if (!channel.wanted && channel.at == At::none) {
        channels_.erase(it);
    }
}

void RedisChannels::pushed(const redisReply& push) {
    if (push.type != REDIS_REPLY_ARRAY || push.elements < 3) return;
    const redisReply& kind = *push.element[0];
    const redisReply& name = *push.element[1];
    if (kind.type != REDIS_REPLY_STRING || name.type != REDIS_REPLY_STRING) return;
    const std::string channel(name.str, name.len);
    const std::string what(kind.str, kind.len);
    if (what == "message") {
        const redisReply& payload = *push.element[2];
        if (payload.type == REDIS_REPLY_STRING && on_message_ && channel != own_channel_)
            on_message_(channel, std::string(payload.str, payload.len));
        return;
    }
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    if (what == "subscribe" && it->second.at == At::subscribing) {
        it->second.at = At::subscribed;
        if (it->second.wanted) {
            if (on_ready_) on_ready_(channel);
            return;
        }
    } else if (what == "unsubscribe" && it->second.at == At::unsubscribing) {
        it->second.at = At::none;
    }
    reconcile(channel);
}

}  // namespace gk::server

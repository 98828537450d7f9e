#include <gk/redis_world/RedisPlayerBus.h>

#include <algorithm>
#include <utility>

#include <boost/log/trivial.hpp>

#include <hiredis/hiredis.h>

#include <gk/errors/Error.h>

namespace gk::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto DROP_LOG_INTERVAL = std::chrono::seconds(10);

// KEYS: the player ids' counter, the server numbers' counter. ARGV: the
// least each must hold, and how many ids to take. Returns the player ids'
// counter after taking them, and 1 when it had to be raised.
const char* const RAISE_COUNTERS = R"lua(
local ids = tonumber(redis.call('GET', KEYS[1]) or '0')
local raised = 0
if ids < tonumber(ARGV[1]) then
  redis.call('SET', KEYS[1], ARGV[1])
  raised = 1
end
local servers = tonumber(redis.call('GET', KEYS[2]) or '0')
if servers < tonumber(ARGV[2]) then redis.call('SET', KEYS[2], ARGV[2]) end
return {redis.call('INCRBY', KEYS[1], ARGV[3]), raised}
)lua";

// KEYS: the servers' set. ARGV: the prefix of the counts' keys, this
// server's number, its count, the count's life in milliseconds. Returns
// the sum of the other servers' counts; a server whose count expired
// leaves the set.
const char* const COUNT_ONLINE = R"lua(
redis.call('SET', ARGV[1] .. ARGV[2], ARGV[3], 'PX', ARGV[4])
redis.call('SADD', KEYS[1], ARGV[2])
local others = 0
for _, server in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if server ~= ARGV[2] then
    local count = redis.call('GET', ARGV[1] .. server)
    if count then others = others + tonumber(count) else redis.call('SREM', KEYS[1], server) end
  end
end
return others
)lua";

bool read_raise(const redisReply* reply, long long& counter, bool& raised) {
    if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[0]->type != REDIS_REPLY_INTEGER || reply->element[1]->type != REDIS_REPLY_INTEGER)
        return false;
    counter = reply->element[0]->integer;
    raised = reply->element[1]->integer != 0;
    return true;
}

long long must_count(const RedisValue& value, const std::string& what, const std::string& where) {
    if (value.type != RedisValue::Type::integer)
        throw StoreError("cannot use Redis at " + where + " for player events: " + what + ": " +
                         (value.type == RedisValue::Type::error ? value.text : "unexpected reply"));
    return value.integer;
}

}  // namespace

RedisPlayerBus::RedisPlayerBus(asio::io_service& io, const RedisWorldAddress& address, Timing timing)
    : io_(io),
      keys_(address.name),
      timing_(timing),
      endpoint_(resolve_redis(address)),
      tick_timer_(io),
      keepalive_timer_(io),
      expiry_timer_(io) {
    {
        RedisSyncConnection redis(endpoint_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 RedisConnection::CONNECT_TIMEOUT));
        server_ = static_cast<std::uint32_t>(
            must_count(redis.command({"INCR", keys_.server_ids()}), "numbering this server", endpoint_.shown));
        const long long end = must_count(redis.command({"INCRBY", keys_.player_ids(), std::to_string(ID_BLOCK)}),
                                         "taking player ids", endpoint_.shown);
        // Every server has raised the counters to what it holds within a
        // keepalive of Redis coming back (two, should a reconnection delay
        // one).
        ids_.emplace(server_, 2 * timing_.keepalive + RedisConnection::RECONNECT_DELAY);
        ids_->add_block(end, false, Clock::now());
    }
    sender_ = std::make_unique<RedisConnection>(io_, endpoint_, "player events out");
    channels_ = std::make_unique<RedisChannels>(io_, endpoint_, "player events in",
                                                keys_.quiet_channel("players-" + std::to_string(server_)));
    channels_->set_message_handler(
        [this](const std::string& channel, const std::string& payload) { received(channel, payload); });
    channels_->want(keys_.player_claims(), true);
    sender_->start();
    channels_->start();
    keepalive();
    expire();
}

RedisPlayerBus::~RedisPlayerBus() {
    alive_.reset();
    tick_timer_.cancel();
    keepalive_timer_.cancel();
    expiry_timer_.cancel();
    channels_.reset();
    sender_.reset();
}

void RedisPlayerBus::claim(const std::string& key) {
    if (closed_) return;
    if (!sender_->command({"PUBLISH", keys_.player_claims(), std::to_string(server_) + " " + key}, {}))
        BOOST_LOG_TRIVIAL(warning) << "A player's claim was not sent: Redis at " << endpoint_.shown
                                   << " is unreachable";
}

void RedisPlayerBus::received_claim(const std::string& payload) {
    const auto space = payload.find(' ');
    if (space == std::string::npos || space + 1 == payload.size()) {
        BOOST_LOG_TRIVIAL(error) << "Malformed player claim on " << keys_.player_claims() << " (" << payload.size()
                                 << " bytes)";
        return;
    }
    if (payload.compare(0, space, std::to_string(server_)) == 0) return;
    claimed(payload.substr(space + 1));
}

void RedisPlayerBus::count_online() {
    std::weak_ptr<int> alive = alive_;
    sender_->command({"EVAL", COUNT_ONLINE, "1", keys_.online_servers(), keys_.online_prefix(),
                      std::to_string(server_), std::to_string(local_.size()), std::to_string(timing_.expiry.count())},
                     [this, alive](const redisReply* reply) {
                         if (alive.expired() || !reply || reply->type != REDIS_REPLY_INTEGER) return;
                         others_online_ = static_cast<int>(reply->integer);
                     });
}

bool RedisPlayerBus::ready() const { return sender_->up() && channels_->all_ready(); }

std::int32_t RedisPlayerBus::next_player_id() {
    bool fallback = false;
    const std::int32_t id = ids_->next(fallback);
    const auto now = Clock::now();
    if (ids_->wants_block(now)) reserve_ids();
    if (fallback && (last_fallback_log_ == Clock::time_point{} || now - last_fallback_log_ >= DROP_LOG_INTERVAL)) {
        last_fallback_log_ = now;
        BOOST_LOG_TRIVIAL(warning) << "No player ids from Redis at " << endpoint_.shown
                                   << ": players get ids of this server's own, below zero (now " << id << ")";
    }
    return id;
}

RedisCommand RedisPlayerBus::raise_counters(std::int32_t count) const {
    return {"EVAL", RAISE_COUNTERS, "2", keys_.player_ids(), keys_.server_ids(), std::to_string(ids_->highest()),
            std::to_string(server_), std::to_string(count)};
}

void RedisPlayerBus::reserve_ids() {
    if (reserving_ || closed_) return;
    std::weak_ptr<int> alive = alive_;
    reserving_ = sender_->command(raise_counters(ID_BLOCK), [this, alive](const redisReply* reply) {
        if (alive.expired()) return;
        reserving_ = false;
        long long counter = 0;
        bool raised = false;
        if (!read_raise(reply, counter, raised)) return;
        if (raised)
            BOOST_LOG_TRIVIAL(warning) << "Redis at " << endpoint_.shown << " lost player ids (the counter was below "
                                       << ids_->highest() << "): raised it; new players get ids of this server's "
                                       << "own until every server has done so";
        ids_->add_block(counter, raised, Clock::now());
    });
}

void RedisPlayerBus::publish(const PlayerEvent& event) {
    if (closed_) return;
    const Region region = Region::of_square(event.x, event.y);
    auto known = local_.find(event.id);
    const bool was_known = known != local_.end();
    const Region before = was_known ? Region::of_square(known->second.x, known->second.y) : region;
    if (event.kind == PlayerEvent::Kind::quit) {
        if (was_known) local_.erase(known);
    } else {
        local_[event.id] = Local{event.x, event.y};
    }
    queue(region, event);
    if (!(before == region)) queue(before, event);
}

void RedisPlayerBus::queue(const Region& region, const PlayerEvent& event) {
    outgoing_[region].push_back(event);
    arm_tick();
}

void RedisPlayerBus::arm_tick() {
    if (tick_armed_ || closed_) return;
    tick_armed_ = true;
    std::weak_ptr<int> alive = alive_;
    tick_timer_.expires_after(timing_.tick);
    tick_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
        if (alive.expired()) return;
        tick_armed_ = false;
        if (!ec) flush();
    });
}

void RedisPlayerBus::flush() {
    std::size_t dropped = 0;
    for (const auto& [region, events] : outgoing_) {
        if (!sender_->command({"PUBLISH", keys_.player_channel(region), encode_player_events(server_, events)}, {}))
            dropped += events.size();
    }
    outgoing_.clear();
    if (dropped == 0) return;
    const auto now = Clock::now();
    if (last_drop_log_ == Clock::time_point{} || now - last_drop_log_ >= DROP_LOG_INTERVAL) {
        last_drop_log_ = now;
        BOOST_LOG_TRIVIAL(warning) << dropped << " player events not sent: Redis at " << endpoint_.shown
                                   << " is unreachable";
    }
}

void RedisPlayerBus::keepalive() {
    if (closed_) return;
    // Raising the counters here, not only when ids run low, mends a Redis
    // that lost them within a keepalive for every server.
    std::weak_ptr<int> alive = alive_;
    sender_->command(raise_counters(0), [this, alive](const redisReply* reply) {
        if (alive.expired()) return;
        long long counter = 0;
        bool raised = false;
        if (!read_raise(reply, counter, raised) || !raised) return;
        BOOST_LOG_TRIVIAL(warning) << "Redis at " << endpoint_.shown << " lost player ids (the counter was below "
                                   << ids_->highest() << "): raised it";
        ids_->counter_raised(Clock::now());
    });
    for (const auto& [id, player] : local_)
        queue(Region::of_square(player.x, player.y), PlayerEvent{PlayerEvent::Kind::here, id, player.x, player.y});
    count_online();
    keepalive_timer_.expires_after(timing_.keepalive);
    keepalive_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
        if (!alive.expired() && !ec) keepalive();
    });
}

void RedisPlayerBus::expire() {
    if (closed_) return;
    const auto now = Clock::now();
    std::vector<PlayerEvent> gone;
    for (auto it = remote_.begin(); it != remote_.end();) {
        if (now - it->second.heard > timing_.expiry) {
            gone.push_back(PlayerEvent{PlayerEvent::Kind::quit, it->first, it->second.x, it->second.y});
            it = remote_.erase(it);
        } else {
            ++it;
        }
    }
    std::weak_ptr<int> alive = alive_;
    const auto interval = std::clamp<std::chrono::milliseconds>(timing_.expiry / 4, std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(1000));
    expiry_timer_.expires_after(interval);
    expiry_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
        if (!alive.expired() && !ec) expire();
    });
    if (!gone.empty()) heard(gone);
}

void RedisPlayerBus::received(const std::string& channel, const std::string& payload) {
    if (channel == keys_.player_claims()) {
        if (!closed_) received_claim(payload);
        return;
    }
    auto region = channel_regions_.find(channel);
    if (region == channel_regions_.end() || closed_) return;
    std::uint32_t server = 0;
    std::vector<PlayerEvent> events;
    if (!decode_player_events(payload, server, events)) {
        BOOST_LOG_TRIVIAL(error) << "Malformed player events on " << channel << " (" << payload.size() << " bytes)";
        return;
    }
    if (server == server_) return;
    const auto now = Clock::now();
    std::vector<PlayerEvent> out;
    for (const PlayerEvent& e : events) {
        ids_->heard(e.id);
        auto it = remote_.find(e.id);
        const bool seen = interest_.count(Region::of_square(e.x, e.y)) != 0;
        if (e.kind == PlayerEvent::Kind::quit || !seen) {
            // Gone, or gone where this server does not look.
            if (it != remote_.end()) {
                out.push_back(PlayerEvent{PlayerEvent::Kind::quit, e.id, e.x, e.y});
                remote_.erase(it);
            }
            continue;
        }
        if (it == remote_.end()) {
            remote_.emplace(e.id, Remote{e.x, e.y, now});
            out.push_back(PlayerEvent{PlayerEvent::Kind::join, e.id, e.x, e.y});
            continue;
        }
        it->second.heard = now;
        if (it->second.x != e.x || it->second.y != e.y) {
            it->second.x = e.x;
            it->second.y = e.y;
            out.push_back(PlayerEvent{PlayerEvent::Kind::move, e.id, e.x, e.y});
        }
    }
    if (!out.empty()) heard(out);
}

void RedisPlayerBus::set_interest(const std::vector<Region>& regions) {
    const std::set<Region> next(regions.begin(), regions.end());
    for (const Region& r : interest_)
        if (!next.count(r)) {
            const std::string channel = keys_.player_channel(r);
            channel_regions_.erase(channel);
            channels_->want(channel, false);
        }
    for (const Region& r : next)
        if (!interest_.count(r)) {
            const std::string channel = keys_.player_channel(r);
            channel_regions_[channel] = r;
            channels_->want(channel, true);
        }
    interest_ = next;
    std::vector<PlayerEvent> gone;
    for (auto it = remote_.begin(); it != remote_.end();) {
        if (!interest_.count(Region::of_square(it->second.x, it->second.y))) {
            gone.push_back(PlayerEvent{PlayerEvent::Kind::quit, it->first, it->second.x, it->second.y});
            it = remote_.erase(it);
        } else {
            ++it;
        }
    }
    if (!gone.empty()) heard(gone);
}

void RedisPlayerBus::close() {
    if (closed_) return;
    flush();
    // The others count this server's players no more.
    sender_->command({"DEL", keys_.online_prefix() + std::to_string(server_)}, {});
    sender_->command({"SREM", keys_.online_servers(), std::to_string(server_)}, {});
    closed_ = true;
    tick_timer_.cancel();
    keepalive_timer_.cancel();
    expiry_timer_.cancel();
    sender_->close();
    channels_->close();
}

}  // namespace gk::server

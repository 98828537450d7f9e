#ifndef GK_REDIS_WORLD_REDISPLAYERBUS_H
#define GK_REDIS_WORLD_REDISPLAYERBUS_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include <gk/world/PlayerBus.h>
#include <gk/redis_world/RedisChannels.h>
#include <gk/redis_world/RedisConnection.h>
#include <gk/redis_world/PlayerIds.h>
#include <gk/redis_world/RedisSchema.h>
#include <gk/world/WorldUrl.h>

namespace gk::server {

// The player bus of a world kept in Redis (keys and encoding in
// RedisSchema.h).
//
// - Ids come from NAME:player-id a block at a time, the next block fetched
//   while half of the current one is left, so a join never waits for
//   Redis. Every request, and every keepalive, first raises the counter to
//   the highest id this server was given or heard of, and the server
//   numbers' counter (NAME:server-id) to this server's number, so that a
//   Redis that lost its data does not count again from ids in play.
//   Should Redis stay away until a block runs out, or have lost ids, ids
//   come from this server's own space below zero (PlayerIds), unique
//   while fewer than PlayerIds::SERVERS servers ever started on the world.
// - Events are sent once a tick, one PUBLISH per region on NAME:players:RX:RY
//   for all of the tick's events there. A move into another region is sent
//   to both, so that servers watching only the old one see the player go.
// - Every keepalive the bus says "here" for each of its players where it
//   last was, from the events it was given.
// - The handler hears of other servers' players in the regions of interest
//   as join (first heard of, whatever the event), move (a new position),
//   and quit (a quit, no word for `expiry`, or its region no longer of
//   interest); a "here" where the player was already is not passed on.
//   Events this server published are not heard back.
// - A claim is published on NAME:player-claims; the other servers, which
//   all listen there, pass it to their claim handler.
// - Every keepalive the bus sets NAME:online:N to its number of players,
//   to expire after `expiry`, and sums the other servers' counts
//   (others_online). A server that closes removes its count.
class RedisPlayerBus : public PlayerBus {
public:
    static constexpr std::int32_t ID_BLOCK = PlayerIds::BLOCK;

    struct Timing {
        std::chrono::milliseconds tick{50};
        std::chrono::milliseconds keepalive{std::chrono::seconds(KEEPALIVE_SECONDS)};
        std::chrono::milliseconds expiry{std::chrono::seconds(EXPIRY_SECONDS)};
    };

    // Connects (blocking, at most RedisConnection::CONNECT_TIMEOUT) to take
    // this server's number and first ids. Throws StoreError "cannot reach
    // Redis at HOST:PORT: ...".
    RedisPlayerBus(boost::asio::io_service& io, const RedisWorldAddress& address, Timing timing);
    RedisPlayerBus(boost::asio::io_service& io, const RedisWorldAddress& address)
        : RedisPlayerBus(io, address, Timing{}) {}
    ~RedisPlayerBus() override;

    std::int32_t next_player_id() override;
    void publish(const PlayerEvent& event) override;
    void set_interest(const std::vector<Region>& regions) override;
    void claim(const std::string& key) override;
    int others_online() const override { return others_online_; }

    // Stops sending and closes the connections once what was sent is in.
    void close() override;
    // Connected, and every region of interest subscribed.
    bool ready() const;
    std::uint32_t server_number() const { return server_; }
    // The highest player id given to or heard of by this server.
    std::int64_t highest_player_id() const { return ids_->highest(); }
    // Other servers' players heard of and not gone.
    std::size_t remote_players() const { return remote_.size(); }

private:
    struct Local {
        std::int32_t x, y;
    };
    struct Remote {
        std::int32_t x, y;
        std::chrono::steady_clock::time_point heard;
    };

    void queue(const Region& region, const PlayerEvent& event);
    void arm_tick();
    void flush();
    void keepalive();
    void expire();
    void received(const std::string& channel, const std::string& payload);
    void received_claim(const std::string& payload);
    void count_online();
    void reserve_ids();
    // Raises the counters to what this server has seen, and takes `count`
    // more ids (0: none).
    RedisCommand raise_counters(std::int32_t count) const;

    boost::asio::io_service& io_;
    RedisKeys keys_;
    Timing timing_;
    RedisEndpoint endpoint_;
    std::uint32_t server_ = 0;
    std::unique_ptr<RedisConnection> sender_;
    std::unique_ptr<RedisChannels> channels_;

    // Made once the server has its number.
    std::optional<PlayerIds> ids_;
    bool reserving_ = false;
    std::chrono::steady_clock::time_point last_fallback_log_{};

    std::unordered_map<std::int32_t, Local> local_;
    std::unordered_map<std::int32_t, Remote> remote_;
    std::map<Region, std::vector<PlayerEvent>> outgoing_;
    std::set<Region> interest_;
    std::unordered_map<std::string, Region> channel_regions_;
    int others_online_ = 0;

    boost::asio::steady_timer tick_timer_;
    bool tick_armed_ = false;
    boost::asio::steady_timer keepalive_timer_;
    boost::asio::steady_timer expiry_timer_;
    bool closed_ = false;
    std::chrono::steady_clock::time_point last_drop_log_{};

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace gk::server

#endif

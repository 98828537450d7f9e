#ifndef GK_REDIS_WORLD_REDISPLAYERSTORE_H
#define GK_REDIS_WORLD_REDISPLAYERSTORE_H

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>

#include <gk/redis_world/RedisConnection.h>
#include <gk/redis_world/RedisSchema.h>
#include <gk/world/PlayerStore.h>

namespace gk::server {

// The players of a world kept in Redis (keys NAME:player:KEY and
// NAME:ranking, RedisSchema.h), shared by every server of the world: counts
// are added with HINCRBY and ZINCRBY, so two servers counting for players
// at once lose nothing, and there is one ranking. On a connection of its
// own; while Redis is away, loads answer nothing and writes are dropped
// (logged).
class RedisPlayerStore : public PlayerStore {
public:
    RedisPlayerStore(boost::asio::io_service& io, const RedisEndpoint& endpoint, RedisKeys keys);
    ~RedisPlayerStore() override;

    void load(const std::string& key, LoadDone done) override;
    void write(const std::vector<PlayerUpdate>& updates) override;
    void ranking(const std::string& key, int count, RankingDone done) override;

    // Sends what is queued, waits for the replies, then ends (the world's
    // close).
    void close() { connection_->close(); }

private:
    RedisKeys keys_;
    std::unique_ptr<RedisConnection> connection_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace gk::server

#endif

#ifndef GK_WORLD_WORLDURL_H
#define GK_WORLD_WORLDURL_H

#include <cstdint>
#include <string>

namespace gk::server {

// A world kept in Redis: redis://HOST[:PORT][/NAME]. NAME (default
// "world") starts every key of the world, so one Redis holds several.
struct RedisWorldAddress {
    static constexpr std::uint16_t DEFAULT_PORT = 6379;
    static constexpr const char* DEFAULT_NAME = "world";

    std::string host;  // as written, without the brackets of an IPv6 address
    std::uint16_t port = DEFAULT_PORT;
    std::string name = DEFAULT_NAME;

    // HOST:PORT, for messages.
    std::string server() const;
};

// True when `world` names a Redis world (starts with "redis://"); anything
// else is a world file.
bool is_redis_world(const std::string& world);

// Reads a redis:// address. Throws StoreError "'...' is not a valid world
// address: ..." when it is malformed: no host, a port that is not 1 to
// 65535, or a name that is empty or holds anything but letters, digits and
// "._-" (a name is part of every key and channel, so it may hold no ':').
RedisWorldAddress parse_redis_world(const std::string& world);

}  // namespace gk::server

#endif

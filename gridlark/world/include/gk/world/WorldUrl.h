#ifndef GK_WORLD_WORLDURL_H
#define GK_WORLD_WORLDURL_H

#include <cstdint>
#include <string>

namespace gk::server {

// How a server logs in to Redis (AUTH): a password alone for Redis's
// `requirepass` (the default user), or an ACL user and its password.
struct RedisCredentials {
    std::string user;      // empty: the default user
    std::string password;  // empty: no AUTH

    bool given() const { return !password.empty(); }
};

// A world kept in Redis: redis://[USER[:PASSWORD]@]HOST[:PORT][/NAME]. NAME
// (default "world") starts every key of the world, so one Redis holds
// several.
struct RedisWorldAddress {
    static constexpr std::uint16_t DEFAULT_PORT = 6379;
    static constexpr const char* DEFAULT_NAME = "world";

    std::string host;  // as written, without the brackets of an IPv6 address
    std::uint16_t port = DEFAULT_PORT;
    std::string name = DEFAULT_NAME;
    // From the address (percent-decoded); the password may also come from
    // elsewhere (see ServerOptions).
    RedisCredentials credentials;

    // HOST:PORT, for messages: never the credentials.
    std::string server() const;
};

// True when `world` names a Redis world (starts with "redis://"); anything
// else is a world file.
bool is_redis_world(const std::string& world);

// Reads a redis:// address. Throws StoreError "'...' is not a valid world
// address: ..." when it is malformed: no host, a port that is not 1 to
// 65535, a name that is empty or holds anything but letters, digits and
// "._-" (a name is part of every key and channel, so it may hold no ':'),
// an empty user, or a bad %-escape. The address in the message has its
// password hidden.
RedisWorldAddress parse_redis_world(const std::string& world);

// `world` as it may be shown in messages and logs: a redis:// address with
// its password replaced by "***"; anything else unchanged.
std::string shown_world(const std::string& world);

}  // namespace gk::server

#endif

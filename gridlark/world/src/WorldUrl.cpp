#include <gk/world/WorldUrl.h>

#include <cctype>

#include <gk/errors/Error.h>

namespace gk::server {

namespace {

constexpr const char* SCHEME = "redis://";

[[noreturn]] void invalid(const std::string& world, const std::string& why) {
    throw StoreError("'" + world + "' is not a valid world address: " + why +
                     " (expected redis://HOST:PORT/NAME)");
}

bool name_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string RedisWorldAddress::server() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool is_redis_world(const std::string& world) { return world.rfind(SCHEME, 0) == 0; }

RedisWorldAddress parse_redis_world(const std::string& world) {
    if (!is_redis_world(world)) invalid(world, "it does not start with redis://");
    RedisWorldAddress address;
    std::string rest = world.substr(std::char_traits<char>::length(SCHEME));

    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) {
        address.name = rest.substr(slash + 1);
        if (address.name.empty()) invalid(world, "the world name after '/' is empty");
        for (char c : address.name)
            if (!name_character(c)) invalid(world, "a world name holds only letters, digits and ._-");
    }

    std::string port_text;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) invalid(world, "'[' without ']'");
        address.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') invalid(world, "unexpected text after ']'");
            port_text = after.substr(1);
            if (port_text.empty()) invalid(world, "the port after ':' is empty");
        }
    } else {
        const std::size_t colon = authority.find(':');
        address.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) invalid(world, "the port after ':' is empty");
        }
    }
    if (address.host.empty()) invalid(world, "no host");
    for (char c : address.host)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '@' || c == '/')
            invalid(world, "the host holds '" + std::string(1, c) + "'");

    if (!port_text.empty()) {
        if (port_text.size() > 5) invalid(world, "the port must be 1 to 65535");
        long port = 0;
        for (char c : port_text) {
            if (!std::isdigit(static_cast<unsigned char>(c))) invalid(world, "the port must be 1 to 65535");
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) invalid(world, "the port must be 1 to 65535");
        address.port = static_cast<std::uint16_t>(port);
    }
    return address;
}

}  // namespace gk::server

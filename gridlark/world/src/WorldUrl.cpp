/*
 * Tells Redis addresses from world files, splits an address into its parts and hides its password
 * for display. Parsing cuts from the outside in: user information up to the last '@', then the
 * name after the first '/', then host and port. Each part is checked as it is cut, and a bad one
 * ends in a StoreError whose text shows the address with the password masked.
 */
#include <gk/world/WorldUrl.h>

#include <cctype>

#include <gk/errors/Error.h>

namespace gk::server {

namespace {

constexpr const char* SCHEME = "redis://";
constexpr const char* HIDDEN_PASSWORD = "***";

std::size_t scheme_length() { return std::char_traits<char>::length(SCHEME); }

[[noreturn]] void invalid(const std::string& world, const std::string& why) {
    // `why` is shown as it is, so callers must keep credentials out of it.
    throw StoreError("'" + shown_world(world) + "' is not a valid world address: " + why +
                     " (expected redis://[USER[:PASSWORD]@]HOST:PORT/NAME)");
}

bool name_character(char c) {
    // The cast matters: isalnum() is undefined for a negative char, which bytes above 0x7F can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// The user information of an address ends at its last '@': neither host
// nor name may hold one, so a password may hold '@' and '/' as they are.
std::size_t user_info_end(const std::string& world) {
    // The position counts from the start of `world`, scheme included.
    const std::size_t at = world.rfind('@');
    return at == std::string::npos || at < scheme_length() ? std::string::npos : at;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes, so that a user or password may hold ':', '/' or '%'.
std::string percent_decoded(const std::string& world, const std::string& text, const char* what) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must lie within the text, and the second is read only when the first is
        // valid: "%3A" gives 3 * 16 + 10 = 58, a ':', while "%3" at the end is refused.
        const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low < 0) invalid(world, std::string("a '%' in the ") + what + " is not followed by two hex digits");
        decoded += static_cast<char>(high * 16 + low);
        // Skips the digits, so decoded text is not decoded again: "%2541" becomes "%41".
        i += 2;
    }
    return decoded;
}

}  // namespace

std::string RedisWorldAddress::server() const {
    // Only an IPv6 host holds a ':', and without brackets its end would run into the port: "::1"
    // is shown as "[::1]:6379".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool is_redis_world(const std::string& world) { return world.rfind(SCHEME, 0) == 0; }

std::string shown_world(const std::string& world) {
    if (!is_redis_world(world)) return world;
    const std::size_t at = user_info_end(world);
    if (at == std::string::npos) return world;
    const std::size_t colon = world.find(':', scheme_length());
    if (colon == std::string::npos || colon > at) return world;
    return world.substr(0, colon + 1) + HIDDEN_PASSWORD + world.substr(at);
}

RedisWorldAddress parse_redis_world(const std::string& world) {
    if (!is_redis_world(world)) invalid(world, "it does not start with redis://");
    RedisWorldAddress address;
    std::string rest = world.substr(scheme_length());

    const std::size_t at = user_info_end(world);
    if (at != std::string::npos) {
        const std::string user_info = world.substr(scheme_length(), at - scheme_length());
        rest = world.substr(at + 1);
        // Split before decoding, so an escaped "%3A" stays part of the user; splitting at the
        // first ':' lets the password hold more of them.
        const std::size_t colon = user_info.find(':');
        address.credentials.user = percent_decoded(world, user_info.substr(0, colon), "user");
        if (colon != std::string::npos)
            address.credentials.password = percent_decoded(world, user_info.substr(colon + 1), "password");
        // "redis://:PASSWORD@..." is the default user; "redis://@..." a slip.
        if (address.credentials.user.empty() && colon == std::string::npos)
            invalid(world, "no user before '@'");
    }

    // The user information is already gone from `rest`, so a '/' in the password cannot be taken
    // for the start of the name. Without a '/' the default name stays.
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
        // An IPv6 address without brackets is cut at its first ':' and then refused: "fe80::1"
        // leaves ":1" as its port.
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
        // Five digits at most keep the sum below 100000, so it cannot overflow. Leading zeros
        // count: "00080" is port 80, "000080" is refused.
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

#include <gk/server/SaveFileWorld.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gk/errors/Error.h>

namespace gk::server {

namespace {

constexpr const char* MEMBER = "world";

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string hex_of(const WorldKey& key) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : key) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

bool key_from_hex(const std::string& text, WorldKey& key) {
    if (text.size() != 2 * key.size()) return false;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

std::string member_text(const WorldSettings& world) {
    nlohmann::json value = {{"density", world.density},
                            {"generator", generator_name(world.generator)},
                            {"seed", world.seed},
                            {"variation", world.variation}};
    if (world.generator == GroundGenerator::keyed) value["key"] = hex_of(world.key);
    return std::string(",\"") + MEMBER + "\":" + value.dump();
}

}  // namespace

void append_world_to_save_file(const std::string& path, const WorldSettings& world) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw StoreError("cannot write save file " + quoted(path) + ": " + std::strerror(errno));
    // The member goes before the closing brace. The version precedes
    // "world" in byte order, so the members stay sorted as the writer
    // keeps them.
    const std::string tail = member_text(world) + "}";
    char last = 0;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    bool ok = end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last == '}';
    if (!ok) errno = EINVAL;
    ok = ok && ::pwrite(fd, tail.data(), tail.size(), end - 1) == ssize_t(tail.size()) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) throw StoreError("cannot write the world into save file " + quoted(path) + ": " + std::strerror(error));
}

std::optional<WorldSettings> read_save_file_world(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StoreError("cannot read save file " + quoted(path));
    // Only the top level's "world" is kept; the chunks are passed over
    // value by value, so a large file is never held whole.
    std::string top_key;
    const nlohmann::json::parser_callback_t keep_world = [&top_key](int depth, nlohmann::json::parse_event_t event,
                                                                     nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) top_key = parsed.get<std::string>();
        if (depth >= 2 && top_key != MEMBER &&
            (event == nlohmann::json::parse_event_t::value || event == nlohmann::json::parse_event_t::object_end ||
             event == nlohmann::json::parse_event_t::array_end))
            return false;
        return true;
    };
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(in, keep_world);
    } catch (const nlohmann::json::exception& e) {
        throw StoreError(quoted(path) + " is not a valid save file: " + e.what());
    }
    if (!document.is_object() || !document.contains(MEMBER)) return std::nullopt;
    const nlohmann::json& member = document[MEMBER];
    const std::string malformed = "save file " + quoted(path) + " has a malformed \"world\" member";
    WorldSettings world;
    try {
        if (!member.is_object()) throw StoreError(malformed + ": not an object");
        world.density = member.at("density").get<double>();
        world.variation = member.at("variation").get<double>();
        world.seed = member.at("seed").get<std::uint64_t>();
        const std::string generator = member.at("generator").get<std::string>();
        if (!generator_named(generator, world.generator))
            throw StoreError(malformed + ": generator '" + generator + "' is unknown to this server");
        if (world.generator == GroundGenerator::keyed && !key_from_hex(member.at("key").get<std::string>(), world.key))
            throw StoreError(malformed + ": its key is not 64 hexadecimal digits");
    } catch (const nlohmann::json::exception& e) {
        throw StoreError(malformed + ": " + e.what());
    }
    if (!(world.density >= 0 && world.density <= 1 && world.variation >= 0 && world.variation <= 1))
        throw StoreError(malformed + ": density and variation must be 0 to 1");
    return world;
}

}  // namespace gk::server

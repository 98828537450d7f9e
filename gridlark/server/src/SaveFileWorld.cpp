#include <gk/server/SaveFileWorld.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <fstream>
#include <limits>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gk/errors/Error.h>
#include <gk/world/PlayerNames.h>

namespace gk::server {

namespace {

constexpr const char* MEMBER = "world";
constexpr const char* PLAYERS = "players";
constexpr const char* TOKEN_HASH = "token_sha256";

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

bool is_token_hash(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

nlohmann::json players_value(const std::vector<PlayerRecord>& players) {
    nlohmann::json list = nlohmann::json::array();
    for (const PlayerRecord& p : players)
        list.push_back({{"flags", p.counts.flags},
                        {"mines", p.counts.mines},
                        {"name", p.name},
                        {"opens", p.counts.opens},
                        {"score", p.counts.score},
                        {TOKEN_HASH, p.key},
                        {"x", p.x},
                        {"y", p.y}});
    return list;
}

// A whole number member of a player, within [low, high]; nullopt when it is
// anything else (a fraction, a number out of range, text).
std::optional<std::int64_t> whole_number(const nlohmann::json& value, std::int64_t low, std::int64_t high) {
    // Integers of JSON include unsigned ones beyond what int64 holds.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(high)))
        return std::nullopt;
    const auto n = value.get<std::int64_t>();
    return n >= low && n <= high ? std::optional<std::int64_t>(n) : std::nullopt;
}

PlayerRecord player_of(const nlohmann::json& item, const std::string& which) {
    if (!item.is_object()) throw StoreError(which + " is not an object");
    const auto number = [&](const char* name, std::int64_t low, std::int64_t high) {
        if (!item.contains(name)) throw StoreError(which + " has no " + name);
        const std::optional<std::int64_t> n = whole_number(item[name], low, high);
        if (!n)
            throw StoreError(which + ": its " + name + " is not a whole number from " + std::to_string(low) + " to " +
                             std::to_string(high));
        return *n;
    };
    const auto text = [&](const char* name) {
        if (!item.contains(name) || !item[name].is_string()) throw StoreError(which + " has no " + name + " text");
        return item[name].get<std::string>();
    };
    constexpr std::int64_t COUNT = std::numeric_limits<std::int64_t>::max();
    PlayerRecord p;
    p.key = text(TOKEN_HASH);
    p.name = text("name");
    p.counts.score = number("score", -COUNT, COUNT);
    p.counts.opens = number("opens", 0, COUNT);
    p.counts.mines = number("mines", 0, COUNT);
    p.counts.flags = number("flags", -COUNT, COUNT);
    p.x = int(number("x", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    p.y = int(number("y", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    if (!is_token_hash(p.key))
        throw StoreError(which + ": its " + TOKEN_HASH + " is not 64 lowercase hexadecimal digits");
    // A player whose name never reached the store has none.
    if (!p.name.empty() && !name_problem(p.name).empty()) throw StoreError(which + ": " + name_problem(p.name));
    return p;
}

// The players of a "world" member, checked as the server checks a joining
// player, so that a file cannot bring in what a client could not.
std::vector<PlayerRecord> players_of(const nlohmann::json& list, const std::string& malformed) {
    if (!list.is_array()) throw StoreError(malformed + ": \"" + PLAYERS + "\" is not a list");
    std::vector<PlayerRecord> players;
    std::set<std::string> keys;
    for (const nlohmann::json& item : list) {
        const std::string which = malformed + ": player " + std::to_string(players.size() + 1);
        PlayerRecord p = player_of(item, which);
        if (!keys.insert(p.key).second) throw StoreError(which + " has the token of an earlier one");
        players.push_back(std::move(p));
    }
    return players;
}

std::string member_text(const WorldSettings& world, const std::vector<PlayerRecord>& players) {
    nlohmann::json value = {{"density", world.density},
                            {"generator", generator_name(world.generator)},
                            {PLAYERS, players_value(players)},
                            {"seed", world.seed},
                            {"variation", world.variation}};
    if (world.generator == GroundGenerator::keyed) value["key"] = hex_of(world.key);
    // Names are checked when players join; a name that is not UTF-8 all the
    // same does not stop the export.
    return std::string(",\"") + MEMBER + "\":" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void append_world_to_save_file(const std::string& path, const WorldSettings& settings,
                               const std::vector<PlayerRecord>& players) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw StoreError("cannot write save file " + quoted(path) + ": " + std::strerror(errno));
    // The member goes before the closing brace. The version precedes
    // "world" in byte order, so the members stay sorted as the writer
    // keeps them.
    const std::string tail = member_text(settings, players) + "}";
    char last = 0;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    bool ok = end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last == '}';
    if (!ok) errno = EINVAL;
    ok = ok && ::pwrite(fd, tail.data(), tail.size(), end - 1) == ssize_t(tail.size()) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) throw StoreError("cannot write the world into save file " + quoted(path) + ": " + std::strerror(error));
}

namespace {

// The bytes of a save file as a JSON parser that insists on UTF-8 can take
// them: chunk strings hold raw bytes 0x80 to 0xFF (squares numbered 8), which
// are not UTF-8. Each byte that does not start a well-formed UTF-8 sequence
// reads as '?'; well-formed text, names among it, passes unchanged. Only the
// chunks, which this reader passes over, are touched.
class Utf8Repair {
public:
    explicit Utf8Repair(std::istream& in) : in_(in) {}

    // The next byte, or EOF.
    int next() {
        if (!ready_.empty()) return take(ready_);
        const int lead = raw();
        if (lead == EOF || lead < 0x80) return lead;
        int count = 0, low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) count = 1;
        else if (lead == 0xE0) count = 2, low = 0xA0;
        else if (lead >= 0xE1 && lead <= 0xEC) count = 2;
        else if (lead == 0xED) count = 2, high = 0x9F;
        else if (lead >= 0xEE && lead <= 0xEF) count = 2;
        else if (lead == 0xF0) count = 3, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) count = 3;
        else if (lead == 0xF4) count = 3, high = 0x8F;
        else return '?';
        std::deque<int> sequence;
        for (int i = 0; i < count; ++i) {
            const int c = raw();
            if (c != EOF) sequence.push_back(c);
            const bool fits = c != EOF && (i == 0 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF));
            if (!fits) {
                // No sequence: the lead reads as '?', and what followed it
                // is looked at again on its own.
                unread_.insert(unread_.begin(), sequence.begin(), sequence.end());
                return '?';
            }
        }
        ready_ = std::move(sequence);
        return lead;
    }

private:
    static int take(std::deque<int>& from) {
        const int c = from.front();
        from.pop_front();
        return c;
    }
    int raw() { return unread_.empty() ? in_.get() : take(unread_); }

    std::istream& in_;
    // Read ahead and to be looked at again; checked and to be given out.
    std::deque<int> unread_;
    std::deque<int> ready_;
};

// Lets the JSON parser read through a Utf8Repair.
class RepairedBytes {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    RepairedBytes() = default;
    explicit RepairedBytes(Utf8Repair& source) : source_(&source) { advance(); }

    reference operator*() const { return current_; }
    RepairedBytes& operator++() {
        advance();
        return *this;
    }
    bool operator==(const RepairedBytes& other) const { return at_end() == other.at_end(); }
    bool operator!=(const RepairedBytes& other) const { return !(*this == other); }

private:
    bool at_end() const { return source_ == nullptr; }
    void advance() {
        const int c = source_->next();
        if (c == EOF)
            source_ = nullptr;
        else
            current_ = static_cast<char>(c);
    }

    Utf8Repair* source_ = nullptr;
    char current_ = 0;
};

}  // namespace

std::optional<CarriedWorld> read_save_file_world(const std::string& path) {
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
        Utf8Repair repaired(in);
        document = nlohmann::json::parse(RepairedBytes(repaired), RepairedBytes(), keep_world);
    } catch (const nlohmann::json::exception& e) {
        throw StoreError(quoted(path) + " is not a valid save file: " + e.what());
    }
    if (!document.is_object() || !document.contains(MEMBER)) return std::nullopt;
    const nlohmann::json& member = document[MEMBER];
    const std::string malformed = "save file " + quoted(path) + " has a malformed \"world\" member";
    CarriedWorld carried;
    WorldSettings& world = carried.settings;
    try {
        if (!member.is_object()) throw StoreError(malformed + ": not an object");
        if (member.contains(PLAYERS)) carried.players = players_of(member[PLAYERS], malformed);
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
    return carried;
}

}  // namespace gk::server

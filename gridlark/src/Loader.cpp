#include <gk/SaveLoad.h>

#include <cmath>
#include <fstream>
#include <istream>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>
#include <nlohmann/json.hpp>

#include <gk/ByteString.h>

namespace gk {

namespace {

using nlohmann::json;

// "version" as an int, a fractional number truncated towards zero. A number
// beyond int cannot be the version; it comes back clamped so that it is
// refused and logged like any other wrong version.
int read_version(const json& root) {
    const json& version = root.at("version");
    if (!version.is_number())
        throw json::type_error::create(302, "type must be number, but is " + std::string(version.type_name()),
                                       &version);
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    if (version.is_number_unsigned()) {
        const auto value = version.get<json::number_unsigned_t>();
        return value > static_cast<json::number_unsigned_t>(highest) ? highest : static_cast<int>(value);
    }
    if (version.is_number_integer()) {
        const auto value = version.get<json::number_integer_t>();
        if (value < lowest) return lowest;
        if (value > highest) return highest;
        return static_cast<int>(value);
    }
    const double value = std::trunc(version.get<double>());
    if (value < lowest) return lowest;
    if (value > highest) return highest;
    return static_cast<int>(value);
}

}  // namespace

boost::optional<Game> Loader::loadGame(const std::string& filename) {
    std::ifstream file(filename, std::ios::binary);
    if (!file.is_open()) {
        BOOST_LOG_TRIVIAL(error) << "[Loader] Unable to open savegame, does '" << filename << "' exist?";
        return boost::none;
    }

    // Raw bytes 0x80 to 0xFF are no UTF-8; widen them for the parser and
    // narrow the chunk strings again in json_to_chunks.
    bytestring::WideningBuf widened(*file.rdbuf());
    std::istream text(&widened);
    const json root = json::parse(text);

    const int version = read_version(root);
    if (version != GK_FORMAT_VERSION) {
        BOOST_LOG_TRIVIAL(error) << "[Loader] Save game uses GK_FORMAT_VERSION " << version
                                 << ", instead of required " << GK_FORMAT_VERSION;
        return boost::none;
    }

    ChunkList chunks;
    const auto chunk_map = root.find("chunks");
    if (chunk_map != root.end() && !chunk_map->is_null()) chunks = json_to_chunks(*chunk_map);

    Board board;
    board.replace_chunks(std::move(chunks));
    BOOST_LOG_TRIVIAL(info) << "[Loader] Successfully loaded savegame '" << filename << "'!";
    return Game(std::move(board));
}

ChunkList Loader::json_to_chunks(const json& chunk_map) {
    const auto& members = chunk_map.get_ref<const json::object_t&>();
    std::vector<std::pair<Coordinates, Chunk>> read;
    read.reserve(members.size());
    for (const auto& [wide_key, value] : members) {
        const std::string key = bytestring::narrow(wide_key);
        const std::size_t split_point = key.find(':');
        if (split_point == std::string::npos)
            throw std::invalid_argument("chunk key '" + key + "' has no ':' between x and y");
        const int x = std::stoi(key.substr(0, split_point));
        const int y = std::stoi(key.substr(split_point + 1));

        const std::string bytes = bytestring::narrow(value.get_ref<const std::string&>());
        if (bytes.size() < Chunk::BYTE_SIZE)
            throw std::runtime_error("chunk '" + key + "' holds " + std::to_string(bytes.size()) + " bytes, " +
                                     std::to_string(Chunk::BYTE_SIZE) + " needed");
        read.emplace_back(Coordinates(x, y), Chunk());
        read.back().second.deserialize(bytes.data());
    }

    // Every insert walks the whole bucket of its hash, and the list's hash
    // gives a large board long buckets. Inserting equal hashes side by side
    // keeps each walk in recently allocated memory, which makes this several
    // times faster. The sort is stable, so a later key still replaces an
    // earlier one that names the same chunk.
    const std::hash<Coordinates> hash;
    std::vector<std::size_t> order(read.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return hash(read[a].first) < hash(read[b].first); });

    ChunkList chunks;
    chunks.reserve(read.size());
    for (std::size_t i : order) chunks.insert_or_assign(read[i].first, read[i].second);
    return chunks;
}

}  // namespace gk

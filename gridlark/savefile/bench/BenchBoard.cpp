/*
 * Builds boards for measuring and moves them between memory and save files by way of the JSON
 * library or write_board. Chunk bytes are widened before they enter a JSON document and narrowed
 * again on the way out, so both directions must stay paired. The two writers report failure
 * through their result, while blank_first_copy throws and load_through_document does either,
 * depending on the fault.
 */
#include "BenchBoard.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

#include <boost/log/core.hpp>

#include <gk/savefile/ByteString.h>
#include <gk/FieldSeeder.h>
#include <gk/savefile/SaveFileWriter.h>
#include <gk/SaveLoad.h>

namespace {

// The mines must already be placed. Neighbours outside the chunk are not counted, so a corner
// square sums at most three.
void play_over(gk::Chunk& chunk, std::mt19937& engine) {
    std::uniform_int_distribution<int> percent(0, 99);
    for (int y = 0; y < gk::CHUNK_SIZE; ++y) {
        for (int x = 0; x < gk::CHUNK_SIZE; ++x) {
            gk::Square& square = chunk.get(x, y);
            int mines = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if ((dx || dy) && nx >= 0 && ny >= 0 && nx < gk::CHUNK_SIZE && ny < gk::CHUNK_SIZE)
                        mines += chunk.get(nx, ny).is_mine;
                }
            square.number = static_cast<uint8_t>(mines);
            if (square.is_mine) {
                if (percent(engine) < 10) square.state = gk::FLAGGED;
            } else if (percent(engine) < 33) {
                square.state = gk::OPENED;
            }
        }
    }
}

}  // namespace

gk::Game make_bench_game(int chunks) {
    const gk::FieldSeeder seeder(0.15, 0.0);
    // The fixed seed repeats the draws for opening and flagging; the seeder is not handed this
    // engine.
    std::mt19937 engine(12345);
    // For 1000 chunks the root 31.6 rounds up to 32, so x and y start at -16: 31 full rows, then 8
    // chunks at y = 15.
    const int side = static_cast<int>(std::ceil(std::sqrt(chunks)));
    gk::Board board;
    int made = 0;
    for (int y = -side / 2; made < chunks; ++y) {
        for (int x = -side / 2; x < side - side / 2 && made < chunks; ++x, ++made) {
            gk::Chunk chunk = seeder.generate();
            play_over(chunk, engine);
            board.add_chunk({x, y}, chunk);
        }
    }
    return gk::Game(std::move(board));
}

void silence_log() { boost::log::core::get()->set_logging_enabled(false); }

// Returns -1 when stat fails, for example on a missing file.
long long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string blank_first_copy(const std::string& path) {
    const std::string copy = path + ".blank-first";
    std::ifstream in(path, std::ios::binary);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    // JSON allows leading whitespace, so the content is unchanged. Inserting an empty or unopened
    // source sets failbit on out, which also ends in the throw below.
    out << ' ' << in.rdbuf();
    if (!out.flush()) throw std::runtime_error("cannot write " + copy);
    return copy;
}

nlohmann::json library_document(const gk::Board& board) {
    nlohmann::json root;
    root["version"] = gk::GK_FORMAT_VERSION;
    board.for_each_chunk([&root](const gk::Coordinates& c, const gk::Chunk& chunk) {
        const std::unique_ptr<char[]> bytes(chunk.serialize());
        // The explicit length keeps zero bytes in the view. "chunks" first appears here, so an
        // empty board yields a document without it.
        root["chunks"][gk::save_file::chunk_key(c)] =
            gk::bytestring::widen(std::string_view(bytes.get(), gk::Chunk::BYTE_SIZE));
    });
    return root;
}

bool dump_library_document(const nlohmann::json& document, const std::string& path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    gk::bytestring::NarrowingBuf narrowed([&file](const char* data, std::size_t size) {
        file.write(data, static_cast<std::streamsize>(size));
        return static_cast<bool>(file);
    });
    std::ostream out(&narrowed);
    out << document;
    // Flush before closing, because what narrowed still holds reaches the file through the
    // callback.
    out.flush();
    file.close();
    return out && file;
}

bool write_with_our_writer(const gk::Board& board, const std::string& path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const bool written = gk::save_file::write_board(board, [&file](const char* data, std::size_t size) {
        file.write(data, static_cast<std::streamsize>(size));
        return static_cast<bool>(file);
    });
    // Closing writes out the stream's buffer and can itself fail, so file is tested afterwards.
    file.close();
    return written && file;
}

// Gives none for an unopened file or another version; malformed JSON, a missing version or a bad
// chunk throws.
boost::optional<gk::Game> load_through_document(const std::string& path) {
    using nlohmann::json;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return boost::none;
    gk::bytestring::WideningBuf widened(*file.rdbuf());
    std::istream text(&widened);
    const json root = json::parse(text);
    if (root.at("version").get<int>() != gk::GK_FORMAT_VERSION) return boost::none;

    // As the loader did it: the chunks read in key order, then inserted into
    // the chunk list with equal hashes side by side, then into the board.
    gk::ChunkList chunks;
    const auto chunk_map = root.find("chunks");
    if (chunk_map != root.end() && !chunk_map->is_null()) {
        const auto& members = chunk_map->get_ref<const json::object_t&>();
        std::vector<std::pair<gk::Coordinates, gk::Chunk>> read;
        read.reserve(members.size());
        for (const auto& [wide_key, value] : members) {
            const std::string key = gk::bytestring::narrow(wide_key);
            // "-3:12" splits at index 2 into x = -3 and y = 12.
            const std::size_t split_point = key.find(':');
            if (split_point == std::string::npos) throw std::invalid_argument("no colon");
            const int x = std::stoi(key.substr(0, split_point));
            const int y = std::stoi(key.substr(split_point + 1));
            const std::string bytes = gk::bytestring::narrow(value.get_ref<const std::string&>());
            // deserialize gets a pointer without a length, so short data must be stopped here.
            if (bytes.size() < gk::Chunk::BYTE_SIZE) throw std::runtime_error("short chunk");
            read.emplace_back(gk::Coordinates(x, y), gk::Chunk());
            read.back().second.deserialize(bytes.data());
        }
        const std::hash<gk::Coordinates> hash;
        std::vector<std::size_t> order(read.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Sorts indices rather than whole chunks; hashes 7, 3, 7 give the order 1, 0, 2.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return hash(read[a].first) < hash(read[b].first); });
        chunks.reserve(read.size());
        // Keys "01:0" and "1:0" name the same coordinates; the stable sort keeps their key order,
        // so the later one, "1:0", wins.
        for (std::size_t i : order) chunks.insert_or_assign(read[i].first, read[i].second);
    }
    gk::Board board;
    board.replace_chunks(std::move(chunks));
    return gk::Game(std::move(board));
}

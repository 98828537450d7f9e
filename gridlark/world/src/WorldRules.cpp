/*
 * Applies the game's rules to chunks that the caller holds: finding neighbours, counting numbers,
 * choosing what to store, playing actions and refusing new ground when full. Neighbours come
 * through a callback, so nothing here depends on how chunks are kept.
 */
#include <gk/world/WorldRules.h>

#include <array>

#include <boost/log/trivial.hpp>

#include <gk/Utils.h>
#include <gk/rules/Numbering.h>

namespace gk::server {

namespace {

constexpr auto FULL_LOG_INTERVAL = std::chrono::minutes(1);

}  // namespace

std::vector<Coordinates> chunks_around(const Coordinates& c, int radius) {
    std::vector<Coordinates> chunks{c};
    for (long long dy = -radius; dy <= radius; ++dy)
        for (long long dx = -radius; dx <= radius; ++dx) {
            if (!dx && !dy) continue;
            // Summed as long long, since an int could overflow before the range check. At a corner
            // of the board, radius 1 leaves 4 chunks.
            const long long x = c.x() + dx, y = c.y() + dy;
            if (x < utils::MIN_CHUNK_COORDINATE || x > utils::MAX_CHUNK_COORDINATE ||
                y < utils::MIN_CHUNK_COORDINATE || y > utils::MAX_CHUNK_COORDINATE)
                continue;
            chunks.emplace_back(int(x), int(y));
        }
    return chunks;
}

Chunk numbered(Chunk own, const Coordinates& c, const MinesOf& mines_of) {
    ChunkNeighbourhood around;
    // Each neighbour has its own slot, because `around` keeps pointers to them until
    // number_chunk() has run.
    std::array<Chunk, 9> scratch;
    std::size_t used = 0;
    for (const Coordinates& n : chunks_around(c, 1))
        if (!(n == c)) around.at(n.x() - c.x(), n.y() - c.y()) = &mines_of(n, scratch[used++]);
    number_chunk(own, around);
    return own;
}

bool worth_storing(const Chunk& chunk, const Chunk& seeded) {
    for (int y = 0; y < CHUNK_SIZE; ++y)
        for (int x = 0; x < CHUNK_SIZE; ++x) {
            const Square& square = chunk.get(x, y);
            // Numbers are not compared: they are counted from the mines and can be counted again.
            if (square.state != CLOSED || square.is_mine != seeded.get(x, y).is_mine) return true;
        }
    return false;
}

void play(Game& game, const Action& action) {
    switch (action.kind) {
        case Action::Kind::open: game.open_square_handler(action.x, action.y, false); break;
        case Action::Kind::flag: game.flag_square_handler(action.x, action.y); break;
        case Action::Kind::clear_at: game.clear_at(action.x, action.y); break;
    }
}

bool ChunkLimit::refuses_new_chunk(std::uint64_t stored) {
    // Holding exactly the limit already refuses, so a limit of 0 refuses every new chunk.
    if (stored < max_chunks_) return false;
    const auto now = std::chrono::steady_clock::now();
    // The clock's zero time means nothing has been logged yet, so the first refusal is logged at
    // once.
    if (last_log_ == std::chrono::steady_clock::time_point{} || now - last_log_ >= FULL_LOG_INTERVAL) {
        last_log_ = now;
        BOOST_LOG_TRIVIAL(warning) << "The world is full (" << stored << " changed chunks, the limit is "
                                   << max_chunks_ << "): actions on new ground are dropped";
    }
    return true;
}

}  // namespace gk::server

#ifndef GK_UTILS_H
#define GK_UTILS_H

#include <climits>
#include <cstddef>
#include <cstdint>

#include <gk/Typedefs.h>

namespace gk::utils {

// Floor division by 16 in each axis: the chunk that holds global square c.
// An arithmetic shift is exact for every int, including the extremes.
constexpr Coordinates to_chunk_coordinates(const Coordinates& c) {
    return Coordinates(c.x() >> 4, c.y() >> 4);
}

// Position of global square c inside its chunk, 0 to 15 in each axis.
constexpr Coordinates to_local_coordinates(const Coordinates& c) {
    return Coordinates(c.x() & 15, c.y() & 15);
}

// Global position of the square at local position l of chunk c.
constexpr Coordinates to_global_coordinates(const Coordinates& chunk, const Coordinates& local) {
    return Coordinates(chunk.x() * CHUNK_SIZE + local.x(), chunk.y() * CHUNK_SIZE + local.y());
}

// Chunk coordinates whose squares all have int coordinates.
constexpr int MIN_CHUNK_COORDINATE = INT_MIN / CHUNK_SIZE;
constexpr int MAX_CHUNK_COORDINATE = INT_MAX / CHUNK_SIZE;

// True when every square of chunk c has int coordinates: the chunks that
// exist on the board.
constexpr bool chunk_on_board(const Coordinates& c) {
    return c.x() >= MIN_CHUNK_COORDINATE && c.x() <= MAX_CHUNK_COORDINATE && c.y() >= MIN_CHUNK_COORDINATE &&
           c.y() <= MAX_CHUNK_COORDINATE;
}

// A hash for Coordinates that spreads nearby keys over all buckets. The
// standard hash of Coordinates (x ^ y) sends every chunk of a diagonal to one
// bucket, so large indexes keyed by chunk position use this one instead.
struct SpreadCoordinatesHash {
    std::size_t operator()(const Coordinates& c) const noexcept {
        std::uint64_t h = (std::uint64_t(std::uint32_t(c.x())) << 32) | std::uint32_t(c.y());
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebULL;
        h ^= h >> 31;
        return static_cast<std::size_t>(h);
    }
};

}  // namespace gk::utils

#endif

#ifndef GK_UTILS_H
#define GK_UTILS_H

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

}  // namespace gk::utils

#endif

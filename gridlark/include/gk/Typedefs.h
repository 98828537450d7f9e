#ifndef GK_TYPEDEFS_H
#define GK_TYPEDEFS_H

#include <vekto/point.hpp>

namespace gk {

// One type for global square, chunk and local (0..15) positions.
using Coordinates = vekto::point<int, 2>;

// Squares along each side of a chunk.
constexpr int CHUNK_SIZE = 16;

}  // namespace gk

#endif

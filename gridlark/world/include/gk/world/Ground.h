#ifndef GK_WORLD_GROUND_H
#define GK_WORLD_GROUND_H

#include <gk/Chunk.h>
#include <gk/FieldSeeder.h>
#include <gk/Typedefs.h>
#include <gk/world/World.h>

namespace gk::server {

// The mines of untouched ground, drawn by the world's own generator: the
// same chunk for the same settings and coordinates on every machine and
// every build. Squares come closed and unnumbered. Cheap to copy; safe to
// use from several threads.
class Ground {
public:
    explicit Ground(const WorldSettings& settings);

    Chunk mines(const Coordinates& c) const;

private:
    WorldSettings settings_;
    FieldSeeder seeder_;
};

// The keyed generator. Chunk c's draws are the ChaCha20 key stream of the
// world key with the nonce x << 32 | (y & 0xffffffff) (8 bytes, little
// endian), read as 32-bit little-endian words:
//   - the first word u gives the mine count, floor((mean - variation +
//     2 variation u / 2^32) * 256) clamped to 0..256, computed in 32.32
//     fixed point;
//   - then the mines are the first places of a Fisher-Yates shuffle of the
//     256 squares (square = 16 y + x), each pick of i..255 drawn without
//     bias by Lemire's multiply-and-reject.
// Without the key the stream cannot be told from random, so no number of
// opened chunks tells where the mines of another one lie.
Chunk keyed_mines(const WorldKey& key, double density, double variation, const Coordinates& c);

}  // namespace gk::server

#endif

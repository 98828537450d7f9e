#ifndef GK_WORLD_WORLDRULES_H
#define GK_WORLD_WORLDRULES_H

// The game's rules as every world applies them, whatever keeps its chunks:
// numbering a chunk from its neighbours, which chunks are worth storing,
// playing an action, and the limit on stored chunks. The worlds keep only
// storage and transactions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <gk/Chunk.h>
#include <gk/Game.h>
#include <gk/Typedefs.h>
#include <gk/world/World.h>

namespace gk::server {

// The chunks on the board within `radius` of c (Chebyshev distance), c
// first.
std::vector<Coordinates> chunks_around(const Coordinates& c, int radius);

// Where the mines of neighbour n are: a chunk held elsewhere, or one
// written into `scratch` (which the caller keeps until numbered() returns).
using MinesOf = std::function<const Chunk&(const Coordinates& n, Chunk& scratch)>;

// Chunk c as the game plays it: `own` (its squares as stored or seeded)
// with every number counted from its mines and those of the chunks around
// it on the board.
Chunk numbered(Chunk own, const Coordinates& c, const MinesOf& mines_of);

// Whether a chunk that is not stored yet must be: anything opened or
// flagged, or mines other than those of `seeded` (what the seed makes of
// it). Untouched ground is never stored.
bool worth_storing(const Chunk& chunk, const Chunk& seeded);

// Plays `action` on `game` under the rules. Throws what Game throws; the
// game has undone the action then.
void play(Game& game, const Action& action);

// The limit on stored chunks: a world holding `max_chunks` changed chunks
// takes no action on new ground, and says so in the log at most once a
// minute.
class ChunkLimit {
public:
    explicit ChunkLimit(std::uint64_t max_chunks) : max_chunks_(max_chunks) {}

    // True, logged, when an action on a chunk that is not stored must be
    // dropped because `stored` chunks are held already.
    bool refuses_new_chunk(std::uint64_t stored);

private:
    std::uint64_t max_chunks_;
    std::chrono::steady_clock::time_point last_log_{};
};

}  // namespace gk::server

#endif

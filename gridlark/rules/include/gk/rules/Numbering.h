#ifndef GK_RULES_NUMBERING_H
#define GK_RULES_NUMBERING_H

#include <array>

#include <gk/Chunk.h>

namespace gk {

// The chunks around one chunk: at(dx, dy) is the chunk at offset (dx, dy),
// each -1 to 1; (0, 0) is the chunk itself. A null neighbour holds no mines.
struct ChunkNeighbourhood {
    std::array<const Chunk*, 9> chunks{};

    const Chunk*& at(int dx, int dy) { return chunks[static_cast<std::size_t>(3 * (dy + 1) + dx + 1)]; }
    const Chunk* at(int dx, int dy) const { return chunks[static_cast<std::size_t>(3 * (dy + 1) + dx + 1)]; }
};

// Sets the number of every square of `chunk` to the count of mines among its
// eight neighbours, reading the mines of `chunk` itself and, across its
// edges, those of the neighbours in `around` (whose centre is ignored).
void number_chunk(Chunk& chunk, const ChunkNeighbourhood& around);

}  // namespace gk

#endif

#include <gk/rules/Numbering.h>

#include <cstdint>

namespace gk {

void number_chunk(Chunk& chunk, const ChunkNeighbourhood& around) {
    // Mines of the chunk and of the ring of squares around it, as an 18x18
    // grid whose (1, 1) is local (0, 0).
    constexpr int SIDE = CHUNK_SIZE + 2;
    bool mines[SIDE][SIDE] = {};
    for (int ny = -1; ny <= 1; ++ny) {
        for (int nx = -1; nx <= 1; ++nx) {
            const Chunk* source = (nx == 0 && ny == 0) ? &chunk : around.at(nx, ny);
            if (!source) continue;
            // Only the neighbour's row or column (or corner) next to the chunk.
            const int first_x = nx < 0 ? CHUNK_SIZE - 1 : 0, last_x = nx > 0 ? 0 : CHUNK_SIZE - 1;
            const int first_y = ny < 0 ? CHUNK_SIZE - 1 : 0, last_y = ny > 0 ? 0 : CHUNK_SIZE - 1;
            for (int ly = first_y; ly <= last_y; ++ly)
                for (int lx = first_x; lx <= last_x; ++lx)
                    mines[1 + ny * CHUNK_SIZE + ly][1 + nx * CHUNK_SIZE + lx] = source->get(lx, ly).is_mine;
        }
    }
    for (int ly = 0; ly < CHUNK_SIZE; ++ly) {
        for (int lx = 0; lx < CHUNK_SIZE; ++lx) {
            int count = 0;
            for (int dy = 0; dy < 3; ++dy)
                for (int dx = 0; dx < 3; ++dx)
                    if ((dx != 1 || dy != 1) && mines[ly + dy][lx + dx]) ++count;
            chunk.get(lx, ly).number = static_cast<std::uint8_t>(count);
        }
    }
}

}  // namespace gk

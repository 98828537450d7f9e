#include <gk/rules/Numbering.h>

#include <cstdint>
#include <cstring>

namespace gk {

void number_chunk(Chunk& chunk, const ChunkNeighbourhood& around) {
    // Mines of the chunk and of the ring of squares around it, as an 18x18
    // grid of 0/1 whose (1, 1) is local (0, 0).
    constexpr int SIDE = CHUNK_SIZE + 2;
    std::uint8_t mines[SIDE][SIDE] = {};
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
    // Each count is the 3x3 sum around a square less the square itself; the
    // sums of three across are made once per row and shared by three rows.
    std::uint8_t across[SIDE][CHUNK_SIZE];
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < CHUNK_SIZE; ++x)
            across[y][x] = static_cast<std::uint8_t>(mines[y][x] + mines[y][x + 1] + mines[y][x + 2]);
    for (int ly = 0; ly < CHUNK_SIZE; ++ly)
        for (int lx = 0; lx < CHUNK_SIZE; ++lx)
            chunk.get(lx, ly).number = static_cast<std::uint8_t>(across[ly][lx] + across[ly + 1][lx] +
                                                                 across[ly + 2][lx] - mines[ly + 1][lx + 1]);
}

}  // namespace gk

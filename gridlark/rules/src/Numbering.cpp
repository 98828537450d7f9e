#include <gk/rules/Numbering.h>

#include <cstdint>
#include <cstring>

namespace gk {

void number_chunk(Chunk& chunk, const ChunkNeighbourhood& around) {
    // The chunk's squares as their bytes (a square's memory is its byte
    // form, as Chunk::serialize has it): whole rows at a time, in vector
    // steps.
    std::uint8_t squares[CHUNK_SIZE][CHUNK_SIZE];
    std::memcpy(squares, chunk.chunk.data(), Chunk::BYTE_SIZE);
    // Mines of the chunk and of the ring of squares around it, as an 18x18
    // grid of 0/1 whose (1, 1) is local (0, 0).
    constexpr int SIDE = CHUNK_SIZE + 2;
    std::uint8_t mines[SIDE][SIDE] = {};
    for (int ly = 0; ly < CHUNK_SIZE; ++ly)
        for (int lx = 0; lx < CHUNK_SIZE; ++lx) mines[ly + 1][lx + 1] = (squares[ly][lx] & SQUARE_MINE_MASK) != 0;
    for (int ny = -1; ny <= 1; ++ny) {
        for (int nx = -1; nx <= 1; ++nx) {
            const Chunk* source = around.at(nx, ny);
            if ((nx == 0 && ny == 0) || !source) continue;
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
    constexpr std::uint8_t KEPT = (1u << SQUARE_NUMBER_SHIFT) - 1;  // state and mine
    for (int ly = 0; ly < CHUNK_SIZE; ++ly)
        for (int lx = 0; lx < CHUNK_SIZE; ++lx) {
            const int count = across[ly][lx] + across[ly + 1][lx] + across[ly + 2][lx] - mines[ly + 1][lx + 1];
            squares[ly][lx] = static_cast<std::uint8_t>((squares[ly][lx] & KEPT) | count << SQUARE_NUMBER_SHIFT);
        }
    std::memcpy(chunk.chunk.data(), squares, Chunk::BYTE_SIZE);
}

}  // namespace gk

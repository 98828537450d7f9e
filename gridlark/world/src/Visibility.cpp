/*
 * Turns stored squares into the bytes a player may see, so that closed and flagged squares give
 * away neither mine nor number.
 */
#include <gk/world/Visibility.h>

#include <gk/Square.h>

namespace gk::server {

unsigned char visible_square_byte(unsigned char square) {
    const unsigned state = square & SQUARE_STATE_MASK;
    // An opened square keeps its mine bit and number.
    if (state == OPENED) return square;
    if (state == FLAGGED) return FLAGGED;
    // Closed, and any state byte the rules never write: show it closed.
    return CLOSED;
}

const std::string& closed_chunk_bytes() {
    static const std::string bytes(Chunk::BYTE_SIZE, static_cast<char>(CLOSED));
    return bytes;
}

std::string visible_chunk_bytes(const Chunk& chunk) {
    // Row by row: square (7, 9) is byte 16 * 9 + 7 = 151.
    std::string bytes(Chunk::BYTE_SIZE, '\0');
    for (int y = 0; y < CHUNK_SIZE; ++y)
        for (int x = 0; x < CHUNK_SIZE; ++x)
            bytes[static_cast<std::size_t>(CHUNK_SIZE * y + x)] =
                static_cast<char>(visible_square_byte(to_byte(chunk.get(x, y))));
    return bytes;
}

}  // namespace gk::server

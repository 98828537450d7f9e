#include <gk/world/Visibility.h>

#include <cstring>

#include <gk/Square.h>

namespace gk::server {

unsigned char visible_square_byte(unsigned char square) {
    const unsigned state = square & SQUARE_STATE_MASK;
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
    // The squares as their bytes (a square's memory is its byte form, as
    // Chunk::serialize has it), masked in one pass the compiler vectorises.
    std::string bytes(Chunk::BYTE_SIZE, '\0');
    std::memcpy(bytes.data(), chunk.chunk.data(), Chunk::BYTE_SIZE);
    for (char& byte : bytes) byte = static_cast<char>(visible_square_byte(static_cast<unsigned char>(byte)));
    return bytes;
}

}  // namespace gk::server

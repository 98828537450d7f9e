#include <gk/world/Visibility.h>

#include <cstring>

#include <gk/Square.h>

namespace gk::server {

const std::string& closed_chunk_bytes() {
    static const std::string bytes(Chunk::BYTE_SIZE, static_cast<char>(CLOSED));
    return bytes;
}

std::string visible_chunk_bytes(const Chunk& chunk) {
    // The squares as their bytes (a square's memory is its byte form, as
    // Chunk::serialize has it), masked in a loop of vector steps.
    unsigned char squares[Chunk::BYTE_SIZE];
    std::memcpy(squares, chunk.chunk.data(), Chunk::BYTE_SIZE);
    for (unsigned char& square : squares) square = visible_square_byte(square);
    return std::string(reinterpret_cast<const char*>(squares), Chunk::BYTE_SIZE);
}

}  // namespace gk::server

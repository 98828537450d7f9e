/*
 * Copies a chunk's squares to and from a flat block of bytes, compares chunks bytewise and runs a
 * function over their squares.
 */
#include <gk/Chunk.h>

#include <cstring>

namespace gk {

// Constant-initialised: zero squares, no run-time initialiser.
const Chunk Chunk::CHUNK_EMPTY{};

static_assert(sizeof(Chunk::chunk) == Chunk::BYTE_SIZE, "squares are stored as one 256-byte block");

char* Chunk::serialize() const {
    // The caller owns this array and must release it with delete[].
    char* data = new char[BYTE_SIZE];
    std::memcpy(data, chunk.data(), BYTE_SIZE);
    return data;
}

void Chunk::deserialize(const char* data) {
    std::memcpy(chunk.data(), data, BYTE_SIZE);
}

void Chunk::transform(const SquareFn& fn) {
    if (!fn) throw std::bad_function_call();
    for (auto& row : chunk) {
        // Each row gets a fresh copy of fn, so state held by value restarts with the row.
        SquareFn row_fn = fn;
        for (Square& square : row) row_fn(square);
    }
}

Chunk Chunk::transform_copy(const SquareFn& fn) const {
    Chunk copy(*this);
    copy.transform(fn);
    return copy;
}

bool operator==(const Chunk& lhs, const Chunk& rhs) {
    return std::memcmp(lhs.chunk.data(), rhs.chunk.data(), Chunk::BYTE_SIZE) == 0;
}

}  // namespace gk

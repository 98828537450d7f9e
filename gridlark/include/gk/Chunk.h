#ifndef GK_CHUNK_H
#define GK_CHUNK_H

#include <array>
#include <functional>

#include <gk/Square.h>
#include <gk/SquareSource.h>
#include <gk/Typedefs.h>

namespace gk {

// 16 by 16 squares. The square at local (x, y) is chunk[y][x]; its byte form
// is the 256 square bytes in that same order (byte 16*y + x).
class Chunk : public SquareSource {
public:
    using SquareFn = std::function<void(Square&)>;
    static constexpr std::size_t BYTE_SIZE = CHUNK_SIZE * CHUNK_SIZE;

    std::array<std::array<Square, CHUNK_SIZE>, CHUNK_SIZE> chunk{};

    // All 256 squares zero (closed, no mine, number 0).
    static const Chunk CHUNK_EMPTY;

    constexpr Chunk() = default;
    Chunk(const Chunk&) = default;
    Chunk& operator=(const Chunk&) = default;
    ~Chunk() override = default;

    Square& get(const Coordinates& coordinates) override { return chunk[coordinates.y()][coordinates.x()]; }
    Square& get(int x, int y) override { return chunk[y][x]; }
    const Square& get(const Coordinates& coordinates) const { return chunk[coordinates.y()][coordinates.x()]; }
    const Square& get(int x, int y) const { return chunk[y][x]; }

    // A new 256-byte array holding the byte form; the caller delete[]s it.
    char* serialize() const;
    // Overwrites every square from the first 256 bytes at data.
    void deserialize(const char* data);

    // Applies fn to every square in byte-form order. Each row gets a fresh
    // copy of fn, so state held inside the callable restarts per row.
    // Throws std::bad_function_call for an empty fn before changing anything.
    void transform(const SquareFn& fn);
    Chunk transform_copy(const SquareFn& fn) const;
};

// Byte-for-byte equality of two chunks.
bool operator==(const Chunk& lhs, const Chunk& rhs);
inline bool operator!=(const Chunk& lhs, const Chunk& rhs) { return !(lhs == rhs); }

}  // namespace gk

#endif

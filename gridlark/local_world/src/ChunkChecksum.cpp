#include <gk/local_world/ChunkChecksum.h>

#include <algorithm>
#include <cstring>

#include <sqlite3.h>

#include <gk/Chunk.h>
#include <gk/local_world/ChunkKeySet.h>

namespace gk::server {

namespace {

// The SplitMix64 finaliser: a bijection of 64-bit words.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::string where(const Coordinates& c) { return "chunk " + std::to_string(c.x()) + ":" + std::to_string(c.y()); }

}  // namespace

std::uint64_t chunk_checksum(std::uint64_t key, const char* squares) {
    std::uint64_t sum = 0;
    chunk_checksums(1, &key, &squares, &sum);
    return sum;
}

void chunk_checksums(std::size_t count, const std::uint64_t* keys, const char* const* squares, std::uint64_t* out) {
    constexpr std::size_t SIDE_BY_SIDE = 16;
    for (std::size_t first = 0; first < count; first += SIDE_BY_SIDE) {
        const std::size_t n = std::min(SIDE_BY_SIDE, count - first);
        std::uint64_t h[SIDE_BY_SIDE];
        for (std::size_t i = 0; i < n; ++i) h[i] = mix(keys[first + i] ^ 0x6772696440726b31ULL);
        for (std::size_t at = 0; at < Chunk::BYTE_SIZE; at += 8)
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t word;
                std::memcpy(&word, squares[first + i] + at, sizeof word);
                h[i] = mix(h[i] ^ word);
            }
        std::copy(h, h + n, out + first);
    }
}

DamagedChunk::DamagedChunk(const Coordinates& c, const std::string& why)
    : SqliteError(SQLITE_CORRUPT, where(c) + " is damaged: " + why), chunk_(c) {}

void verify_chunk_row(const Coordinates& c, const void* squares, int size, std::uint64_t checksum) {
    const std::uint64_t made =
        size == int(Chunk::BYTE_SIZE) ? chunk_checksum(ChunkKeySet::key_of(c), static_cast<const char*>(squares)) : 0;
    verify_chunk_row(c, size, made, checksum);
}

void verify_chunk_row(const Coordinates& c, int size, std::uint64_t made, std::uint64_t checksum) {
    if (size != int(Chunk::BYTE_SIZE))
        throw DamagedChunk(c, "it holds " + std::to_string(size) + " bytes, not " + std::to_string(Chunk::BYTE_SIZE));
    if (made != checksum) throw DamagedChunk(c, "its checksum does not match its squares");
}

}  // namespace gk::server

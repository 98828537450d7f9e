#ifndef GK_LOCAL_WORLD_CHUNKCHECKSUM_H
#define GK_LOCAL_WORLD_CHUNKCHECKSUM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <gk/Typedefs.h>
#include <gk/local_world/Sqlite.h>

namespace gk::server {

// The checksum a chunk row carries beside its squares: of the chunk's key
// and its 256 square bytes, so that a damaged row and a row moved to
// another key are both caught. Each 8-byte word is mixed in by a
// bijection, so a change within one word always shows; any other damage
// goes unseen with a chance of 2^-64. Not a defence against someone who
// can write the file (they can write a new checksum too).
std::uint64_t chunk_checksum(std::uint64_t key, const char* squares);

// chunk_checksum of `count` chunks at once: out[i] of keys[i] and
// squares[i]. Each checksum is one long chain of multiplications; made side
// by side, the chains of several chunks overlap in the processor.
void chunk_checksums(std::size_t count, const std::uint64_t* keys, const char* const* squares, std::uint64_t* out);

// A chunk row that fails its check: wrong length or wrong checksum.
class DamagedChunk : public SqliteError {
public:
    DamagedChunk(const Coordinates& c, const std::string& why);
    const Coordinates& chunk() const { return chunk_; }

private:
    Coordinates chunk_;
};

// The check every chunk row passes before its bytes are used. Throws
// DamagedChunk.
void verify_chunk_row(const Coordinates& c, const void* squares, int size, std::uint64_t checksum);
// The same check with the checksum of the row's squares made already
// (`made`, looked at only when the row has 256 bytes).
void verify_chunk_row(const Coordinates& c, int size, std::uint64_t made, std::uint64_t checksum);

}  // namespace gk::server

#endif

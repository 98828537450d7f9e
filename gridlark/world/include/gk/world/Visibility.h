#ifndef GK_WORLD_VISIBILITY_H
#define GK_WORLD_VISIBILITY_H

#include <string>

#include <gk/Chunk.h>
#include <gk/Square.h>

namespace gk::server {

// The 256-byte form of `chunk` as a player may see it: an opened square
// keeps its whole byte (number, and the mine bit of an opened mine); a
// flagged square becomes just FLAGGED and every other square just CLOSED,
// so neither mines nor numbers of unopened squares ever leave the server.
std::string visible_chunk_bytes(const Chunk& chunk);

// The visible form of a chunk nobody changed: 256 closed squares.
const std::string& closed_chunk_bytes();

// The visible form of one square byte. Without branches, so that a loop
// over a chunk's bytes is made of vector steps.
inline unsigned char visible_square_byte(unsigned char square) {
    const unsigned state = square & SQUARE_STATE_MASK;
    const unsigned char opened = state == OPENED ? 0xff : 0;
    // Closed, and any state byte the rules never write: shown closed.
    const unsigned char flagged = state == FLAGGED ? FLAGGED : 0;
    return static_cast<unsigned char>((square & opened) | flagged);
}

}  // namespace gk::server

#endif

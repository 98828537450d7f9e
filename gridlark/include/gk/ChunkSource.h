#ifndef GK_CHUNKSOURCE_H
#define GK_CHUNKSOURCE_H

#include <unordered_map>

#include <gk/Chunk.h>
#include <gk/Typedefs.h>

namespace gk {

// Chunks held by value under their chunk coordinates.
using ChunkList = std::unordered_map<Coordinates, Chunk>;

// Hands out a whole chunk list.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    virtual const ChunkList& get_chunks() const = 0;
    virtual void set_client_mode(bool client_mode) = 0;
};

}  // namespace gk

#endif

#ifndef GK_SERVER_SAVEFILEWORLD_H
#define GK_SERVER_SAVEFILEWORLD_H

#include <optional>
#include <string>

#include <gk/world/World.h>

namespace gk::server {

// A world's identity in its save file: the member that --export adds after
// the chunks and the version, which the client's save-file reader passes
// over like any member it does not know:
//
//   "world":{"density":D,"generator":"chacha20-key","key":"64 hex digits",
//            "seed":S,"variation":V}
//
// ("key" for keyed ground only). With it a world exported and imported
// again has the same untouched ground, so every number stays right. The
// key is the world's secret: the file is as private as the world.

// Adds `world`'s member to the save file at `path`, as the save-file writer
// left it (its last byte the object's closing brace). Throws StoreError.
void append_world_to_save_file(const std::string& path, const WorldSettings& world);

// The world the save file at `path` carries; none for a file without one
// (a client's own save). Throws StoreError when the file is no JSON or its
// "world" member is malformed.
std::optional<WorldSettings> read_save_file_world(const std::string& path);

}  // namespace gk::server

#endif

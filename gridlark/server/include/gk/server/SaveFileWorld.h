#ifndef GK_SERVER_SAVEFILEWORLD_H
#define GK_SERVER_SAVEFILEWORLD_H

#include <optional>
#include <string>
#include <vector>

#include <gk/world/PlayerStore.h>
#include <gk/world/World.h>

namespace gk::server {

// A world's identity in its save file: the member that --export adds after
// the chunks and the version, which the client's save-file reader passes
// over like any member it does not know:
//
//   "world":{"density":D,"generator":"chacha20-key","key":"64 hex digits",
//            "players":[{"flags":F,"mines":M,"name":"N","opens":O,"score":S,
//                        "token_sha256":"64 hex digits","x":X,"y":Y},...],
//            "seed":S,"variation":V}
//
// ("key" for keyed ground only). With it a world exported and imported
// again has the same untouched ground, so every number stays right, and
// the same players, who come back with their tokens. The key is the
// world's secret: the file is as private as the world. A player's token is
// never in it, only the token's hash the world keeps.
//
// The players sit inside "world" rather than beside it: the writer keeps
// the members of an object in byte order, and one member added after
// "version" keeps it so.

struct CarriedWorld {
    WorldSettings settings;
    // None in a file exported before worlds kept players.
    std::optional<std::vector<PlayerRecord>> players;
};

// Adds the member of the world of `settings` and `players` to the save
// file at `path`, as the save-file writer left it (its last byte the
// object's closing brace). Throws StoreError.
void append_world_to_save_file(const std::string& path, const WorldSettings& settings,
                               const std::vector<PlayerRecord>& players);

// The world the save file at `path` carries; none for a file without one
// (a client's own save). Throws StoreError when the file is no JSON or its
// "world" member is malformed.
std::optional<CarriedWorld> read_save_file_world(const std::string& path);

}  // namespace gk::server

#endif

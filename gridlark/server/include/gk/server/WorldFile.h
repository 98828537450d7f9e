#ifndef GK_SERVER_WORLDFILE_H
#define GK_SERVER_WORLDFILE_H

#include <string>

#include <boost/optional.hpp>

#include <gk/FieldSeeder.h>
#include <gk/Game.h>
#include <gk/server/ServerOptions.h>

namespace gk::server {

// The world at `path` with `seeder` for chunks not yet generated; a new,
// empty world when no file exists there. An empty optional, with `error`
// set, when a file exists but cannot be read as a world: the caller must
// not start (and so never overwrites it).
boost::optional<Game> load_world(const std::string& path, const FieldSeeder& seeder,
                                 std::string& error);

// The world a server with `options` starts on: the one in its world file
// (loaded as above), or a new world when it has none. Empty, with `error`
// set, when the world file cannot be loaded.
boost::optional<Game> open_world(const ServerOptions& options, std::string& error);

// Writes the world to `path`; false (logged, earlier file untouched) when
// it cannot.
bool save_world(const Game& game, const std::string& path);

}  // namespace gk::server

#endif

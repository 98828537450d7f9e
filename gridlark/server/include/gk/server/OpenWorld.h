#ifndef GK_SERVER_OPENWORLD_H
#define GK_SERVER_OPENWORLD_H

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include <gk/local_world/SqliteStore.h>
#include <gk/world/PlayerBus.h>
#include <gk/server/ServerOptions.h>
#include <gk/world/World.h>
#include <gk/world/WorldUrl.h>

namespace gk::server {

// The environment variable a Redis password may come from, so that it is
// neither on the command line nor in a file.
constexpr const char* REDIS_PASSWORD_VARIABLE = "GRIDLARK_REDIS_PASSWORD";

// The Redis world of options.world with the password to log in with: the
// one in the address, else the one line of options.redis_password_file
// (its line end dropped), else $GRIDLARK_REDIS_PASSWORD, else none. Throws
// StoreError when the file cannot be read, is empty or holds more than one
// line, and when the address names a user but no password is found.
RedisWorldAddress redis_world_of(const ServerOptions& options);

// The world a server with `options` plays on: kept in Redis when
// options.world is a redis:// address (shared with the
// other servers on it), in the SQLite database options.world (made
// when missing), or in memory only when that is empty. Throws StoreError
// with a message for the user.
std::unique_ptr<World> open_world(boost::asio::io_service& io, const ServerOptions& options);

// The player bus through which the servers of a Redis world hear of each
// other's players; nullptr for any other world (the server is alone).
// Throws StoreError.
std::unique_ptr<PlayerBus> open_player_bus(boost::asio::io_service& io, const ServerOptions& options);

// Import, export, check and backup work on world database files only: a
// redis:// world gets a StoreError.

// What an import did.
struct ImportReport {
    std::uint64_t chunks = 0;
    // The file carried its world, and a new world was made with it.
    bool made_from_file = false;
    // The chunks lie on other ground than the file's (a file without its
    // world, or another world's with into_other_world): their numbers were
    // counted again from the mines around them in this world.
    bool on_other_ground = false;
    // Opened squares whose number changed that way (on the imported
    // ground's borders).
    std::uint64_t renumbered = 0;
    // Players the file brought (it carried them and is of this world);
    // they replaced the world's.
    std::uint64_t players = 0;
};

struct ExportReport {
    std::uint64_t chunks = 0;
    std::uint64_t players = 0;
};

// Loads the JSON save file `save_file` into the world store at `world`.
// A missing world is made with the world the file carries (see
// SaveFileWorld.h), or else with options' density and variation. A store
// that already holds chunks is refused unless options.replace, which
// forgets them first; a file of another world than an existing one is
// refused unless options.into_other_world. The players of a file of this
// world (or of the new world made from it) replace the world's. Throws
// StoreError.
ImportReport import_world(const std::string& world, const std::string& save_file, const ServerOptions& options);

// Writes every stored chunk of the world at `world`, its identity and its
// players to the JSON save file `save_file`. The world may be in use by a
// running server: what that server has not written yet (at most its last
// fraction of a second, or second for players) is not in the file. Throws
// StoreError (a damaged chunk stops it).
ExportReport export_world(const std::string& world, const std::string& save_file);

// Reads every chunk of the world at `world` and checks it and the file.
// Throws StoreError when the world cannot be opened.
StoreCheck check_world(const std::string& world);

// Copies the world at `world` (which a server may be playing on) to the new
// file `target`. Throws StoreError.
void backup_world(const std::string& world, const std::string& target);

}  // namespace gk::server

#endif

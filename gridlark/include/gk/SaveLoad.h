#ifndef GK_SAVELOAD_H
#define GK_SAVELOAD_H

#include <string>

#include <boost/optional.hpp>
#include <nlohmann/json_fwd.hpp>

#include <gk/ChunkSource.h>
#include <gk/Game.h>

namespace gk {

// Version of the save file layout; written by Saver and required by Loader.
constexpr int GK_FORMAT_VERSION = 1;

// Writes a game's chunks as one JSON save file.
class Saver {
public:
    // Writes every chunk of game.board to filename. The file is written
    // beside the target and moved over it only once complete, so a failed
    // save leaves an earlier file untouched. False, with the reason logged,
    // when the file cannot be opened or written.
    static bool saveGame(const Game& game, const std::string& filename);
};

// Reads a save file back into a game.
class Loader {
public:
    // The saved game, or none (logged) when the file cannot be opened or has
    // another format version. Text that is no save file raises the JSON
    // library's exception, a bad chunk key std::invalid_argument or
    // std::out_of_range, and a chunk shorter than 256 bytes
    // std::runtime_error naming its key.
    static boost::optional<Game> loadGame(const std::string& filename);

private:
    static ChunkList json_to_chunks(const nlohmann::json& chunk_map);
};

}  // namespace gk

#endif

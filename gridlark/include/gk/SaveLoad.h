#ifndef GK_SAVELOAD_H
#define GK_SAVELOAD_H

#include <string>

#include <boost/optional.hpp>

#include <gk/Game.h>

namespace gk {

// Version of the save file layout; written by Saver and required by Loader.
constexpr int GK_FORMAT_VERSION = 1;

// Writes a game's chunks as one JSON save file (see SaveFileWriter.h).
class Saver {
public:
    // Writes every chunk of game.board to filename, logging each chunk.
    // The file is written beside the target and moved over it only once
    // complete and synced, so that a failed save leaves an earlier file as
    // it was; where that route is closed the file is written in place (see
    // ReplacingFile.h). A symbolic link keeps pointing at the file it names
    // (a dangling one makes that file); the saved file keeps its mode and,
    // as far as this process may set them, its owner and group. False, with
    // the reason logged, when the file cannot be opened or written.
    static bool saveGame(const Game& game, const std::string& filename);
};

// Reads a save file back into a game (see SaveFileReader.h).
class Loader {
public:
    // The saved game, or none (logged) when the file cannot be opened or has
    // another format version. Any path that opens is read, a pipe included.
    // Text that is no save file raises the JSON library's exception; chunk
    // keys without a number on a side of their first ':' raise
    // std::invalid_argument or std::out_of_range, a chunk string shorter
    // than 256 bytes std::runtime_error, each naming the key. Nothing is
    // loaded when anything is thrown.
    static boost::optional<Game> loadGame(const std::string& filename);
};

}  // namespace gk

#endif

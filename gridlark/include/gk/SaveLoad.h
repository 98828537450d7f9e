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
    // complete and synced, so a failed save leaves an earlier file untouched;
    // temporary files that a crashed save left behind are removed first.
    // A symbolic link keeps pointing at the file it names (a dangling one
    // makes that file); the saved file keeps its mode and, as far as this
    // process may set them, its owner and group. A file with several hard
    // links, or one in a directory where no temporary file can be made, is
    // written in place, where a failed write leaves it cut short. False,
    // with the reason logged, when the file cannot be opened or written.
    static bool saveGame(const Game& game, const std::string& filename);
};

// Reads a save file back into a game (see SaveFileReader.h).
class Loader {
public:
    // The saved game, or none (logged) when the file cannot be opened or has
    // another format version. Throws std::runtime_error naming the path when
    // it is no regular file (a pipe, a device, a directory); text that is no
    // save file raises the JSON library's exception, and chunks that fail
    // the checks of SaveFileReader.h std::invalid_argument,
    // std::out_of_range or std::runtime_error naming the chunk's key. Nothing
    // is loaded when anything is thrown.
    static boost::optional<Game> loadGame(const std::string& filename);
};

}  // namespace gk

#endif

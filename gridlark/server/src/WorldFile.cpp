/*
 * Turns a save file into a playable game and back. A world is opened by building a seeder from the
 * options, then reading the file if a path is set; callers get either a game or boost::none with
 * the reason in the error string. Saving reports failure through its return value and the log.
 */
#include <gk/server/WorldFile.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include <boost/log/trivial.hpp>

#include <gk/SaveLoad.h>

namespace gk::server {

boost::optional<Game> load_world(const std::string& path, const FieldSeeder& seeder,
                                 std::string& error) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Tested before ec, because status() may set ec for a missing file too; in the other order a
    // first start would fail instead of getting a new world.
    if (status.type() == std::filesystem::file_type::not_found) {
        BOOST_LOG_TRIVIAL(warning) << "World file " << path << " does not exist; starting a new world";
        return Game(Board(seeder));
    }
    if (ec) {
        error = "cannot access world file " + path + ": " + ec.message();
        return boost::none;
    }
    boost::optional<Game> loaded;
    try {
        loaded = Loader::loadGame(path);
    } catch (const std::exception& e) {
        error = "world file " + path + " is not a valid save file: " + e.what();
        return boost::none;
    }
    if (!loaded) {
        error = "world file " + path + " could not be loaded";
        return boost::none;
    }
    // The loader builds a board without a seeder; new chunks must still get
    // this server's mines.
    Board board(seeder);
    board.replace_chunks(loaded->board.get_chunks());
    BOOST_LOG_TRIVIAL(info) << "Loaded " << board.get_chunks().size() << " chunks from " << path;
    // Only the chunks carry over; anything else in the loaded game is dropped.
    return Game(std::move(board));
}

boost::optional<Game> open_world(const ServerOptions& options, std::string& error) {
    const FieldSeeder seeder(options.density, options.variation);
    // With no path set, nothing is read and error stays untouched.
    if (options.world.empty()) return Game(Board(seeder));
    return load_world(options.world, seeder, error);
}

bool save_world(const Game& game, const std::string& path) {
    if (!Saver::saveGame(game, path)) {
        BOOST_LOG_TRIVIAL(error) << "World not saved to " << path;
        return false;
    }
    BOOST_LOG_TRIVIAL(info) << "World saved to " << path << " (" << game.board.get_chunks().size()
                            << " chunks)";
    return true;
}

}  // namespace gk::server

#include <gk/SaveLoad.h>

#include <utility>

#include <boost/log/trivial.hpp>

#include <gk/savefile/SaveFileReader.h>

namespace gk {

boost::optional<Game> Loader::loadGame(const std::string& filename) {
    save_file::InputFile file(filename);
    if (!file.is_open()) {
        BOOST_LOG_TRIVIAL(error) << "[Loader] Unable to open savegame, does '" << filename << "' exist?";
        return boost::none;
    }

    // Files this program wrote take the fast way; anything else (edited by
    // hand, written by another tool) is read again with the JSON library.
    save_file::Contents contents = save_file::read_contents(file);
    if (contents.version != GK_FORMAT_VERSION) {
        BOOST_LOG_TRIVIAL(error) << "[Loader] Save game uses GK_FORMAT_VERSION " << contents.version
                                 << ", instead of required " << GK_FORMAT_VERSION;
        return boost::none;
    }

    BOOST_LOG_TRIVIAL(info) << "[Loader] Successfully loaded savegame '" << filename << "'!";
    return Game(std::move(contents.board));
}

}  // namespace gk

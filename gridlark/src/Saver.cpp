#include <gk/SaveLoad.h>

#include <cstring>
#include <string>

#include <boost/log/trivial.hpp>

#include <gk/savefile/ReplacingFile.h>
#include <gk/savefile/SaveFileWriter.h>

namespace gk {

bool Saver::saveGame(const Game& game, const std::string& filename) {
    save_file::ReplacingFile file(filename);
    if (!file.is_open()) {
        BOOST_LOG_TRIVIAL(error) << "[Saver] Unable to open game for saving, do you have permissions to open '"
                                 << filename << "'?";
        return false;
    }

    // Every chunk is logged in the list's own order, then the whole text
    // is written, in the byte order of the keys.
    for (const auto& entry : game.board.get_chunks()) save_file::log_chunk_progress(save_file::chunk_key(entry.first));
    const bool written = save_file::write_board(
        game.board, [&file](const char* data, std::size_t size) { return file.write(data, size); });
    if (!written || !file.commit()) {
        BOOST_LOG_TRIVIAL(error) << "[Saver] Unable to write save file '" << filename
                                 << "': " << std::strerror(file.error());
        return false;
    }

    BOOST_LOG_TRIVIAL(info) << "[Saver] Game saved.";
    return true;
}

}  // namespace gk

// Fuzzes Loader::loadGame over arbitrary file contents.
//
// The bytes are written to a file on a memory file system (/dev/shm when it
// is there, so the saver's fsync costs nothing) and loaded. Text that is no
// save file may raise the exceptions the loader documents (the JSON
// library's, std::invalid_argument, std::out_of_range, std::runtime_error);
// anything else, or any sanitizer report, is a finding. A file that loads
// is saved again with Saver and reloaded, and must give the same chunks
// under the same coordinates, byte for byte; saving the reloaded game must
// write exactly the same file again.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include <gk/Chunk.h>
#include <gk/SaveLoad.h>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "gridlark_fuzz_save_file: %s\n", what);
    std::abort();
}

std::string scratch_dir() {
    if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// The scratch files of this process, removed when it exits.
struct ScratchFiles {
    std::string input, saved, saved_again;
    ScratchFiles() {
        const std::string base = scratch_dir() + "/gridlark-fuzz-" + std::to_string(::getpid()) + "-";
        input = base + "input.json";
        saved = base + "saved.json";
        saved_again = base + "saved-again.json";
    }
    ~ScratchFiles() {
        for (const std::string* p : {&input, &saved, &saved_again}) std::remove(p->c_str());
    }
};

void write_file(const std::string& file, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("cannot write the scratch file");
}

std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Chunk coordinates -> 256 bytes, ordered for comparison.
std::map<std::pair<int, int>, std::string> chunk_bytes(const gk::Game& game) {
    std::map<std::pair<int, int>, std::string> out;
    for (const auto& [coords, chunk] : game.board.get_chunks()) {
        char* bytes = chunk.serialize();
        out[{coords.x(), coords.y()}] = std::string(bytes, gk::Chunk::BYTE_SIZE);
        delete[] bytes;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFiles files;
    write_file(files.input, data, size);

    boost::optional<gk::Game> loaded;
    try {
        loaded = gk::Loader::loadGame(files.input);
    } catch (const nlohmann::json::exception&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!loaded) return 0;  // another format version

    const auto first = chunk_bytes(*loaded);
    if (!gk::Saver::saveGame(*loaded, files.saved)) fail("saving a loaded game failed");

    boost::optional<gk::Game> reloaded;
    try {
        reloaded = gk::Loader::loadGame(files.saved);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reloading a saved game threw: %s\n", e.what());
        fail("a file written by Saver does not load");
    }
    if (!reloaded) fail("a file written by Saver has the wrong version");
    if (chunk_bytes(*reloaded) != first) fail("chunks differ after saving and reloading");

    if (!gk::Saver::saveGame(*reloaded, files.saved_again)) fail("saving a reloaded game failed");
    if (read_file(files.saved_again) != read_file(files.saved))
        fail("saving the reloaded game wrote a different file");
    return 0;
}

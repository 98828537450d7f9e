// Fuzzes the save file's readers and writers over arbitrary file contents.
//
// The bytes are written to a file on a memory file system (/dev/shm when it
// is there, so the saver's fsync costs nothing) and read three ways: by the
// fast reader of the writer's own layout; by Loader::loadGame, which uses
// the one and falls back on the JSON library; and by loadGame on the same
// bytes after a blank, which the fast reader declines, so that the library
// reads them. Findings, besides any sanitizer report:
//  - the library's reading throwing anything but the exceptions the loader
//    documents (the JSON library's, std::invalid_argument,
//    std::out_of_range, std::runtime_error);
//  - the fast reader taking a file that the library refuses, or reading
//    other chunks from it;
//  - loadGame ending otherwise than the library's reading (another
//    exception, another version, other chunks);
//  - for a file that loads: the streaming writer and the JSON library
//    writing different bytes for its board; the saved file not taking the
//    fast path or not reading back to the same chunks; saving the reloaded
//    game writing a different file.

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
#include <gk/savefile/SaveFileReader.h>
#include <gk/savefile/SaveFileWriter.h>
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
    std::string input, blank_first, saved, saved_again;
    ScratchFiles() {
        const std::string base = scratch_dir() + "/gridlark-fuzz-" + std::to_string(::getpid()) + "-";
        input = base + "input.json";
        blank_first = base + "blank-first.json";
        saved = base + "saved.json";
        saved_again = base + "saved-again.json";
    }
    ~ScratchFiles() {
        for (const std::string* p : {&input, &blank_first, &saved, &saved_again}) std::remove(p->c_str());
    }
};

void write_file(const std::string& file, const std::uint8_t* data, std::size_t size, bool blank_first = false) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (blank_first) out.put(' ');
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("cannot write the scratch file");
}

std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Chunks = std::map<std::pair<int, int>, std::string>;

// Chunk coordinates -> 256 bytes, ordered for comparison.
Chunks chunk_bytes(const gk::Board& board) {
    Chunks out;
    board.for_each_chunk([&out](const gk::Coordinates& c, const gk::Chunk& chunk) {
        char* bytes = chunk.serialize();
        out[{c.x(), c.y()}] = std::string(bytes, gk::Chunk::BYTE_SIZE);
        delete[] bytes;
    });
    return out;
}

// How one reading ended: chunks and a version, or an exception.
struct Outcome {
    bool threw = false;
    // Kind and message of the exception; of the JSON library's only the
    // kind and id, as a parse error's position moves with a leading blank.
    std::string what;
    int version = 0;
    Chunks chunks;

    bool operator==(const Outcome& o) const {
        return threw == o.threw && what == o.what && version == o.version && chunks == o.chunks;
    }
};

// Runs read, which fills an Outcome, and records what it throws.
template <class Read>
Outcome outcome_of(Read read) {
    Outcome outcome;
    try {
        read(outcome);
    } catch (const nlohmann::json::exception& e) {
        outcome = Outcome{true, "json:" + std::to_string(e.id), 0, {}};
    } catch (const std::invalid_argument& e) {
        outcome = Outcome{true, std::string("invalid_argument:") + e.what(), 0, {}};
    } catch (const std::out_of_range& e) {
        outcome = Outcome{true, std::string("out_of_range:") + e.what(), 0, {}};
    } catch (const std::runtime_error& e) {
        outcome = Outcome{true, std::string("runtime_error:") + e.what(), 0, {}};
    }
    return outcome;
}

std::string text_of(const gk::Board& board, bool with_library) {
    std::string text;
    const gk::save_file::ByteSink sink = [&text](const char* data, std::size_t size) {
        text.append(data, size);
        return true;
    };
    const bool ok = with_library ? gk::save_file::write_board_with_library(board, sink)
                                 : gk::save_file::write_board(board, sink);
    if (!ok) fail("writing into memory failed");
    return text;
}

boost::optional<gk::Board> read_fast(const std::string& file) {
    gk::save_file::InputFile in(file);
    if (!in.is_open()) fail("cannot open a scratch file");
    return gk::save_file::read_writer_layout(in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFiles files;
    write_file(files.input, data, size);

    write_file(files.blank_first, data, size, true);

    // A version other than GK_FORMAT_VERSION gives no game: version 0 here.
    const boost::optional<gk::Board> fast = read_fast(files.input);
    const Outcome library = outcome_of([&](Outcome& out) {
        const boost::optional<gk::Game> game = gk::Loader::loadGame(files.blank_first);
        out.version = game ? gk::GK_FORMAT_VERSION : 0;
        if (game) out.chunks = chunk_bytes(game->board);
    });
    if (fast && (library.threw || library.version != gk::GK_FORMAT_VERSION || library.chunks != chunk_bytes(*fast)))
        fail("the fast reader took a file that the library reads otherwise");

    const Outcome& expected = library;
    boost::optional<gk::Game> loaded;
    const Outcome load = outcome_of([&](Outcome& out) {
        loaded = gk::Loader::loadGame(files.input);
        out.version = loaded ? gk::GK_FORMAT_VERSION : 0;
        if (loaded) out.chunks = chunk_bytes(loaded->board);
    });
    if (!(load == expected)) fail("loadGame ends otherwise than the library's reader");
    if (!loaded) return 0;

    if (text_of(loaded->board, false) != text_of(loaded->board, true))
        fail("the streaming writer and the JSON library write different bytes");

    if (!gk::Saver::saveGame(*loaded, files.saved)) fail("saving a loaded game failed");
    const boost::optional<gk::Board> fast_again = read_fast(files.saved);
    if (!fast_again) fail("a file written by Saver does not take the fast path");
    if (chunk_bytes(*fast_again) != load.chunks) fail("chunks differ after saving and reading back fast");

    boost::optional<gk::Game> reloaded;
    try {
        reloaded = gk::Loader::loadGame(files.saved);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reloading a saved game threw: %s\n", e.what());
        fail("a file written by Saver does not load");
    }
    if (!reloaded) fail("a file written by Saver has the wrong version");
    if (chunk_bytes(reloaded->board) != load.chunks) fail("chunks differ after saving and reloading");

    if (!gk::Saver::saveGame(*reloaded, files.saved_again)) fail("saving a reloaded game failed");
    if (read_file(files.saved_again) != read_file(files.saved))
        fail("saving the reloaded game wrote a different file");
    return 0;
}

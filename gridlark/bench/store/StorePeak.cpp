// Runs one store operation and prints its time and the process's peak
// memory, so that each can be measured in a process of its own:
//   gridlark_store_peak make    FILE [CHUNKS]   build a board, save it
//   gridlark_store_peak save    FILE [CHUNKS]   same, peak growth of the save alone
//   gridlark_store_peak load    FILE            load a saved game
//   gridlark_store_peak picture FILE [SIDE]     draw a SIDE by SIDE chunk board
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

#include <gk/PictureWriter.h>
#include <gk/SaveLoad.h>

#include "BenchBoard.h"

namespace {

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

template <class Operation>
bool timed(const char* what, const std::string& file, Operation operation) {
    const long before = peak_kib();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = operation();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = peak_kib();
    std::printf("%s %s: %.3f s, file %.1f MB, peak RSS %.1f MB (%.1f MB before, +%.1f MB)\n", what,
                ok ? "ok" : "FAILED", seconds, static_cast<double>(file_size(file)) / 1e6, after / 1024.0,
                before / 1024.0, (after - before) / 1024.0);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s make|save|load|picture FILE [COUNT]\n", argv[0]);
        return 2;
    }
    silence_log();
    const std::string mode = argv[1];
    const std::string file = argv[2];
    const int count = argc > 3 ? std::atoi(argv[3]) : (mode == "picture" ? 64 : 100000);

    if (mode == "make" || mode == "save") {
        const gk::Game game = make_bench_game(count);
        return timed("save", file, [&] { return gk::Saver::saveGame(game, file); }) ? 0 : 1;
    }
    if (mode == "load") {
        return timed("load", file, [&] {
                   auto game = gk::Loader::loadGame(file);
                   return game && !game->board.get_chunks().empty();
               })
                   ? 0
                   : 1;
    }
    if (mode == "picture") {
        gk::Game game = make_bench_game(count * count);
        return timed("picture", file, [&] {
                   gk::PictureWriter(game.board).save(file);
                   return true;
               })
                   ? 0
                   : 1;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

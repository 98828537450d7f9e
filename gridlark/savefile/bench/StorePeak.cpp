// Runs one store operation and prints its time and memory, so that each can
// be measured in a process of its own:
//   gridlark_store_peak make          FILE [CHUNKS]  build a board, save it
//   gridlark_store_peak save          FILE [CHUNKS]  same, memory of the save alone
//   gridlark_store_peak save-library  FILE [CHUNKS]  the JSON library's document and streamed dump
//   gridlark_store_peak load          FILE           Loader::loadGame (the fast path on our files)
//   gridlark_store_peak load-library  FILE           the library path the loader falls back on
//   gridlark_store_peak load-document FILE           the loader as it was: one document for the file
//   gridlark_store_peak picture       FILE [SIDE]    draw a SIDE by SIDE chunk board
//
// Memory is read from /proc/self/status: VmRSS before and after the
// operation (what it leaves behind, such as a loaded board, counts in
// "kept") and VmHWM, the peak, reset just before the operation. Heap bytes
// in use (mallinfo2) before and after are printed beside them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <malloc.h>

#include <gk/PictureWriter.h>
#include <gk/SaveLoad.h>

#include "BenchBoard.h"

namespace {

// A field of /proc/self/status in KiB.
long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line[length] == ':') return std::atol(line.c_str() + length + 1);
    return -1;
}

// Lets VmHWM start again from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mb(long kib) { return kib / 1024.0; }
double heap_mb() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

// Runs operation, which keeps what it makes alive until `after` is read.
template <class Operation>
bool measured(const char* what, const std::string& file, Operation operation) {
    const long before = status_kib("VmRSS");
    const double heap_before = heap_mb();
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    long after = 0;
    double heap_after = 0;
    operation(ok, [&] {
        after = status_kib("VmRSS");
        heap_after = heap_mb();
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = status_kib("VmHWM");
    std::printf("%s %s: %.3f s, file %.1f MB\n", what, ok ? "ok" : "FAILED", seconds,
                static_cast<double>(file_size(file)) / 1e6);
    std::printf("  RSS before %.1f MB, peak %.1f MB (+%.1f MB), after %.1f MB (kept +%.1f MB)\n", mb(before), mb(peak),
                mb(peak - before), mb(after), mb(after - before));
    std::printf("  heap in use before %.1f MB, after %.1f MB (kept +%.1f MB)\n", heap_before, heap_after,
                heap_after - heap_before);
    // What an operation keeps (a loaded board) against its peak: freed memory
    // may stay resident, so the heap's count is the fairer measure of it.
    if (heap_after - heap_before > 1)
        std::printf("  peak growth / heap kept = %.2f; peak growth / RSS kept = %.2f; whole peak / RSS kept = %.2f\n",
                    mb(peak - before) / (heap_after - heap_before),
                    static_cast<double>(peak - before) / static_cast<double>(after - before),
                    static_cast<double>(peak) / static_cast<double>(after - before));
    return ok;
}

// Loads with `load` (returning an optional game-like value with a board).
template <class Load>
int run_load(const char* what, const std::string& file, Load load) {
    return measured(what, file,
                    [&](bool& ok, auto&& done) {
                        auto result = load();
                        ok = result && result->board.chunk_count() > 0;
                        done();
                    })
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s make|save|save-library|load|load-library|load-document|picture FILE [COUNT]\n",
                     argv[0]);
        return 2;
    }
    silence_log();
    const std::string mode = argv[1];
    const std::string file = argv[2];
    const int count = argc > 3 ? std::atoi(argv[3]) : (mode == "picture" ? 64 : 100000);

    if (mode == "make" || mode == "save") {
        const gk::Game game = make_bench_game(count);
        return measured("save", file,
                        [&](bool& ok, auto&& done) {
                            ok = gk::Saver::saveGame(game, file);
                            done();
                        })
                   ? 0
                   : 1;
    }
    if (mode == "save-library") {
        const gk::Game game = make_bench_game(count);
        return measured("save through the library's document", file,
                        [&](bool& ok, auto&& done) {
                            ok = dump_library_document(library_document(game.board), file);
                            done();
                        })
                   ? 0
                   : 1;
    }
    if (mode == "load") return run_load("load", file, [&] { return gk::Loader::loadGame(file); });
    if (mode == "load-library") {
        const std::string copy = blank_first_copy(file);
        const int status =
            run_load("load through the library path", file, [&] { return gk::Loader::loadGame(copy); });
        std::remove(copy.c_str());
        return status;
    }
    if (mode == "load-document")
        return run_load("load through one document", file, [&] { return load_through_document(file); });
    if (mode == "picture") {
        gk::Game game = make_bench_game(count * count);
        return measured("picture", file,
                        [&](bool& ok, auto&& done) {
                            gk::PictureWriter(game.board).save(file);
                            ok = true;
                            done();
                        })
                   ? 0
                   : 1;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

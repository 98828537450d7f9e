// Timings of saving, loading and drawing large boards, and of the save
// file's own writer and reader against the JSON library in the same run.
// At the end the ratios of the medians are printed. Run pinned to one core,
// with repetitions interleaved so that a change in the machine's load falls
// on both sides of a ratio alike:
//   taskset -c 3 gridlark_store_bench --benchmark_filter='Write|Load|SaveGame'
//     --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// (one command line).
#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <gk/PictureWriter.h>
#include <gk/SaveLoad.h>

#include "BenchBoard.h"
#include <gk/testing/RatioReporter.h>

namespace {

std::string scratch(const char* name) { return "/tmp/gk-store-bench-" + std::to_string(::getpid()) + name; }

void set_file_counters(benchmark::State& state, const std::string& file) {
    const long long size = file_size(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
}

// --- saving ----------------------------------------------------------------------

// The whole save as the game does it: temporary file, fsync, rename.
void BM_SaveGame(benchmark::State& state) {
    silence_log();
    const gk::Game game = make_bench_game(static_cast<int>(state.range(0)));
    const std::string file = scratch(".json");
    for (auto _ : state) {
        if (!gk::Saver::saveGame(game, file)) throw std::runtime_error("save failed");
    }
    set_file_counters(state, file);
    std::remove(file.c_str());
}

// The save file's writer alone, into a file.
void BM_WriteOurs(benchmark::State& state) {
    silence_log();
    const gk::Game game = make_bench_game(static_cast<int>(state.range(0)));
    const std::string file = scratch("-ours.json");
    for (auto _ : state) {
        if (!write_with_our_writer(game.board, file)) throw std::runtime_error("write failed");
    }
    set_file_counters(state, file);
    std::remove(file.c_str());
}

// The JSON library's streamed dump of a document built beforehand.
void BM_WriteLibraryDump(benchmark::State& state) {
    silence_log();
    const gk::Game game = make_bench_game(static_cast<int>(state.range(0)));
    const nlohmann::json document = library_document(game.board);
    const std::string file = scratch("-library.json");
    for (auto _ : state) {
        if (!dump_library_document(document, file)) throw std::runtime_error("dump failed");
    }
    set_file_counters(state, file);
    std::remove(file.c_str());
}

// The same with the document built each time, as saving through the library
// needs it.
void BM_WriteLibraryWithDocument(benchmark::State& state) {
    silence_log();
    const gk::Game game = make_bench_game(static_cast<int>(state.range(0)));
    const std::string file = scratch("-library.json");
    for (auto _ : state) {
        if (!dump_library_document(library_document(game.board), file)) throw std::runtime_error("dump failed");
    }
    set_file_counters(state, file);
    std::remove(file.c_str());
}

// --- loading ---------------------------------------------------------------------

// Loads the writer's file, or with blank_first a copy that declines the
// fast path.
template <class Load>
void load_benchmark(benchmark::State& state, Load load, bool blank_first = false) {
    silence_log();
    const std::string file = scratch("-load.json");
    if (!gk::Saver::saveGame(make_bench_game(static_cast<int>(state.range(0))), file))
        throw std::runtime_error("save failed");
    const std::string loaded = blank_first ? blank_first_copy(file) : file;
    for (auto _ : state) {
        const std::size_t chunks = load(loaded);
        if (chunks != static_cast<std::size_t>(state.range(0))) throw std::runtime_error("load failed");
    }
    set_file_counters(state, file);
    std::remove(loaded.c_str());
    std::remove(file.c_str());
}

// Loader::loadGame on the writer's file: the fast path.
void BM_LoadGame(benchmark::State& state) {
    load_benchmark(state, [](const std::string& file) {
        auto game = gk::Loader::loadGame(file);
        return game ? game->board.chunk_count() : 0;
    });
}

// The library path that the loader falls back on, forced.
void BM_LoadLibraryPath(benchmark::State& state) {
    load_benchmark(
        state,
        [](const std::string& file) {
            auto game = gk::Loader::loadGame(file);
            return game ? game->board.chunk_count() : 0;
        },
        true);
}

// The loader as it was: one document for the whole file.
void BM_LoadThroughDocument(benchmark::State& state) {
    load_benchmark(state, [](const std::string& file) {
        auto game = load_through_document(file);
        return game ? game->board.chunk_count() : 0;
    });
}

void BM_Picture(benchmark::State& state) {
    silence_log();
    const int side = static_cast<int>(state.range(0));
    gk::Game game = make_bench_game(side * side);
    const std::string file = scratch(".png");
    gk::PictureWriter writer(game.board);
    for (auto _ : state) writer.save(file);
    state.counters["file_MB"] = static_cast<double>(file_size(file)) / 1e6;
    std::remove(file.c_str());
}

BENCHMARK(BM_SaveGame)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteOurs)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteLibraryDump)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteLibraryWithDocument)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadGame)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadLibraryPath)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadThroughDocument)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Picture)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return gk::bench::run_with_ratios(argc, argv,
                                      {
                                          {"BM_WriteLibraryDump/100000", "BM_WriteOurs/100000"},
                                          {"BM_WriteLibraryWithDocument/100000", "BM_WriteOurs/100000"},
                                          {"BM_LoadThroughDocument/100000", "BM_LoadGame/100000"},
                                          {"BM_LoadLibraryPath/100000", "BM_LoadGame/100000"},
                                      });
}

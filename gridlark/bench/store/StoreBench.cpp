/*
 * Times saving, loading and drawing of boards from make_bench_game, which runs before the timed
 * loop so that building a board is not measured. Each benchmark works on one scratch path, reads
 * the file's size after the loop to report megabytes, and then removes the file.
 */
#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <gk/PictureWriter.h>
#include <gk/SaveLoad.h>

#include "BenchBoard.h"

namespace {

// The process id keeps two runs at the same time from writing to one file.
std::string scratch(const char* name) { return "/tmp/gk-store-bench-" + std::to_string(::getpid()) + name; }

void BM_SaveGame(benchmark::State& state) {
    silence_log();
    const gk::Game game = make_bench_game(static_cast<int>(state.range(0)));
    const std::string file = scratch(".json");
    for (auto _ : state) {
        if (!gk::Saver::saveGame(game, file)) throw std::runtime_error("save failed");
    }
    const long long size = file_size(file);
    // The size of one saved file times the iterations gives the total bytes, from which the
    // library reports a rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
    std::remove(file.c_str());
}

void BM_LoadGame(benchmark::State& state) {
    silence_log();
    const std::string file = scratch(".json");
    if (!gk::Saver::saveGame(make_bench_game(static_cast<int>(state.range(0))), file))
        throw std::runtime_error("save failed");
    for (auto _ : state) {
        // The chunk count must match what was saved, so a partial load cannot pass as a fast one.
        // The loaded game is destroyed at the end of each pass, inside the measured time.
        auto game = gk::Loader::loadGame(file);
        if (!game || game->board.get_chunks().size() != static_cast<std::size_t>(state.range(0)))
            throw std::runtime_error("load failed");
        benchmark::DoNotOptimize(game);
    }
    const long long size = file_size(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
    std::remove(file.c_str());
}

void BM_Picture(benchmark::State& state) {
    silence_log();
    const int side = static_cast<int>(state.range(0));
    // The registered argument 64 makes 64 x 64 = 4096 chunks, a full square with no short row.
    gk::Game game = make_bench_game(side * side);
    const std::string file = scratch(".png");
    gk::PictureWriter writer(game.board);
    for (auto _ : state) writer.save(file);
    state.counters["file_MB"] = static_cast<double>(file_size(file)) / 1e6;
    std::remove(file.c_str());
}

// Wall-clock time includes waits for the disk, which CPU time would leave out.
BENCHMARK(BM_SaveGame)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadGame)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Picture)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

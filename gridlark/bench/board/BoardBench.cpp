// Chunk generation, square lookups on small and large boards, and bounded
// flood fills.
#include <memory>
#include <ostream>
#include <random>
#include <streambuf>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include <gk/Board.h>
#include <gk/FieldSeeder.h>
#include <gk/Game.h>

namespace {

namespace logging = boost::log;

void quiet_logging() {
    logging::core::get()->set_filter(logging::trivial::severity > logging::trivial::info);
}

// --- generation ------------------------------------------------------------

void BM_GenerateLoggingFiltered(benchmark::State& state) {
    quiet_logging();
    const gk::FieldSeeder seeder(0.15, 0.05);
    for (auto _ : state) benchmark::DoNotOptimize(seeder.generate());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateLoggingFiltered);

// With the generator's log line formatted and handed to a text sink whose
// stream discards everything.
struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

void BM_GenerateLoggingToSink(benchmark::State& state) {
    using Sink = logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>;
    static NullBuffer buffer;
    auto stream = boost::make_shared<std::ostream>(&buffer);
    auto sink = boost::make_shared<Sink>();
    sink->locked_backend()->add_stream(stream);
    sink->set_formatter(logging::expressions::stream << logging::expressions::smessage);
    logging::core::get()->reset_filter();
    logging::core::get()->add_sink(sink);
    const gk::FieldSeeder seeder(0.15, 0.05);
    for (auto _ : state) benchmark::DoNotOptimize(seeder.generate());
    logging::core::get()->remove_sink(sink);
    quiet_logging();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateLoggingToSink);

// --- lookups ---------------------------------------------------------------

// A board of side x side chunks around the origin, built once per size.
gk::Board& square_world(int side) {
    static std::unique_ptr<gk::Board> boards[2];
    std::unique_ptr<gk::Board>& board = boards[side > 100];
    if (!board) {
        quiet_logging();
        board = std::make_unique<gk::Board>();
        board->set_client_mode(true);
        for (int y = -side / 2; y < side - side / 2; ++y)
            for (int x = -side / 2; x < side - side / 2; ++x) board->add_chunk({x, y}, gk::Chunk());
    }
    return *board;
}

// View origins spread over the world, none aligned to chunks, so a 16x16 view
// straddles four chunks and each row changes chunk once.
std::vector<gk::Coordinates> view_origins(int side) {
    std::mt19937 rng(7);
    const int half = side / 2 * 16;
    std::uniform_int_distribution<int> pos(-half + 16, half - 32);
    std::vector<gk::Coordinates> origins;
    for (int i = 0; i < 4096; ++i) origins.emplace_back(pos(rng) | 1, pos(rng) | 1);
    return origins;
}

// One 16x16 view read square after square, as a redraw does, at a new place
// on each iteration.
void BM_BoardGetView(benchmark::State& state) {
    const int side = int(state.range(0));
    gk::Board& board = square_world(side);
    const std::vector<gk::Coordinates> origins = view_origins(side);
    std::size_t next = 0;
    unsigned sum = 0;
    for (auto _ : state) {
        const gk::Coordinates o = origins[next++ % origins.size()];
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) sum += gk::to_byte(board.get(o.x() + x, o.y() + y));
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 256);
    state.counters["chunks"] = double(board.get_chunks().size());
}
BENCHMARK(BM_BoardGetView)->Arg(10)->Arg(1000);

// Every lookup in a different chunk than the one before: the cost of a miss
// of the remembered chunk.
void BM_BoardGetEveryLookupMisses(benchmark::State& state) {
    const int side = int(state.range(0));
    gk::Board& board = square_world(side);
    const std::vector<gk::Coordinates> origins = view_origins(side);
    std::size_t next = 0;
    unsigned sum = 0;
    for (auto _ : state) {
        const gk::Coordinates o = origins[next++ % origins.size()];
        sum += gk::to_byte(board.get(o));
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoardGetEveryLookupMisses)->Arg(10)->Arg(1000);

// The same misses answered by the chunk list itself (its x ^ y hash), which
// is what a lookup would cost without the board's own index.
void BM_ChunkListFindMisses(benchmark::State& state) {
    const int side = int(state.range(0));
    const gk::ChunkList& chunks = square_world(side).get_chunks();
    const std::vector<gk::Coordinates> origins = view_origins(side);
    std::size_t next = 0, found = 0;
    for (auto _ : state) {
        const gk::Coordinates o = origins[next++ % origins.size()];
        found += chunks.count(gk::utils::to_chunk_coordinates(o));
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChunkListFindMisses)->Arg(10)->Arg(1000);

// --- flood fill ------------------------------------------------------------

// Opening a square of a mine-free world floods every chunk within the bound;
// the world is generated by the open itself.
void BM_FloodOpenGeneratingWorld(benchmark::State& state) {
    quiet_logging();
    std::size_t opened_chunks = 0;
    for (auto _ : state) {
        gk::Game game;
        game.open_square_handler(5, 5, false);
        opened_chunks = game.updated_chunks.size();
    }
    state.counters["chunks_opened"] = double(opened_chunks);
}
BENCHMARK(BM_FloodOpenGeneratingWorld)->Unit(benchmark::kMicrosecond);

// The same flood over chunks the board already holds.
void BM_FloodOpenHeldWorld(benchmark::State& state) {
    const int reach = gk::Game::FLOOD_CHUNK_RADIUS + 1;
    gk::Board world;
    for (int y = -reach; y <= reach; ++y)
        for (int x = -reach; x <= reach; ++x) world.add_chunk({x, y}, gk::Chunk());
    for (auto _ : state) {
        state.PauseTiming();
        gk::Game game{gk::Board(world)};
        state.ResumeTiming();
        game.open_square_handler(5, 5, false);
        benchmark::DoNotOptimize(game.updated_chunks.size());
    }
}
BENCHMARK(BM_FloodOpenHeldWorld)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

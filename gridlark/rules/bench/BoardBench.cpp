// Chunk generation, square lookups on small and large boards, and bounded
// flood fills.
#include <algorithm>
#include <memory>
#include <ostream>
#include <random>
#include <streambuf>
#include <unordered_map>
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
#include <gk/Utils.h>

#include <gk/testing/RatioReporter.h>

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

// Where the time of one generate() goes: the random device it opens, and
// seeding a full engine and drawing from it.
void BM_GenerateRandomDeviceAlone(benchmark::State& state) {
    for (auto _ : state) {
        std::random_device device;
        benchmark::DoNotOptimize(device());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateRandomDeviceAlone);

void BM_GenerateEngineSeedAlone(benchmark::State& state) {
    unsigned seed = 1;
    for (auto _ : state) {
        std::mt19937 engine(seed++);
        benchmark::DoNotOptimize(engine());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateEngineSeedAlone);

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

// The reference: the same chunks in a plain map with a well-mixed hash, a
// square found by one lookup of its chunk.
using MixedHashMap = std::unordered_map<gk::Coordinates, gk::Chunk, gk::utils::SpreadCoordinatesHash>;

MixedHashMap& reference_world(int side) {
    static std::unique_ptr<MixedHashMap> maps[2];
    std::unique_ptr<MixedHashMap>& map = maps[side > 100];
    if (!map) {
        map = std::make_unique<MixedHashMap>();
        for (int y = -side / 2; y < side - side / 2; ++y)
            for (int x = -side / 2; x < side - side / 2; ++x) map->emplace(gk::Coordinates(x, y), gk::Chunk());
    }
    return *map;
}

unsigned read_view(MixedHashMap& map, const gk::Coordinates& o) {
    unsigned sum = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const gk::Coordinates g(o.x() + x, o.y() + y);
            const auto it = map.find(gk::utils::to_chunk_coordinates(g));
            sum += gk::to_byte(it->second.get(gk::utils::to_local_coordinates(g)));
        }
    return sum;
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

// A cursor walking about the world: steps of one square, a new random
// direction every 32 steps, kept inside the world.
std::vector<gk::Coordinates> cursor_walk(int side) {
    std::mt19937 rng(11);
    const int low = -side / 2 * 16 + 16, high = (side - side / 2) * 16 - 32;
    std::vector<gk::Coordinates> path;
    int x = 3, y = 5, dx = 1, dy = 0;
    for (int i = 0; i < 4096; ++i) {
        if (i % 32 == 0) {
            const int d = int(rng() % 4);
            dx = d == 0 ? 1 : d == 1 ? -1 : 0;
            dy = d == 2 ? 1 : d == 3 ? -1 : 0;
        }
        x = std::min(std::max(x + dx, low), high);
        y = std::min(std::max(y + dy, low), high);
        path.emplace_back(x, y);
    }
    return path;
}

unsigned read_view(gk::Board& board, const gk::Coordinates& o) {
    unsigned sum = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) sum += gk::to_byte(board.get(o.x() + x, o.y() + y));
    return sum;
}

// A 16x16 view read square after square, as a redraw does, following a
// walking cursor: the usual case.
void BM_BoardGetViewWalking(benchmark::State& state) {
    const int side = int(state.range(0));
    gk::Board& board = square_world(side);
    const std::vector<gk::Coordinates> path = cursor_walk(side);
    std::size_t next = 0;
    unsigned sum = 0;
    for (auto _ : state) sum += read_view(board, path[next++ % path.size()]);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 256);
    state.counters["chunks"] = double(board.chunk_count());
}
BENCHMARK(BM_BoardGetViewWalking)->Arg(10)->Arg(1000);

// The same view jumping to a far place on every redraw: every chunk it
// reads is cold.
void BM_BoardGetViewJumping(benchmark::State& state) {
    const int side = int(state.range(0));
    gk::Board& board = square_world(side);
    const std::vector<gk::Coordinates> origins = view_origins(side);
    std::size_t next = 0;
    unsigned sum = 0;
    for (auto _ : state) sum += read_view(board, origins[next++ % origins.size()]);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 256);
    state.counters["chunks"] = double(board.chunk_count());
}
BENCHMARK(BM_BoardGetViewJumping)->Arg(10)->Arg(1000);

void BM_ReferenceGetViewJumping(benchmark::State& state) {
    const int side = int(state.range(0));
    MixedHashMap& map = reference_world(side);
    const std::vector<gk::Coordinates> origins = view_origins(side);
    std::size_t next = 0;
    unsigned sum = 0;
    for (auto _ : state) sum += read_view(map, origins[next++ % origins.size()]);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ReferenceGetViewJumping)->Arg(10)->Arg(1000);

// Adding chunks the board does not hold yet, as a world grows by a row along
// its edge. Each run adds the next row, a chunk per iteration.
void BM_BoardAddNewChunk(benchmark::State& state) {
    const int side = int(state.range(0));
    gk::Board& board = square_world(side);
    static int rows_added[2] = {};
    const int y = side - side / 2 + rows_added[side > 100]++;
    int x = -side / 2;
    for (auto _ : state) board.add_chunk({x++, y}, gk::Chunk());
    state.SetItemsProcessed(state.iterations());
    state.counters["chunks"] = double(board.chunk_count());
}
BENCHMARK(BM_BoardAddNewChunk)->Arg(10)->Arg(1000)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ReferenceAddNewChunk(benchmark::State& state) {
    const int side = int(state.range(0));
    MixedHashMap& map = reference_world(side);
    static int rows_added[2] = {};
    const int y = side - side / 2 + rows_added[side > 100]++;
    int x = -side / 2;
    for (auto _ : state) map.emplace(gk::Coordinates(x++, y), gk::Chunk());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceAddNewChunk)->Arg(10)->Arg(1000)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Every lookup in a chunk far from the one before: the cost of a find
// that the last-chunk memo cannot answer.
void BM_BoardGetScattered(benchmark::State& state) {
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
BENCHMARK(BM_BoardGetScattered)->Arg(10)->Arg(1000);

// The same misses answered by the chunk list handed out by get_chunks()
// (its x ^ y hash), which is what a lookup would cost in it.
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
// the world is generated by the open itself. Games are made and dropped
// outside the timed part.
void BM_FloodOpenGeneratingWorld(benchmark::State& state) {
    quiet_logging();
    std::unique_ptr<gk::Game> game;
    std::size_t opened_chunks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        game = std::make_unique<gk::Game>();
        state.ResumeTiming();
        game->open_square_handler(5, 5, false);
        opened_chunks = game->updated_chunks.size();
    }
    state.counters["chunks_opened"] = double(opened_chunks);
}
BENCHMARK(BM_FloodOpenGeneratingWorld)->Unit(benchmark::kMicrosecond);

// The same flood over chunks the board already holds and has numbered, in
// one long-lived game whose board is put back before each open.
void BM_FloodOpenHeldWorld(benchmark::State& state) {
    const int reach = gk::Game::FLOOD_CHUNK_RADIUS + 1;
    gk::Board world;
    for (int y = -reach; y <= reach; ++y)
        for (int x = -reach; x <= reach; ++x) world.add_chunk({x, y}, gk::Chunk());
    gk::Game game(world);
    game.open_square_handler(5, 5, false);  // numbers every chunk in reach
    for (auto _ : state) {
        state.PauseTiming();
        game.board.replace_chunks(world.get_chunks());
        state.ResumeTiming();
        game.open_square_handler(5, 5, false);
    }
    state.counters["squares_opened"] = double(game.updated_chunks.size() * 256);
}
BENCHMARK(BM_FloodOpenHeldWorld)->Unit(benchmark::kMicrosecond);

// A flood that goes on from the edge of an earlier one, in a game that has
// been playing for a while: each open floods the next band of chunks.
void BM_FloodOpenContinuing(benchmark::State& state) {
    quiet_logging();
    gk::Game game;
    const int step = 16 * (2 * gk::Game::FLOOD_CHUNK_RADIUS + 1);
    int x = 5;
    for (auto _ : state) {
        game.open_square_handler(x, 5, false);
        x += step;
    }
}
BENCHMARK(BM_FloodOpenContinuing)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    return gk::bench::run_with_ratios(argc, argv,
                                      {
                                          {"BM_ReferenceGetViewJumping/1000", "BM_BoardGetViewJumping/1000"},
                                          {"BM_ReferenceGetViewJumping/10", "BM_BoardGetViewJumping/10"},
                                          {"BM_ReferenceAddNewChunk/1000",
                                           "BM_BoardAddNewChunk/1000"},
                                      },
                                      true);
}

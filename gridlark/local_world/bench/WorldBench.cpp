// The world store's costs:
//   gridlark_world_bench [benchmark options]           timings (below)
//   gridlark_world_bench --make-store PATH N           a world of N changed chunks
//   gridlark_world_bench --store-size PATH             bytes on disk per stored chunk
// BM_StoredChunkRead and the BM_PlainSqlite* references are meant to be
// compared in one run. The timings use the world at $GRIDLARK_BENCH_WORLD (default
// /tmp/gridlark-bench-1m.db), made with 1,000,000 chunks when missing.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <boost/asio.hpp>
#include <boost/log/core.hpp>

#include <gk/wire/Framing.h>
#include <gk/local_world/LocalWorld.h>
#include <gk/local_world/SqliteStore.h>
#include <gk/world/Ground.h>

#include "gridlark.pb.h"

namespace {

using gk::Coordinates;
using gk::server::LocalWorld;
using gk::server::SqliteStore;

const gk::server::WorldSettings SETTINGS{20261218, 0.15, 0.05};

std::string bench_world() {
    const char* path = std::getenv("GRIDLARK_BENCH_WORLD");
    return path ? path : "/tmp/gridlark-bench-1m.db";
}

// Chunks a world of long play holds: changed ground in a few large
// patches, added in the order play would add them (patch by patch, in
// batches), each chunk a played chunk (most squares opened).
void make_store(const std::string& path, long count) {
    auto store = SqliteStore::open(path, SETTINGS, SqliteStore::Mode::play);
    auto writer = store->open_writer();
    const gk::FieldSeeder seeder(SETTINGS.density, SETTINGS.variation);
    std::mt19937 rng(7);
    std::vector<gk::server::ChunkRecord> batch;
    const int side = 256;  // patches of 256 x 256 chunks
    long made = 0;
    for (int patch = 0; made < count; ++patch) {
        const int px = (patch % 8) * 4 * side, py = (patch / 8) * 4 * side;
        for (int i = 0; i < side * side && made < count; ++i, ++made) {
            gk::server::ChunkRecord record;
            record.chunk = Coordinates(px + i % side, py + i / side);
            const gk::Chunk chunk = seeder.generate(SETTINGS.seed, record.chunk);
            for (int s = 0; s < 256; ++s) {
                const gk::Square& square = chunk.get(s % 16, s / 16);
                const bool opened = !square.is_mine && rng() % 8 != 0;
                record.bytes[std::size_t(s)] =
                    static_cast<char>((opened ? 1 : 0) | (square.is_mine ? 8 : 0) | ((rng() % 4) << 4));
            }
            batch.push_back(record);
            if (batch.size() == 5000) {
                writer.write(batch);
                batch.clear();
            }
        }
    }
    if (!batch.empty()) writer.write(batch);
}

void ensure_world() {
    struct stat st {};
    if (::stat(bench_world().c_str(), &st) == 0) return;
    std::cerr << "making " << bench_world() << " with 1,000,000 chunks...\n";
    make_store(bench_world(), 1000000);
}

// A request for a chunk nobody changed, far from every stored one, answered
// as the server answers it: the visible form, framed as CHUNK_BYTES.
void BM_UntouchedChunkAnswer(benchmark::State& state) {
    ensure_world();
    boost::asio::io_service io;
    LocalWorld world(io, SqliteStore::open(bench_world(), SETTINGS, SqliteStore::Mode::play), {});
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> far(-100000000, -10000);
    gk::message::MessageWrapper msg;
    msg.set_type(gk::message::MessageWrapper::CHUNK_BYTES);
    std::vector<char> frame;
    for (auto _ : state) {
        const Coordinates c(far(rng), far(rng));
        world.read_visible(c, [&](const std::string& visible) {
            auto* bytes = msg.mutable_chunkbytes();
            bytes->set_x(c.x());
            bytes->set_y(c.y());
            bytes->set_data(visible);
            frame = gk::encode_frame(msg);
        });
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cached"] = double(world.cached_chunks());
}
BENCHMARK(BM_UntouchedChunkAnswer)->Unit(benchmark::kMicrosecond);

// A stored chunk not in memory: read, numbered from its neighbours.
void BM_StoredChunkRead(benchmark::State& state) {
    ensure_world();
    boost::asio::io_service io;
    LocalWorld::Limits limits;
    limits.cache_chunks = 1024;
    LocalWorld world(io, SqliteStore::open(bench_world(), SETTINGS, SqliteStore::Mode::play), limits);
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> in_patch(0, 255);
    std::string seen;
    for (auto _ : state) {
        const Coordinates c(in_patch(rng), in_patch(rng));
        world.read_visible(c, [&](const std::string& visible) { seen = visible; });
        benchmark::DoNotOptimize(seen.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoredChunkRead)->Unit(benchmark::kMicrosecond);

// The bench world opened as a plain program would, read-only; null (the
// benchmark skipped) when it cannot be.
sqlite3* open_plain(benchmark::State& state) {
    ensure_world();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(bench_world().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK)
        return db;
    sqlite3_close(db);
    state.SkipWithError("cannot open the world");
    return nullptr;
}

// The nine point reads of the references below, with the SQLite API on a
// plain connection: chunk (cx, cy) and its eight neighbours in one read
// transaction, row n = 3 * (dy + 1) + dx + 1 into rows[n] when found.
class PlainNineReads {
public:
    // Null (the benchmark skipped) when the world cannot be opened.
    static std::unique_ptr<PlainNineReads> open(benchmark::State& state) {
        sqlite3* db = open_plain(state);
        return db ? std::make_unique<PlainNineReads>(db) : nullptr;
    }

    explicit PlainNineReads(sqlite3* db) : db_(db) {
        sqlite3_prepare_v2(db_, "BEGIN", -1, &begin_, nullptr);
        sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
        sqlite3_prepare_v2(db_, "SELECT squares FROM chunks WHERE key = ?1", -1, &read_, nullptr);
    }
    ~PlainNineReads() {
        sqlite3_finalize(begin_);
        sqlite3_finalize(commit_);
        sqlite3_finalize(read_);
        sqlite3_close(db_);
    }
    PlainNineReads(const PlainNineReads&) = delete;
    PlainNineReads& operator=(const PlainNineReads&) = delete;

    // How many of the nine were found.
    int read(int cx, int cy, unsigned char rows[9][256], bool found[9]) {
        int count = 0;
        sqlite3_step(begin_);
        sqlite3_reset(begin_);
        for (int n = 0; n < 9; ++n) {
            const int dx = n % 3 - 1, dy = n / 3 - 1;
            const std::int64_t key = (std::int64_t(cx + dx) << 32) | (std::int64_t(cy + dy) & 0xffffffff);
            sqlite3_bind_int64(read_, 1, key);
            found[n] = sqlite3_step(read_) == SQLITE_ROW && sqlite3_column_bytes(read_, 0) == 256;
            if (found[n]) {
                std::memcpy(rows[n], sqlite3_column_blob(read_, 0), 256);
                ++count;
            }
            sqlite3_reset(read_);
        }
        sqlite3_step(commit_);
        sqlite3_reset(commit_);
        return count;
    }

private:
    sqlite3* db_;
    sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *read_ = nullptr;
};

// What BM_StoredChunkRead is measured against: a plain program making the
// same reads (a chunk of the same patches and its eight neighbours) with
// the SQLite API in one read transaction, and nothing else.
void BM_PlainSqliteNineReads(benchmark::State& state) {
    const auto reads = PlainNineReads::open(state);
    if (!reads) return;
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> in_patch(0, 255);
    unsigned char rows[9][256];
    bool found_here[9];
    long found = 0;
    for (auto _ : state) {
        const int cx = in_patch(rng), cy = in_patch(rng);
        found += reads->read(cx, cy, rows, found_here);
        benchmark::DoNotOptimize(rows);
    }
    state.counters["found"] = double(found) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSqliteNineReads)->Unit(benchmark::kMicrosecond);

// The same nine rows as BM_PlainSqliteNineReads, in one query (its own
// read transaction): the other way a plain program would read them.
void BM_PlainSqliteOneQuery(benchmark::State& state) {
    sqlite3* db = open_plain(state);
    if (!db) return;
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, squares FROM chunks WHERE key IN (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", -1,
                       &read, nullptr);
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> in_patch(0, 255);
    char squares[9][256];
    long found = 0;
    for (auto _ : state) {
        const int cx = in_patch(rng), cy = in_patch(rng);
        int n = 1;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                sqlite3_bind_int64(read, n++, (std::int64_t(cx + dx) << 32) | (std::int64_t(cy + dy) & 0xffffffff));
        int row = 0;
        while (sqlite3_step(read) == SQLITE_ROW && row < 9)
            if (sqlite3_column_bytes(read, 1) == 256) {
                std::memcpy(squares[row++], sqlite3_column_blob(read, 1), 256);
                ++found;
            }
        sqlite3_reset(read);
        benchmark::DoNotOptimize(squares);
    }
    state.counters["found"] = double(found) / double(state.iterations());
    sqlite3_finalize(read);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSqliteOneQuery)->Unit(benchmark::kMicrosecond);

// BM_PlainSqliteNineReads with the rest of what the answer for a stored
// chunk holds, as a plain program would do it: the chunk numbered from the
// mines of its own squares and the ring of squares around it (a neighbour
// not stored holding none), and the bytes a player may see of it.
void BM_PlainSqliteNineReadsNumbered(benchmark::State& state) {
    const auto reads = PlainNineReads::open(state);
    if (!reads) return;
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> in_patch(0, 255);
    unsigned char rows[9][256];
    bool have[9];
    std::string visible;
    long found = 0;
    for (auto _ : state) {
        const int cx = in_patch(rng), cy = in_patch(rng);
        found += reads->read(cx, cy, rows, have);
        // The mines of the chunk and the ring around it: grid (1, 1) is the
        // chunk's square (0, 0).
        bool mines[18][18];
        for (int gy = 0; gy < 18; ++gy)
            for (int gx = 0; gx < 18; ++gx) {
                const int n = 3 * (gy == 0 ? 0 : gy == 17 ? 2 : 1) + (gx == 0 ? 0 : gx == 17 ? 2 : 1);
                mines[gy][gx] = have[n] && (rows[n][16 * ((gy + 15) % 16) + (gx + 15) % 16] & 8);
            }
        visible.assign(256, '\0');
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                int count = 0;
                for (int dy = 0; dy < 3; ++dy)
                    for (int dx = 0; dx < 3; ++dx) count += (dx != 1 || dy != 1) && mines[y + dy][x + dx];
                const int byte = (rows[4][16 * y + x] & 0x0f) | count << 4;
                const int square_state = byte & 7;
                visible[std::size_t(16 * y + x)] = char(square_state == 1 ? byte : square_state == 2 ? 2 : 0);
            }
        benchmark::DoNotOptimize(visible.data());
    }
    state.counters["found"] = double(found) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSqliteNineReadsNumbered)->Unit(benchmark::kMicrosecond);

// Opening the world of 1,000,000 chunks as a server does before it listens:
// the store, its settings, and the keys of every stored chunk.
void BM_OpenMillionChunkWorld(benchmark::State& state) {
    ensure_world();
    for (auto _ : state) {
        boost::asio::io_service io;
        LocalWorld world(io, SqliteStore::open(bench_world(), SETTINGS, SqliteStore::Mode::play), {});
        benchmark::DoNotOptimize(world.stored_chunks());
        state.counters["stored"] = double(world.stored_chunks());
    }
}
BENCHMARK(BM_OpenMillionChunkWorld)->Unit(benchmark::kMillisecond)->Iterations(3);

// The mines of one untouched chunk, as an action on new ground needs them
// (with its eight neighbours' for the numbers): the seeded generator of
// old worlds against the keyed one of new worlds.
void BM_GroundMines(benchmark::State& state) {
    gk::server::WorldSettings settings = SETTINGS;
    if (state.range(0) == 1) settings = gk::server::new_world_settings(SETTINGS.density, SETTINGS.variation);
    const gk::server::Ground ground(settings);
    int x = 0;
    for (auto _ : state) {
        gk::Chunk chunk = ground.mines(Coordinates(x++, 77));
        benchmark::DoNotOptimize(chunk);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == 1 ? "keyed" : "seeded");
}
BENCHMARK(BM_GroundMines)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    boost::log::core::get()->set_logging_enabled(false);
    if (argc == 4 && std::strcmp(argv[1], "--make-store") == 0) {
        make_store(argv[2], std::atol(argv[3]));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--store-size") == 0) {
        const std::string path = argv[2];
        const auto store = SqliteStore::open(path, SETTINGS, SqliteStore::Mode::read);
        const std::uint64_t chunks = store->chunk_count();
        struct stat st {};
        long long bytes = 0;
        for (const char* suffix : {"", "-wal"})
            if (::stat((path + suffix).c_str(), &st) == 0) bytes += st.st_size;
        std::printf("%llu chunks, %lld bytes on disk, %.1f bytes per chunk\n", (unsigned long long)chunks, bytes,
                    chunks ? double(bytes) / double(chunks) : 0.0);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

// A world store and what can go wrong with it: damaged, cut and emptied
// files, a lost write-ahead log, failed and slow writes (brought in through
// StoreFaults), format-1 worlds, backups, and worlds carried through save
// files without a wrong number.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <sqlite3.h>

#include <gk/SaveLoad.h>
#include <gk/Utils.h>
#include <gk/local_world/ChunkChecksum.h>
#include <gk/local_world/LocalWorld.h>
#include <gk/local_world/SqliteStore.h>
#include <gk/server/OpenWorld.h>
#include <gk/server/SaveFileWorld.h>
#include <gk/world/Ground.h>

#include <gk/testing/LogCapture.h>
#include <gk/testing/RunLoop.h>
#include <gk/testing/WorldTestSupport.h>

namespace gk::server::test {
namespace {

const WorldSettings SEEDED{424242, 0.2, 0.05};

// Chunks by their coordinates, in order.
using ChunkSet = std::set<std::pair<int, int>>;
std::pair<int, int> key(const Coordinates& c) { return {c.x(), c.y()}; }

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A chunk's key as the table holds it (a signed 64-bit integer).
std::string sql_key(const Coordinates& c) { return std::to_string(static_cast<std::int64_t>(ChunkKeySet::key_of(c))); }

void sql(const std::string& path, const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    const std::string why = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << statement << ": " << why;
}

// A chunk of recognisable bytes: every square flagged, no mines, and a
// number pattern that occurs nowhere else in the file.
ChunkRecord marked_record(const Coordinates& c) {
    ChunkRecord record;
    record.chunk = c;
    for (std::size_t i = 0; i < record.bytes.size(); ++i)
        record.bytes[i] = static_cast<char>(FLAGGED | ((i * 7 % 9) << SQUARE_NUMBER_SHIFT));
    return record;
}

class StoreDamage : public ::testing::Test {
protected:
    boost::asio::io_service io;
    TempDir dir;
    std::string path(const std::string& name) const { return dir.path + "/" + name; }

    // A closed world of three marked chunks, its log folded into the file.
    std::string world_of_three(const std::string& name) {
        const std::string p = path(name);
        auto store = SqliteStore::open(p, SEEDED, SqliteStore::Mode::play);
        store->open_writer().write({marked_record({0, 0}), marked_record({5, -3}), marked_record({-7, 2})});
        return p;
    }
};

// The index a server loads its keys from, damaged: it lacks a stored chunk
// and names one that is gone. The full check finds both, and the server
// that took the missing chunk for untouched ground plays it as stored once
// its background check has run.
TEST_F(StoreDamage, TheKeyIndexIsCheckedAndAChunkItLacksIsPlayedAsStored) {
    const std::string p = world_of_three("k.db");
    { SqliteStore::open(p, SEEDED, SqliteStore::Mode::play); }  // folds the log into the file
    // The index is hidden from SQLite (its row kept aside) while the table
    // changes beneath it, then shown again.
    sql(p, "CREATE TABLE aside AS SELECT * FROM sqlite_master WHERE name = 'chunk_keys';"
           "PRAGMA writable_schema=ON; DELETE FROM sqlite_master WHERE name = 'chunk_keys'");
    const ChunkRecord unindexed = marked_record({9, 9});
    static const char digits[] = "0123456789abcdef";
    std::string squares;
    for (char byte : unindexed.bytes) {
        squares += digits[(byte >> 4) & 15];
        squares += digits[byte & 15];
    }
    const auto checksum = static_cast<std::int64_t>(
        chunk_checksum(ChunkKeySet::key_of(unindexed.chunk), unindexed.bytes.data()));
    sql(p, "INSERT INTO chunks(key, squares, checksum) VALUES(" + sql_key(unindexed.chunk) + ", X'" + squares + "', " +
               std::to_string(checksum) + ")");
    sql(p, "DELETE FROM chunks WHERE key = " + sql_key({5, -3}));
    sql(p, "PRAGMA writable_schema=ON; INSERT INTO sqlite_master SELECT * FROM aside");
    sql(p, "DROP TABLE aside");

    const StoreCheck found = SqliteStore::open(p, WorldSettings(), SqliteStore::Mode::read)->check();
    EXPECT_EQ(found.chunks, 3u);
    ASSERT_EQ(found.unindexed.size(), 1u);
    EXPECT_EQ(key(found.unindexed.front()), key({9, 9}));
    const std::string all_problems = [&] {
        std::string text;
        for (const std::string& problem : found.file_problems) text += problem + "\n";
        return text;
    }();
    EXPECT_NE(all_problems.find("the index of chunk keys is damaged: it lacks 1 of the stored chunks and names 1 "
                                "that are not stored; rebuild it with sqlite3 " + p + " 'REINDEX chunk_keys'"),
              std::string::npos)
        << all_problems;

    LocalWorld::Limits limits;
    limits.check_in_background = true;
    LocalWorld world(io, SqliteStore::open(p, WorldSettings(), SqliteStore::Mode::play), limits);
    EXPECT_TRUE(gk::test::run_until(io, [&] { return world.inspect({9, 9}).get(0, 0).state == FLAGGED; }))
        << "the chunk the index lacks is still taken for untouched ground";
    EXPECT_EQ(world.stored_chunks(), 4u) << "the key the index names for nothing is harmless, not gone";
}

// ------------------------------------------------------------ damaged files

TEST_F(StoreDamage, DamagedFilesAreRefusedOrTheirChunksNamed) {
    struct Case {
        const char* what;
        // Damages the closed world at the path.
        std::function<void(const std::string&)> damage;
        // Opening refuses with this, or (empty) opens and check() names
        // these chunks.
        std::string refusal;
        ChunkSet damaged;
    };
    const Case cases[] = {
        {"empty file", [](const std::string& p) { put_file_bytes(p, ""); }, "is an empty file", {}},
        {"cut inside the header", [](const std::string& p) { put_file_bytes(p, file_bytes(p).substr(0, 60)); },
         "cut short inside its header", {}},
        {"cut to 60%",
         [](const std::string& p) {
             const std::string bytes = file_bytes(p);
             put_file_bytes(p, bytes.substr(0, bytes.size() * 6 / 10));
         },
         "the file is cut short", {}},
        {"cut by one byte",
         [](const std::string& p) {
             const std::string bytes = file_bytes(p);
             put_file_bytes(p, bytes.substr(0, bytes.size() - 1));
         },
         "the file is cut short", {}},
        {"a flipped bit in a chunk row's squares",
         [](const std::string& p) {
             std::string bytes = file_bytes(p);
             const std::string marked(marked_record({5, -3}).bytes.data(), Chunk::BYTE_SIZE);
             // All three chunks hold the same squares: damage the second.
             const std::size_t first = bytes.find(marked);
             const std::size_t second = bytes.find(marked, first + 1);
             ASSERT_NE(second, std::string::npos);
             bytes[second + 100] ^= 0x10;
             put_file_bytes(p, bytes);
         },
         "", {}},
        {"squares changed through SQL, checksum left",
         [](const std::string& p) {
             sql(p, "UPDATE chunks SET squares = zeroblob(256) WHERE key = " + sql_key({-7, 2}));
         },
         "", {{-7, 2}}},
        {"a row moved to another key",
         [](const std::string& p) {
             sql(p, "UPDATE chunks SET key = " + sql_key({1, 1}) + " WHERE key = " + sql_key({0, 0}));
         },
         "", {{1, 1}}},
        {"a row of the wrong length",
         [](const std::string& p) {
             sql(p, "UPDATE chunks SET squares = zeroblob(200) WHERE key = " + sql_key({5, -3}));
         },
         "", {{5, -3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = world_of_three(std::string("w") + std::to_string(&c - cases) + ".db");
        c.damage(p);
        if (!c.refusal.empty()) {
            for (SqliteStore::Mode mode : {SqliteStore::Mode::play, SqliteStore::Mode::read}) {
                try {
                    SqliteStore::open(p, SEEDED, mode);
                    ADD_FAILURE() << "opened; expected: " << c.refusal;
                } catch (const StoreError& e) {
                    EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
                }
            }
            continue;
        }
        auto store = SqliteStore::open(p, SEEDED, SqliteStore::Mode::play);
        const StoreCheck found = store->check();
        EXPECT_TRUE(found.finished);
        EXPECT_EQ(found.chunks, 3u);
        ChunkSet named;
        for (const auto& [chunk, why] : found.damaged) {
            named.insert(key(chunk));
            EXPECT_NE(why.find("chunk " + std::to_string(chunk.x()) + ":" + std::to_string(chunk.y())),
                      std::string::npos)
                << why;
        }
        if (c.damaged.empty()) {
            // Raw damage: the chunk it hit, or SQLite's own structure.
            EXPECT_FALSE(found.sound());
            EXPECT_TRUE(named.empty() || named == (ChunkSet{{5, -3}}));
        } else {
            EXPECT_EQ(named, c.damaged);
        }
        // Every damaged chunk is refused on reading, the others read.
        for (const Coordinates chunk : {Coordinates(0, 0), Coordinates(5, -3), Coordinates(-7, 2), Coordinates(1, 1)}) {
            Chunk out;
            if (named.count(key(chunk))) {
                EXPECT_THROW(store->read(chunk, out), DamagedChunk) << chunk.x() << ":" << chunk.y();
            } else if (found.file_problems.empty()) {
                EXPECT_NO_THROW(store->read(chunk, out)) << chunk.x() << ":" << chunk.y();
            }
        }
    }
}

// A world whose process died, and whose log was then lost, is refused with
// the loss named; the option opens it as its file has it. A world stopped
// cleanly opens without its log.
TEST_F(StoreDamage, ALostWriteAheadLogIsRefusedUnlessAccepted) {
    const std::string live = path("live.db"), dead = path("dead.db"), clean = path("clean.db");
    auto store = SqliteStore::open(live, SEEDED, SqliteStore::Mode::play);
    store->open_writer().write({marked_record({2, 2})});
    // What a kill leaves: the file as it is now, its log beside it. Then
    // the log is gone.
    put_file_bytes(dead, file_bytes(live));
    ASSERT_FALSE(file_bytes(live + "-wal").empty()) << "the write should wait in the log";
    try {
        SqliteStore::open(dead, SEEDED, SqliteStore::Mode::play);
        ADD_FAILURE() << "a world without its log opened";
    } catch (const StoreError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("did not stop cleanly"), std::string::npos) << what;
        EXPECT_NE(what.find("dead.db-wal' is missing"), std::string::npos) << what;
        EXPECT_NE(what.find("--accept-lost-log"), std::string::npos) << what;
    }
    SqliteStore::Options accept;
    accept.accept_lost_log = true;
    {
        auto opened = SqliteStore::open(dead, SEEDED, SqliteStore::Mode::play, accept);
        Chunk out;
        EXPECT_FALSE(opened->read({2, 2}, out)) << "the chunk was in the lost log only";
    }
    // Stopped cleanly now: opens without a log, and without the option.
    EXPECT_NO_THROW(SqliteStore::open(dead, SEEDED, SqliteStore::Mode::play));

    store.reset();
    put_file_bytes(clean, file_bytes(live));
    ASSERT_NE(::access((live + "-wal").c_str(), F_OK), 0) << "a clean stop folds the log in";
    auto reopened = SqliteStore::open(clean, SEEDED, SqliteStore::Mode::play);
    Chunk out;
    EXPECT_TRUE(reopened->read({2, 2}, out));
}

// ------------------------------------------------------- playing on damage

// Faults a test turns on and off: failing writes of chosen chunks, a disk
// that holds writes until released, rows that read back damaged.
class TestFaults : public StoreFaults {
public:
    void on_write(const Coordinates& c) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++writes_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_writes; });
        if (failing.count(key(c))) throw SqliteError(SQLITE_IOERR_WRITE, "disk I/O error (a bad page)");
    }
    void on_read(const Coordinates& c, std::array<char, Chunk::BYTE_SIZE>& squares) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (damaged.count(key(c))) squares[17] ^= 0x40;
        if (unreadable.count(key(c))) throw SqliteError(SQLITE_IOERR_READ, "disk I/O error (a bad page)");
    }

    void set(const std::function<void(TestFaults&)>& change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change(*this);
        }
        changed_.notify_all();
    }
    bool wait_for_writes(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return writes_ >= count; });
    }
    // The writer's thread counts them: read under the lock.
    int writes_seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

    ChunkSet failing;
    ChunkSet damaged;
    ChunkSet unreadable;
    bool hold_writes = false;

private:
    int writes_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
};

class StoreFaultsTest : public StoreDamage {
protected:
    std::shared_ptr<TestFaults> faults = std::make_shared<TestFaults>();

    std::unique_ptr<LocalWorld> world_on(const std::string& name) {
        SqliteStore::Options options;
        options.faults = faults;
        return std::make_unique<LocalWorld>(io, SqliteStore::open(path(name), SEEDED, SqliteStore::Mode::play, options),
                                            LocalWorld::Limits{});
    }
    bool settle(const std::function<bool()>& fn) { return gk::test::run_until(io, fn); }
};

// One chunk the store refuses does not hold back the others, the failure
// is logged at once, and the chunk is written once the store takes it. The
// store's stats count what was written and refused, and how long the
// refused change has waited.
TEST_F(StoreFaultsTest, OneFailingChunkDoesNotStopTheOthers) {
    using Clock = std::chrono::steady_clock;
    gk::test::LogCapture log;
    auto world = world_on("w.db");
    const StoreStats fresh = world->store_stats();
    EXPECT_EQ(fresh.kind, StoreStats::Kind::file);
    EXPECT_EQ(fresh.write_batches + fresh.written_chunks + fresh.write_failures + fresh.unwritten_chunks, 0u);
    EXPECT_EQ(fresh.oldest_unwritten.count(), 0);
    faults->set([](TestFaults& f) { f.failing = {{1, 0}}; });
    const auto first_change = Clock::now();
    for (int cx = 0; cx < 4; ++cx) world->apply({Action::Kind::flag, 16 * cx + 2, 2});
    const auto last_change = Clock::now();
    ASSERT_TRUE(settle([&] { return world->unwritten_chunks() == 1; }));
    // The batch of four refused, then each chunk alone: three written, one
    // refused (and again every second since).
    const StoreStats failing = world->store_stats();
    EXPECT_EQ(failing.write_batches, 3u);
    EXPECT_EQ(failing.written_chunks, 3u);
    EXPECT_GE(failing.write_failures, 2u);
    EXPECT_EQ(failing.unwritten_chunks, 1u);
    ASSERT_TRUE(settle([&] { return log.text().find("Cannot write world") != std::string::npos; }));
    EXPECT_NE(log.text().find("disk I/O error (a bad page); 1 changed chunks stay in memory"), std::string::npos)
        << log.text();
    EXPECT_TRUE(world->store_failed());
    {
        auto reader = SqliteStore::open(path("w.db"), SEEDED, SqliteStore::Mode::read);
        Chunk out;
        for (int cx = 0; cx < 4; ++cx) EXPECT_EQ(reader->read({cx, 0}, out), cx != 1) << cx;
    }
    // The refused chunk stays playable meanwhile.
    world->apply({Action::Kind::flag, 16 + 5, 5});
    EXPECT_EQ(world->inspect({1, 0}).get(5, 5).state, FLAGGED);
    // Once the newer change is with the writer too, the wait still counts
    // from the first change not written.
    gk::test::run_for(io, 2 * LocalWorld::WRITE_INTERVAL);
    const auto waited_at_least = Clock::now() - last_change;
    const StoreStats newer = world->store_stats();
    const auto waited_at_most = Clock::now() - first_change;
    EXPECT_GE(newer.oldest_unwritten, waited_at_least);
    EXPECT_LE(newer.oldest_unwritten, waited_at_most);

    faults->set([](TestFaults& f) { f.failing.clear(); });
    ASSERT_TRUE(settle([&] { return world->unwritten_chunks() == 0; }));
    const StoreStats recovered = world->store_stats();
    EXPECT_EQ(recovered.written_chunks, 4u);
    EXPECT_EQ(recovered.unwritten_chunks, 0u);
    EXPECT_EQ(recovered.oldest_unwritten.count(), 0);
    EXPECT_NO_THROW(world->close());
    EXPECT_TRUE(world->store_failed()) << "the failure is remembered for the exit status";
    auto reader = SqliteStore::open(path("w.db"), SEEDED, SqliteStore::Mode::read);
    Chunk out;
    ASSERT_TRUE(reader->read({1, 0}, out));
    EXPECT_EQ(out.get(5, 5).state, FLAGGED);
}

// A store that takes no writes at all: close() says how much is lost.
TEST_F(StoreFaultsTest, ChangesAStoreNeverTakesAreReportedLostAtClose) {
    auto world = world_on("w.db");
    faults->set([](TestFaults& f) { f.failing = {{0, 0}, {1, 0}}; });
    world->apply({Action::Kind::flag, 2, 2});
    world->apply({Action::Kind::flag, 18, 2});
    ASSERT_TRUE(settle([&] { return faults->writes_seen() >= 2 && world->store_failed(); }));
    try {
        world->close();
        ADD_FAILURE() << "nothing was written, and close() did not say so";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("2 changed chunks could not be written"), std::string::npos) << e.what();
    }
}

// A slow disk holds the writer, never the game: actions and answers go on
// while a write waits, and the changes land when the disk lets them.
TEST_F(StoreFaultsTest, ASlowDiskHoldsOnlyTheWriter) {
    auto world = world_on("w.db");
    faults->set([](TestFaults& f) { f.hold_writes = true; });
    world->apply({Action::Kind::flag, 2, 2});
    ASSERT_TRUE(settle([&] { return faults->writes_seen() >= 1; }));
    const auto held_since = std::chrono::steady_clock::now();
    // The writer is inside a write now, and stays there.
    for (int i = 0; i < 50; ++i) world->apply({Action::Kind::flag, 16 * (i % 5) + 4, 4 + i / 5});
    // The change being written is the oldest waiting, older than those
    // made since.
    EXPECT_GE(world->store_stats().oldest_unwritten, std::chrono::steady_clock::now() - held_since);
    EXPECT_EQ(world->store_stats().write_batches, 0u);
    std::string seen;
    world->read_visible({0, 0}, [&](const std::string& visible) { seen = visible; });
    EXPECT_EQ(seen[16 * 2 + 2], char(FLAGGED));
    EXPECT_EQ(world->unwritten_chunks(), 5u);
    faults->set([](TestFaults& f) { f.hold_writes = false; });
    ASSERT_TRUE(settle([&] { return world->unwritten_chunks() == 0; }));
    EXPECT_FALSE(world->store_failed());
    // The held batch, then the five chunks changed meanwhile in one.
    const StoreStats written = world->store_stats();
    EXPECT_EQ(written.write_batches, 2u);
    EXPECT_EQ(written.written_chunks, 6u);
    EXPECT_EQ(written.write_failures, 0u);
}

// A chunk that reads back damaged is neither shown nor played on, nor are
// chunks whose numbers need its mines; it is logged once; the rest of the
// world plays on.
TEST_F(StoreFaultsTest, ADamagedChunkIsRefusedNotShown) {
    {
        auto world = world_on("w.db");
        world->apply({Action::Kind::flag, 2, 2});
        world->apply({Action::Kind::flag, 16 * 10 + 2, 2});
        ASSERT_NO_THROW(world->close());
    }
    faults->set([](TestFaults& f) { f.damaged = {{0, 0}}; });
    gk::test::LogCapture log;
    auto world = world_on("w.db");
    int answers = 0;
    for (int i = 0; i < 3; ++i) world->read_visible({0, 0}, [&](const std::string&) { ++answers; });
    EXPECT_EQ(answers, 0);
    // An untouched neighbour shows closed, which it is; opening it needs
    // the damaged chunk's mines for its numbers, and is dropped.
    world->read_visible({1, 0}, [&](const std::string&) { ++answers; });
    EXPECT_EQ(answers, 1);
    world->apply({Action::Kind::open, 16 + 8, 8});
    EXPECT_EQ(world->stored_chunks(), 2u);
    world->apply({Action::Kind::flag, 3, 3});
    std::string seen;
    world->read_visible({10, 0}, [&](const std::string& visible) { seen = visible; });
    EXPECT_EQ(seen[16 * 2 + 2], char(FLAGGED)) << "the sound chunk is shown";
    world->apply({Action::Kind::flag, 16 * 10 + 3, 3});
    EXPECT_EQ(world->inspect({10, 0}).get(3, 3).state, FLAGGED);
    std::size_t reports = 0;
    for (const std::string& line : log.lines())
        if (line.find("chunk 0:0 is damaged: its checksum does not match") != std::string::npos) ++reports;
    EXPECT_EQ(reports, 1u) << log.text();
    EXPECT_EQ(world->unwritten_chunks(), 1u) << "only the sound chunk changed";
}

// Chunks read together come out as read one by one, found or not, and
// what fails is what reads one by one would meet first: a damaged chunk
// before one that cannot be read is reported as damaged, and the other
// way round the read error.
TEST_F(StoreFaultsTest, ChunksReadTogetherFailAsReadsOneByOne) {
    const std::vector<Coordinates> stored = {{0, 0}, {1, 0}, {2, 0}, {-1, 5}};
    {
        auto store = SqliteStore::open(path("w.db"), SEEDED, SqliteStore::Mode::play);
        std::vector<ChunkRecord> records;
        for (const Coordinates& c : stored) records.push_back(marked_record(c));
        // One chunk unlike the others, so that a mix-up of places shows.
        records[2].bytes[40] = char(OPENED);
        store->open_writer().write(records);
    }
    SqliteStore::Options options;
    options.faults = faults;
    auto store = SqliteStore::open(path("w.db"), SEEDED, SqliteStore::Mode::read, options);
    const std::vector<Coordinates> asked = {{2, 0}, {7, 7}, {0, 0}, {-1, 5}, {1, 0}};
    const struct {
        const char* what;
        ChunkSet damaged, unreadable;
        std::string outcome;
    } cases[] = {
        {"sound", {}, {}, "read"},
        {"one damaged", {{-1, 5}}, {}, "damaged -1:5"},
        {"the first asked damaged", {{2, 0}}, {}, "damaged 2:0"},
        {"damaged before unreadable", {{0, 0}}, {{1, 0}}, "damaged 0:0"},
        {"unreadable before damaged", {{1, 0}}, {{0, 0}}, "unreadable"},
        {"two damaged", {{1, 0}, {0, 0}}, {}, "damaged 0:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        faults->set([&c](TestFaults& f) {
            f.damaged = c.damaged;
            f.unreadable = c.unreadable;
        });
        const auto outcome = [](const std::function<void()>& reads) -> std::string {
            try {
                reads();
            } catch (const DamagedChunk& e) {
                return "damaged " + std::to_string(e.chunk().x()) + ":" + std::to_string(e.chunk().y());
            } catch (const SqliteError&) {
                return "unreadable";
            }
            return "read";
        };
        std::vector<Chunk> one_by_one(asked.size());
        std::vector<bool> found_one_by_one(asked.size());
        EXPECT_EQ(outcome([&] {
                      for (std::size_t i = 0; i < asked.size(); ++i)
                          found_one_by_one[i] = store->read(asked[i], one_by_one[i]);
                  }),
                  c.outcome);
        std::vector<Chunk> together(asked.size());
        bool found[5] = {};
        EXPECT_EQ(outcome([&] { store->read(asked.data(), asked.size(), together.data(), found); }), c.outcome);
        if (c.outcome != "read") continue;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(found[i], found_one_by_one[i]) << i;
            EXPECT_EQ(found[i], asked[i].x() != 7) << i;
            if (found[i]) {
                EXPECT_EQ(bytes_of(together[i]), bytes_of(one_by_one[i])) << i;
            }
        }
        EXPECT_EQ(together[0].get(8, 2).state, OPENED) << "chunk 2:0 where it was asked";
    }
}

// The checksums stored in every world so far: changed, no world made
// before would open sound. Made side by side, any number of chunks at
// once, each comes out as made alone.
TEST(ChunkChecksum, StaysWhatWorldsHoldAndComesOutTheSameSideBySide) {
    char counting[256], zeros[256] = {};
    for (int i = 0; i < 256; ++i) counting[i] = char(i * 37 + 11);
    EXPECT_EQ(chunk_checksum(0, zeros), 0x5e297c78231cfbb2ULL);
    EXPECT_EQ(chunk_checksum(0x00000005fffffffdULL, counting), 0x6074ac9554c91fd9ULL);
    EXPECT_EQ(chunk_checksum(0xfff0000000000001ULL, counting), 0x778d2b2564982deeULL);

    std::mt19937_64 rng(3);
    std::vector<std::array<char, 256>> squares(40);
    std::vector<std::uint64_t> keys(squares.size());
    for (std::size_t i = 0; i < squares.size(); ++i) {
        keys[i] = rng();
        for (char& b : squares[i]) b = char(rng());
    }
    for (const std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(9), std::size_t(16), std::size_t(17),
                                    std::size_t(40)}) {
        std::vector<const char*> at;
        for (std::size_t i = 0; i < count; ++i) at.push_back(squares[i].data());
        std::vector<std::uint64_t> sums(count + 1, 77);
        chunk_checksums(count, keys.data(), at.data(), sums.data());
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(sums[i], chunk_checksum(keys[i], squares[i].data())) << count << " at once, chunk " << i;
        EXPECT_EQ(sums[count], 77u) << "nothing written past the last";
    }
}

// ------------------------------------------------------------- old worlds

// A world made before checksums and keyed ground (table format 1) opens,
// is brought to format 2, and keeps its seeded ground and its chunks.
TEST_F(StoreDamage, FormatOneWorldsOpenAndKeepTheirGround) {
    const std::string p = path("old.db");
    const ChunkRecord record = marked_record({3, -4});
    sql(p, "PRAGMA journal_mode=WAL;"
           "CREATE TABLE world(name TEXT PRIMARY KEY, value) WITHOUT ROWID;"
           "CREATE TABLE chunks(key INTEGER PRIMARY KEY, squares BLOB NOT NULL,"
           " x INTEGER GENERATED ALWAYS AS (key >> 32) VIRTUAL,"
           " y INTEGER GENERATED ALWAYS AS ((key & 4294967295) - ((key & 2147483648) << 1)) VIRTUAL);"
           "INSERT INTO world VALUES('seed', 424242), ('density', 0.2), ('variation', 0.05);"
           "PRAGMA application_id=" + std::to_string(0x674c726b) + "; PRAGMA user_version=1;");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* put = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO chunks(key, squares) VALUES(?1, ?2)", -1, &put, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(ChunkKeySet::key_of(record.chunk)));
        sqlite3_bind_blob(put, 2, record.bytes.data(), int(record.bytes.size()), SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(put), SQLITE_DONE);
        sqlite3_finalize(put);
        sqlite3_close(db);
    }
    // Read beside a server, before it is brought up: no checksums to check.
    {
        auto reader = SqliteStore::open(p, WorldSettings(), SqliteStore::Mode::read);
        Chunk out;
        EXPECT_TRUE(reader->read({3, -4}, out));
        EXPECT_EQ(reader->settings().generator, GroundGenerator::seeded);
    }
    {
        LocalWorld world(io, SqliteStore::open(p, new_world_settings(0.5, 0.0), SqliteStore::Mode::play), {});
        EXPECT_TRUE(world.settings().same_ground(SEEDED));
        EXPECT_EQ(world.inspect({3, -4}).get(0, 0).state, FLAGGED);
        const Chunk untouched = world.inspect({40, 40});
        const Chunk seeded = FieldSeeder(0.2, 0.05).generate(424242, {40, 40});
        for (int y = 0; y < CHUNK_SIZE; ++y)
            for (int x = 0; x < CHUNK_SIZE; ++x) ASSERT_EQ(untouched.get(x, y).is_mine, seeded.get(x, y).is_mine);
    }
    auto store = SqliteStore::open(p, WorldSettings(), SqliteStore::Mode::read);
    const StoreCheck found = store->check();
    EXPECT_TRUE(found.sound());
    EXPECT_EQ(found.chunks, 1u);
}

// New worlds are keyed and keep their key; the key is not in the log.
TEST_F(StoreDamage, NewWorldsKeepTheirKeyedGround) {
    gk::test::LogCapture log;
    const WorldSettings made = new_world_settings(0.2, 0.05);
    Chunk first;
    {
        LocalWorld world(io, SqliteStore::open(path("k.db"), made, SqliteStore::Mode::play), {});
        first = world.inspect({8, 8});
    }
    LocalWorld again(io, SqliteStore::open(path("k.db"), new_world_settings(0.2, 0.05), SqliteStore::Mode::play), {});
    EXPECT_TRUE(again.settings().same_ground(made));
    EXPECT_EQ(again.inspect({8, 8}), first);
    std::ostringstream hex;
    for (std::uint8_t byte : made.key) hex << std::hex << (byte >> 4) << (byte & 15);
    EXPECT_EQ(log.text().find(hex.str().substr(0, 16)), std::string::npos);
}

// ---------------------------------------------------------------- backup

// A backup taken while a world is played and written is a world of its
// own: consistent, stopped cleanly, holding what was written before it.
TEST_F(StoreFaultsTest, ABackupOfALiveWorldIsAWorld) {
    auto world = world_on("live.db");
    for (const Action& action : random_actions(200, 5)) world->apply(action);
    ASSERT_TRUE(settle([&] { return world->unwritten_chunks() == 0; }));
    const std::uint64_t stored = world->stored_chunks();
    {
        auto reader = SqliteStore::open(path("live.db"), WorldSettings(), SqliteStore::Mode::read);
        reader->backup(path("copy.db"));
        EXPECT_THROW(reader->backup(path("copy.db")), StoreError) << "a backup never overwrites";
    }
    world->apply({Action::Kind::flag, 500, 500});  // after the backup
    EXPECT_EQ(::access(path("copy.db.part").c_str(), F_OK), -1);
    LocalWorld copy(io, SqliteStore::open(path("copy.db"), WorldSettings(), SqliteStore::Mode::play), {});
    EXPECT_EQ(copy.stored_chunks(), stored);
    EXPECT_TRUE(copy.settings().same_ground(world->settings()));
    for (int cy = -3; cy <= 3; ++cy)
        for (int cx = -3; cx <= 3; ++cx)
            ASSERT_EQ(bytes_of(copy.inspect({cx, cy})), bytes_of(world->inspect({cx, cy}))) << cx << ":" << cy;
    EXPECT_EQ(copy.inspect({31, 31}).get(4, 4).state, CLOSED);
}

// ---------------------------------------------------- worlds in save files

// A world exported and imported into a new world is the same world: every
// chunk, stored or not, shows the same squares and right numbers. A save
// file without its world (a client's) lands on the new world's ground with
// its numbers counted again.
// Squares numbered 8 are raw bytes 0x80 to 0xFF in a save file, which is
// then not UTF-8: the world's own member is still read from it.
TEST_F(StoreDamage, AWorldIsReadFromAFileWhoseChunksAreNotUtf8) {
    const WorldSettings keyed = new_world_settings(0.2, 0.05);
    {
        auto store = SqliteStore::open(path("eights.db"), keyed, SqliteStore::Mode::play);
        ChunkRecord eights;
        eights.chunk = Coordinates(1, 2);
        // 0xC3 0xA8 is well-formed UTF-8 by chance, 0xE0 0x80 is not, and
        // 0xF4 ends the string in the middle of a sequence.
        const unsigned char pattern[] = {0x88, 0xC3, 0xA8, 0xE0, 0x80, 0xFF, 0xF4};
        for (std::size_t i = 0; i < eights.bytes.size(); ++i)
            eights.bytes[i] = static_cast<char>(pattern[i % sizeof pattern]);
        eights.bytes.back() = static_cast<char>(0xF4);
        store->open_writer().write({eights});
    }
    ASSERT_EQ(export_world(path("eights.db"), path("eights.json")).chunks, 1u);
    const auto carried = read_save_file_world(path("eights.json"));
    ASSERT_TRUE(carried);
    EXPECT_TRUE(carried->settings.same_ground(keyed));
}

TEST_F(StoreDamage, ExportAndImportKeepEveryNumberRight) {
    const WorldSettings keyed = new_world_settings(0.2, 0.05);
    {
        LocalWorld played(io, SqliteStore::open(path("a.db"), keyed, SqliteStore::Mode::play), {});
        for (const Action& action : random_actions(400, 23)) played.apply(action);
    }
    const std::uint64_t exported = export_world(path("a.db"), path("a.json")).chunks;
    ASSERT_GT(exported, 5u);
    // The client's reader takes the file, and passes over the world.
    const auto loaded = Loader::loadGame(path("a.json"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->board.chunk_count(), exported);
    const auto carried = read_save_file_world(path("a.json"));
    ASSERT_TRUE(carried);
    EXPECT_TRUE(carried->settings.same_ground(keyed));
    EXPECT_TRUE(carried->players && carried->players->empty()) << "a world without players carries an empty list";

    ServerOptions options;
    options.density = 0.5;  // a new world takes the file's, not these
    const ImportReport imported = import_world(path("b.db"), path("a.json"), options);
    EXPECT_TRUE(imported.made_from_file);
    EXPECT_FALSE(imported.on_other_ground);
    EXPECT_EQ(imported.renumbered, 0u);
    {
        LocalWorld a(io, SqliteStore::open(path("a.db"), WorldSettings(), SqliteStore::Mode::play), {});
        LocalWorld b(io, SqliteStore::open(path("b.db"), WorldSettings(), SqliteStore::Mode::play), {});
        for (int cy = -4; cy <= 4; ++cy)
            for (int cx = -4; cx <= 4; ++cx) {
                ASSERT_EQ(bytes_of(b.inspect({cx, cy})), bytes_of(a.inspect({cx, cy}))) << cx << ":" << cy;
                ASSERT_NO_FATAL_FAILURE(expect_numbers_right(b, {cx, cy}));
            }
    }

    // Into another existing world: refused, unless asked; then its numbers
    // are counted again from that world's mines.
    { SqliteStore::open(path("c.db"), new_world_settings(0.2, 0.05), SqliteStore::Mode::play); }
    try {
        import_world(path("c.db"), path("a.json"), options);
        ADD_FAILURE() << "a file of another world was imported";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("--into-other-world"), std::string::npos) << e.what();
    }
    options.into_other_world = true;
    const ImportReport laid = import_world(path("c.db"), path("a.json"), options);
    EXPECT_TRUE(laid.on_other_ground);

    // A client's own save: no world in it.
    ASSERT_TRUE(Saver::saveGame(Game(Board(loaded->board)), path("client.json")));
    EXPECT_FALSE(read_save_file_world(path("client.json")));
    options.into_other_world = false;
    const ImportReport client = import_world(path("d.db"), path("client.json"), options);
    EXPECT_FALSE(client.made_from_file);
    EXPECT_TRUE(client.on_other_ground);
    for (const std::string name : {"c.db", "d.db"}) {
        SCOPED_TRACE(name);
        LocalWorld w(io, SqliteStore::open(path(name), WorldSettings(), SqliteStore::Mode::play), {});
        for (int cy = -4; cy <= 4; ++cy)
            for (int cx = -4; cx <= 4; ++cx) {
                ASSERT_NO_FATAL_FAILURE(expect_numbers_right(w, {cx, cy}));
                // Mines and states are the file's; only numbers may differ.
                const Chunk* in_file = loaded->board.find_chunk({cx, cy});
                if (!in_file) continue;
                const Chunk here = w.inspect({cx, cy});
                for (int y = 0; y < CHUNK_SIZE; ++y)
                    for (int x = 0; x < CHUNK_SIZE; ++x) {
                        ASSERT_EQ(here.get(x, y).is_mine, in_file->get(x, y).is_mine);
                        ASSERT_EQ(here.get(x, y).state, in_file->get(x, y).state);
                    }
            }
    }
    // The rows hold the numbers counted again, so an export says them too.
    auto d_store = SqliteStore::open(path("d.db"), WorldSettings(), SqliteStore::Mode::read);
    LocalWorld d(io, SqliteStore::open(path("d.db"), WorldSettings(), SqliteStore::Mode::play), {});
    loaded->board.for_each_chunk([&](const Coordinates& c, const Chunk&) {
        Chunk row;
        ASSERT_TRUE(d_store->read(c, row));
        const Chunk numbered = d.inspect(c);
        for (int y = 0; y < CHUNK_SIZE; ++y)
            for (int x = 0; x < CHUNK_SIZE; ++x)
                if (row.get(x, y).state != CLOSED) {
                    ASSERT_EQ(row.get(x, y).number, numbered.get(x, y).number);
                }
    });

    // One chunk opened to its edges, numbered as if nothing lay around it:
    // on a world's ground, its edges count that world's mines.
    Board lone;
    Chunk opened;
    for (int y = 0; y < CHUNK_SIZE; ++y)
        for (int x = 0; x < CHUNK_SIZE; ++x) opened.get(x, y).state = OPENED;
    lone.add_chunk({0, 0}, opened);
    ASSERT_TRUE(Saver::saveGame(Game(std::move(lone)), path("lone.json")));
    const ImportReport edges = import_world(path("e.db"), path("lone.json"), options);
    EXPECT_GT(edges.renumbered, 0u);
    EXPECT_LE(edges.renumbered, 60u) << "only the edge squares have neighbours outside";
    LocalWorld e(io, SqliteStore::open(path("e.db"), WorldSettings(), SqliteStore::Mode::play), {});
    for (const Coordinates c : {Coordinates(0, 0), Coordinates(1, 0), Coordinates(-1, -1)})
        ASSERT_NO_FATAL_FAILURE(expect_numbers_right(e, c));
}

// A save file's players are taken only as a joining player would be: a
// token's hash, never a token; a name the server would take.
TEST_F(StoreDamage, ASaveFilesPlayersAreCheckedBeforeTheyAreTaken) {
    const std::string hash(64, 'a');
    auto file_with = [&](const std::string& players) {
        put_file_bytes(path("p.json"),
                       "{\"version\":1,\"world\":{\"density\":0.2,\"generator\":\"splitmix64-seed\",\"seed\":7,"
                       "\"variation\":0.05,\"players\":" + players + "}}");
        return path("p.json");
    };
    auto player = [](const std::string& hash, const std::string& name, const std::string& x = "-3",
                     const std::string& opens = "6") {
        return "{\"token_sha256\":\"" + hash + "\",\"name\":\"" + name + "\",\"score\":5,\"opens\":" + opens +
               ",\"mines\":1,\"flags\":2,\"x\":" + x + ",\"y\":4}";
    };
    const auto read =
        read_save_file_world(file_with("[" + player(hash, "ann") + "," + player(std::string(64, 'b'), "") + "]"));
    ASSERT_TRUE(read && read->players);
    ASSERT_EQ(read->players->size(), 2u);
    const PlayerRecord& ann = read->players->front();
    EXPECT_EQ(ann.key, hash);
    EXPECT_EQ(ann.name, "ann");
    EXPECT_EQ(std::make_tuple(ann.counts.score, ann.counts.opens, ann.counts.mines, ann.counts.flags, ann.x, ann.y),
              std::make_tuple(5, 6, 1, 2, -3, 4));

    const struct {
        std::string players, message;
    } refused[] = {
        {"{}", "\"players\" is not a list"},
        {"[7]", "player 1 is not an object"},
        {"[" + player(std::string(32, 'a'), "ann") + "]", "player 1: its token_sha256 is not 64 lowercase"},
        {"[" + player(std::string(64, 'A'), "ann") + "]", "player 1: its token_sha256 is not 64 lowercase"},
        // 32 bytes of a token in place of its hash: 64 characters, not hex.
        {"[" + player(std::string(64, 'z'), "ann") + "]", "player 1: its token_sha256 is not 64 lowercase"},
        {"[" + player(hash, "esc\\u001b[2J") + "]", "player 1: the name holds a control character"},
        {"[" + player(hash, std::string(25, 'n')) + "]", "player 1: the name is longer than 24 characters"},
        {"[" + player(hash, "ann") + "," + player(hash, "bob") + "]", "player 2 has the token of an earlier one"},
        {"[{\"token_sha256\":\"" + hash + "\",\"name\":\"ann\"}]", "player 1 has no score"},
        {"[" + player(hash, "ann", "4294967296") + "]",
         "player 1: its x is not a whole number from -2147483648 to 2147483647"},
        {"[" + player(hash, "ann", "1.5") + "]",
         "player 1: its x is not a whole number"},
        {"[" + player(hash, "ann", "-3", "-6") + "]",
         "player 1: its opens is not a whole number from 0"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.players);
        try {
            read_save_file_world(file_with(c.players));
            ADD_FAILURE() << "taken";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find("has a malformed \"world\" member: " + c.message), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace gk::server::test

// The world a server plays on, kept in memory or in an SQLite store:
// untouched ground, numbers, eviction, writing, import and export.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include <gk/SaveLoad.h>
#include <gk/Utils.h>
#include <gk/local_world/ChunkKeySet.h>
#include <gk/local_world/LocalWorld.h>
#include <gk/server/OpenWorld.h>
#include <gk/local_world/SqliteStore.h>
#include <gk/world/Visibility.h>

#include <gk/testing/ServerTestSupport.h>
#include <gk/testing/WorldTestSupport.h>

namespace gk::server::test {
namespace {

const WorldSettings SETTINGS{20261218, 0.2, 0.05};

std::string visible_now(World& world, const Coordinates& c) {
    std::string seen;
    world.read_visible(c, [&seen](const std::string& visible) { seen = visible; });
    return seen;
}

class WorldStore : public ::testing::Test {
protected:
    boost::asio::io_service io;
    TempDir dir;

    std::unique_ptr<LocalWorld> stored_world(const std::string& name, LocalWorld::Limits limits = {}) {
        return std::make_unique<LocalWorld>(io, SqliteStore::open(dir.path + "/" + name, SETTINGS, SqliteStore::Mode::play),
                                            limits);
    }
    bool settle(const std::function<bool()>& fn) { return gk::test::run_until(io, fn); }
};

// The key set a world loads at start, all keys at once, is the set of the
// same keys inserted one by one: into an empty set or one holding some
// already, with keys given twice, and far more keys than the set had room
// for.
TEST(ChunkKeySet, KeysInBulkMakeTheSameSetAsOneByOne) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> coordinate(-100000, 100000);
    const struct {
        int before, bulk;
        bool repeats;
    } cases[] = {{0, 0, false}, {0, 1, false}, {0, 100000, false}, {50, 3000, true}, {5000, 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.bulk));
        ChunkKeySet one_by_one, bulk;
        std::vector<Coordinates> all;
        for (int i = 0; i < c.before + c.bulk; ++i) all.emplace_back(coordinate(rng), coordinate(rng));
        if (c.repeats) {
            const std::vector<Coordinates> again(all.end() - c.bulk / 2 - 1, all.end());
            all.insert(all.end(), again.begin(), again.end());
        }
        for (int i = 0; i < c.before; ++i) bulk.insert(all[std::size_t(i)]);
        std::vector<std::uint64_t> keys;
        for (std::size_t i = std::size_t(c.before); i < all.size(); ++i) keys.push_back(ChunkKeySet::key_of(all[i]));
        bulk.insert_keys(keys);
        for (const Coordinates& x : all) one_by_one.insert(x);
        EXPECT_EQ(bulk.size(), one_by_one.size());
        for (const Coordinates& x : all) ASSERT_TRUE(bulk.contains(x));
        for (int i = 0; i < 1000; ++i) {
            const Coordinates other(coordinate(rng) + 300000, coordinate(rng));
            ASSERT_FALSE(bulk.contains(other));
        }
    }
}

TEST_F(WorldStore, UntouchedGroundIsNeitherStoredNorMade) {
    auto world = stored_world("w.db");
    for (int i = 0; i < 10000; ++i) {
        const Coordinates far(1000000 + 7919 * i, -3000000 + 104729 * (i % 97));
        ASSERT_EQ(visible_now(*world, far), std::string(256, '\0'));
    }
    EXPECT_EQ(world->stored_chunks(), 0u);
    EXPECT_EQ(world->cached_chunks(), 0u);
    // Mines of untouched ground follow from the seed alone.
    const std::string mined = bytes_of(world->inspect({5, 5}));
    EXPECT_GT(std::count_if(mined.begin(), mined.end(), [](char b) { return (b & 0x08) != 0; }), 20);
    EXPECT_EQ(world->inspect({-7, 3}), LocalWorld(io, SETTINGS, {}).inspect({-7, 3}));
}

// However small the cache and wherever chunks live (memory, store), the
// same actions on the same seed give the same world, and every number
// counts the mines around it, across chunk borders with stored and
// unstored neighbours.
TEST_F(WorldStore, SameActionsGiveTheSameWorldWhateverTheCache) {
    LocalWorld reference(io, SETTINGS, {});
    LocalWorld::Limits tiny;
    tiny.cache_chunks = 4;
    auto stored = stored_world("w.db", tiny);
    LocalWorld forgetful(io, SETTINGS, tiny);
    for (const Action& action : random_actions(300, 7)) {
        reference.apply(action);
        stored->apply(action);
        forgetful.apply(action);
        io.restart();
        io.poll();
    }
    EXPECT_GT(reference.stored_chunks(), 4u);
    EXPECT_LE(stored->cached_chunks(), 4u + stored->unwritten_chunks());
    for (int cy = -4; cy <= 3; ++cy)
        for (int cx = -4; cx <= 3; ++cx) {
            const Coordinates c(cx, cy);
            ASSERT_EQ(bytes_of(stored->inspect(c)), bytes_of(reference.inspect(c))) << cx << "," << cy;
            ASSERT_EQ(bytes_of(forgetful.inspect(c)), bytes_of(reference.inspect(c))) << cx << "," << cy;
            ASSERT_EQ(visible_now(*stored, c), visible_now(reference, c));
            ASSERT_NO_FATAL_FAILURE(expect_numbers_right(reference, c));
        }
    EXPECT_EQ(stored->stored_chunks(), reference.stored_chunks());
}

// A stored chunk brought back into memory is numbered from its neighbours
// as they are now: stored and not in memory, changed in memory since they
// were written (mines cleared among them), or never changed.
TEST_F(WorldStore, StoredChunksAreNumberedFromTheirNeighboursAsTheyAreNow) {
    LocalWorld reference(io, SETTINGS, {});
    {
        auto world = stored_world("w.db");
        for (const Action& action : random_actions(300, 7)) {
            reference.apply(action);
            world->apply(action);
        }
        world->close();
    }
    LocalWorld::Limits tiny;
    tiny.cache_chunks = 1;
    auto reopened = stored_world("w.db", tiny);
    const std::uint64_t stored = reopened->stored_chunks();
    ASSERT_GT(stored, 9u);
    // Not yet written when the chunks are read: newer in memory than stored.
    for (const Action& action : random_actions(60, 8)) {
        reference.apply(action);
        reopened->apply(action);
    }
    EXPECT_GT(reopened->unwritten_chunks(), 1u);
    for (int cy = -5; cy <= 4; ++cy)
        for (int cx = -5; cx <= 4; ++cx) {
            const Coordinates c(cx, cy);
            ASSERT_EQ(visible_now(*reopened, c), visible_now(reference, c)) << cx << "," << cy;
            ASSERT_EQ(bytes_of(reopened->inspect(c)), bytes_of(reference.inspect(c))) << cx << "," << cy;
        }
    EXPECT_LE(reopened->cached_chunks(), 1u + reopened->unwritten_chunks());
}

// A stored chunk whose mines changed in memory and are not written yet
// counts for its neighbour's numbers as it is in memory, not as stored.
TEST_F(WorldStore, AChangeNotYetWrittenCountsForTheNeighboursNumbers) {
    LocalWorld reference(io, SETTINGS, {});
    // Chunk 1:0 is stored; 0:0, left of it, never changes.
    const Action flag{Action::Kind::flag, 16 + 12, 12};
    {
        auto world = stored_world("w.db");
        world->apply(flag);
        world->close();
    }
    reference.apply(flag);
    LocalWorld::Limits tiny;
    tiny.cache_chunks = 1;
    auto reopened = stored_world("w.db", tiny);
    // A mine on the left edge of 1:0, cleared: the numbers of 0:0 beside it
    // change, and 0:0 is not kept (only its numbers changed).
    const Chunk right = reference.inspect({1, 0});
    int row = 1;
    while (row < 11 && !right.get(0, row).is_mine) ++row;
    ASSERT_LT(row, 11) << "no mine on the edge to clear";
    const Action clear{Action::Kind::clear_at, 16 + 1, row};
    reference.apply(clear);
    reopened->apply(clear);
    ASSERT_FALSE(reference.inspect({1, 0}).get(0, row).is_mine);
    EXPECT_EQ(reopened->unwritten_chunks(), 1u);
    EXPECT_FALSE(reopened->cache().find_chunk({0, 0})) << "0:0 is built again below";
    EXPECT_EQ(bytes_of(reopened->inspect({0, 0})), bytes_of(reference.inspect({0, 0})));
}

TEST_F(WorldStore, ChangedChunksReachTheStoreWithoutWaitingForTheLoop) {
    auto world = stored_world("w.db");
    world->apply({Action::Kind::flag, 3, 3});
    world->apply({Action::Kind::flag, -20, 3});
    EXPECT_EQ(world->stored_chunks(), 2u);
    EXPECT_EQ(world->unwritten_chunks(), 2u);
    ASSERT_TRUE(settle([&] { return world->unwritten_chunks() == 0; }));
    auto reader = SqliteStore::open(dir.path + "/w.db", WorldSettings(), SqliteStore::Mode::read);
    Chunk chunk;
    ASSERT_TRUE(reader->read({0, 0}, chunk));
    EXPECT_EQ(chunk.get(3, 3).state, FLAGGED);
    ASSERT_TRUE(reader->read({-2, 0}, chunk));
    EXPECT_EQ(chunk.get(12, 3).state, FLAGGED);
    EXPECT_FALSE(reader->read({1, 0}, chunk));

    // What close() writes is there too, and a new world on the store plays on.
    world->apply({Action::Kind::flag, 20, 3});
    EXPECT_NO_THROW(world->close());
    world.reset();
    auto again = stored_world("w.db");
    EXPECT_EQ(again->stored_chunks(), 3u);
    EXPECT_EQ(again->inspect({1, 0}).get(4, 3).state, FLAGGED);
    EXPECT_EQ(again->settings().seed, SETTINGS.seed);
}

// Reads made together share one read transaction and see one state of the
// store; once it ends (nested or not), reads see what was written since.
TEST_F(WorldStore, ReadsMadeTogetherSeeOneStateAndLaterReadsTheNext) {
    const std::string path = dir.path + "/w.db";
    auto store = SqliteStore::open(path, SETTINGS, SqliteStore::Mode::play);
    auto writer = store->open_writer();
    const auto record = [](int x, char byte) {
        ChunkRecord r;
        r.chunk = Coordinates(x, 0);
        r.bytes.fill(byte);
        return r;
    };
    writer.write({record(0, 1), record(1, 1)});
    Chunk chunk;
    {
        const SqliteStore::ReadTogether outer(store.get());
        ASSERT_TRUE(store->read({0, 0}, chunk));
        writer.write({record(0, 2), record(1, 2)});
        {
            const SqliteStore::ReadTogether inner(store.get());
            ASSERT_TRUE(store->read({1, 0}, chunk));
        }
        EXPECT_EQ(to_byte(chunk.get(0, 0)), 1) << "the write made during the reads is not half seen";
        ASSERT_TRUE(store->read({0, 0}, chunk));
        EXPECT_EQ(to_byte(chunk.get(0, 0)), 1);
    }
    ASSERT_TRUE(store->read({1, 0}, chunk));
    EXPECT_EQ(to_byte(chunk.get(0, 0)), 2);
    {
        const SqliteStore::ReadTogether again(store.get());
        ASSERT_TRUE(store->read({0, 0}, chunk));
        EXPECT_EQ(to_byte(chunk.get(0, 0)), 2);
    }
    // Without a store it does nothing.
    const SqliteStore::ReadTogether none(nullptr);
}

// A flag set and taken back leaves a chunk as the seed made it: it was
// stored once changed, and stays stored.
TEST_F(WorldStore, OnlyChangedChunksAreStored) {
    LocalWorld world(io, SETTINGS, {});
    world.apply({Action::Kind::flag, 3, 3});
    world.apply({Action::Kind::flag, 3, 3});
    EXPECT_EQ(world.stored_chunks(), 1u);
    // An open of a numbered square changes one chunk, or floods several.
    world.apply({Action::Kind::open, 100, 100});
    EXPECT_GE(world.stored_chunks(), 2u);
    // A CLEAR_AT refused on touched ground changes nothing.
    const std::uint64_t before = world.stored_chunks();
    const Chunk chunk = world.inspect({6, 6});
    world.apply({Action::Kind::clear_at, 101, 101});
    EXPECT_EQ(world.stored_chunks(), before);
    EXPECT_EQ(world.inspect({6, 6}), chunk);
}

TEST_F(WorldStore, AFullWorldKeepsItsGroundPlayable) {
    LocalWorld::Limits limits;
    limits.max_chunks = 1;
    LocalWorld world(io, SETTINGS, limits);
    world.apply({Action::Kind::flag, 3, 3});
    world.apply({Action::Kind::flag, 40, 3});  // new ground: dropped
    world.apply({Action::Kind::flag, 4, 3});   // stored ground: played
    EXPECT_EQ(world.stored_chunks(), 1u);
    EXPECT_EQ(world.inspect({2, 0}).get(8, 3).state, CLOSED);
    EXPECT_EQ(world.inspect({0, 0}).get(4, 3).state, FLAGGED);
}

TEST_F(WorldStore, ImportThenExportGivesTheSameSaveFile) {
    {
        auto world = stored_world("played.db");
        for (const Action& action : random_actions(100, 11)) world->apply(action);
        ASSERT_NO_THROW(world->close());
    }
    const std::string first = dir.path + "/first.json", second = dir.path + "/second.json";
    const std::uint64_t exported = export_world(dir.path + "/played.db", first).chunks;
    EXPECT_GT(exported, 3u);

    ServerOptions options;
    const ImportReport imported = import_world(dir.path + "/copy.db", first, options);
    EXPECT_EQ(imported.chunks, exported);
    EXPECT_TRUE(imported.made_from_file);
    EXPECT_FALSE(imported.on_other_ground);
    EXPECT_EQ(export_world(dir.path + "/copy.db", second).chunks, exported);
    EXPECT_EQ(read_text(first), read_text(second));

    // A second import is refused unless asked to replace.
    try {
        import_world(dir.path + "/copy.db", first, options);
        ADD_FAILURE() << "a world holding chunks took an import";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("--replace"), std::string::npos) << e.what();
    }
    {
        Board one;
        Chunk flagged;
        flagged.get(0, 0).state = FLAGGED;
        one.add_chunk({9, 9}, flagged);
        ASSERT_TRUE(Saver::saveGame(Game(one), dir.path + "/one.json"));
    }
    options.replace = true;
    const ImportReport replaced = import_world(dir.path + "/copy.db", dir.path + "/one.json", options);
    EXPECT_EQ(replaced.chunks, 1u);
    EXPECT_TRUE(replaced.on_other_ground) << "a client's save carries no world";
    auto copy = stored_world("copy.db");
    EXPECT_EQ(copy->stored_chunks(), 1u);
    EXPECT_EQ(copy->inspect({9, 9}).get(0, 0).state, FLAGGED);
}

// The message says why, not only the log.
TEST_F(WorldStore, ImportAndExportSayWhatIsWrong) {
    std::ofstream(dir.path + "/bad.json") << "{\"version\":1,\"chunks\":{\"0:0\":\"short\"}}";
    std::ofstream(dir.path + "/v2.json") << "{\"version\":2,\"chunks\":{}}";
    struct Case {
        std::function<void()> run;
        std::string message;
    };
    const ServerOptions options;
    const Case cases[] = {
        {[&] { import_world(dir.path + "/w.db", dir.path + "/bad.json", options); }, "is not a valid save file"},
        {[&] { import_world(dir.path + "/w.db", dir.path + "/missing.json", options); },
         "cannot open save file '" + dir.path + "/missing.json': No such file or directory"},
        {[&] { import_world(dir.path + "/w.db", dir.path + "/v2.json", options); },
         "'" + dir.path + "/v2.json' is a save file of format version 2; this program reads version 1"},
        {[&] { export_world(dir.path + "/missing.db", dir.path + "/out.json"); }, "does not exist"},
        {[&] { export_world(dir.path + "/w.db", dir.path + "/no/such/dir/out.json"); },
         "cannot write save file '" + dir.path + "/no/such/dir/out.json': No such file or directory"},
    };
    for (const Case& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << "no error, expected: " << c.message;
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Over loopback: a player who moves the cursor far away before every chunk
// request makes the server store nothing, make nothing, and keep it up to
// date on no more chunks than the limit.
TEST(WorldStoreServer, FarCursorRequestsCostNothing) {
    TempDir dir;
    ServerOptions options = test_options();
    options.world = dir.path + "/far.db";
    options.limits.chunk_request_burst = 1e9;
    options.limits.chunk_request_rate = 1e9;
    options.limits.max_held_chunks = 500;
    RunningServer server(options);
    TestPlayer roamer(server.port());
    roamer.join();
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> far(-100000000, 100000000);
    std::string batch;
    for (int i = 0; i < 10000; ++i) {
        const int x = far(rng), y = far(rng);
        const Coordinates chunk = utils::to_chunk_coordinates(Coordinates(x, y));
        batch += frame_of_body(move_to(x, y).SerializeAsString());
        batch += frame_of_body(chunk_request(chunk.x(), chunk.y()).SerializeAsString());
        if (i % 500 == 499) {
            ASSERT_TRUE(roamer.send_raw(batch));
            batch.clear();
            ASSERT_TRUE(roamer.fetch_chunk(chunk.x(), chunk.y()));  // keeps up with the answers
        }
    }
    EXPECT_GE(roamer.chunk_messages, 10000);
    EXPECT_EQ(roamer.hidden_leaks, 0);
    const auto counts = server.call([](GameServer& s) {
        return std::make_tuple(s.world().stored_chunks(), s.world().cached_chunks(), s.held_chunks());
    });
    EXPECT_EQ(std::get<0>(counts), 0u);
    EXPECT_EQ(std::get<1>(counts), 0u);
    EXPECT_LE(std::get<2>(counts), 500u);
}

}  // namespace
}  // namespace gk::server::test

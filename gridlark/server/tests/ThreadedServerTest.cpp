// The server with its connections spread over several loops: the world
// ends as one thread applying the same actions in the same order would
// leave it, every player is shown that world, and a connection that does
// not read holds up nobody on the other loops.

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>

#include <sched.h>
#include <random>
#include <thread>
#include <vector>

#include <gk/local_world/LocalWorld.h>
#include <gk/server/ConnectionLoops.h>
#include <gk/world/Visibility.h>

#include <gk/testing/ServerTestSupport.h>

namespace gk::server::test {
namespace {

// A world in memory that writes down every action in the order it applies
// them.
class RecordingWorld : public World {
public:
    RecordingWorld(boost::asio::io_service& io, const WorldSettings& settings)
        : inner_(io, settings, LocalWorld::Limits{}) {
        inner_.set_change_listener([this](const Coordinates& c, const std::string& visible) { changed(c, visible); });
    }
    const WorldSettings& settings() const override { return inner_.settings(); }
    void read_visible(const Coordinates& c, VisibleCallback done) override { inner_.read_visible(c, std::move(done)); }
    void apply(const Action& action) override {
        // Without its result callback: that answers the server's player,
        // on the server's loop, and a replay must not call it.
        applied.push_back(Action{action.kind, action.x, action.y});
        inner_.apply(action);
    }
    void close() override { inner_.close(); }
    Chunk inspect(const Coordinates& c) override { return inner_.inspect(c); }
    std::uint64_t stored_chunks() const override { return inner_.stored_chunks(); }
    std::size_t cached_chunks() const override { return inner_.cached_chunks(); }

    std::vector<Action> applied;

private:
    LocalWorld inner_;
};

ServerOptions generous_options() {
    ServerOptions options = test_options();
    options.limits.action_radius = 1000;
    options.limits.action_burst = 1e9;
    options.limits.action_rate = 1e9;
    options.limits.chunk_request_burst = 1e9;
    options.limits.chunk_request_rate = 1e9;
    options.limits.max_outgoing_bytes = 64 * 1024 * 1024;
    // Every change goes out as it happens: the ceiling on news would hold
    // some back past the fence, and is not what these tests are about.
    options.limits.chunk_news_rate = options.limits.chunk_news_burst = 1e12;
    options.limits.player_news_rate = options.limits.player_news_burst = 1e12;
    options.limits.behind_bytes = 64 * 1024 * 1024;
    return options;
}

// Players on three connection loops open, flag and move on the same few
// chunks at once. Afterwards every chunk is what a single-threaded world
// makes of the actions in the order the server's world applied them, and
// every player's last copy of every chunk it holds is that chunk's
// visible form.
struct Loops {
    int connection_loops;
    // 0: the server's loop hands over reads and writes a turn at a time
    // always, not only when busy.
    int hand_over_in_turns_at;
};
void PrintTo(const Loops& loops, std::ostream* out) {
    *out << loops.connection_loops << " loops, in turns at " << loops.hand_over_in_turns_at;
}
class SharedGround : public ::testing::TestWithParam<Loops> {};

TEST_P(SharedGround, EndsAsASingleThreadedReplay) {
    const WorldSettings settings{424242, 0.2, 0.0};
    RecordingWorld* recording = nullptr;
    ServerOptions options = generous_options();
    options.limits.hand_over_in_turns_at = GetParam().hand_over_in_turns_at;
    const auto make_world = [&](boost::asio::io_service& io, const ServerOptions&) {
        auto world = std::make_unique<RecordingWorld>(io, settings);
        recording = world.get();
        return world;
    };
    RunningServer server(options, 0.2, GetParam().connection_loops, make_world);
    constexpr int PLAYERS = 12, ACTIONS = 150, SIDE = 4;  // ground: SIDE x SIDE chunks
    // A chunk away from the ground, never changed: its answer comes after
    // everything sent before it.
    constexpr int FENCE = 20;
    std::vector<std::unique_ptr<TestPlayer>> players;
    for (int i = 0; i < PLAYERS; ++i) players.push_back(std::make_unique<TestPlayer>(server.port()));

    std::mutex failures_lock;
    std::vector<std::string> failures;
    const auto fail = [&](const std::string& what) {
        const std::lock_guard<std::mutex> lock(failures_lock);
        failures.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < PLAYERS; ++i)
        threads.emplace_back([&, i] {
            TestPlayer& p = *players[static_cast<std::size_t>(i)];
            std::mt19937 rng(static_cast<unsigned>(i + 1));
            std::uniform_int_distribution<int> square(0, 16 * SIDE - 1);
            p.join(square(rng), square(rng));
            for (int cy = 0; cy < SIDE; ++cy)
                for (int cx = 0; cx < SIDE; ++cx)
                    if (!p.fetch_chunk(cx, cy)) return fail("no chunk for player " + std::to_string(i));
            for (int a = 0; a < ACTIONS; ++a) {
                const int x = square(rng), y = square(rng);
                switch (rng() % 4) {
                    case 0: p.send(move_to(x, y)); break;
                    case 1: p.send(flag_at(x, y)); break;
                    default: p.send(open_at(x, y)); break;
                }
            }
            // Answered after every action before it was applied.
            if (!p.fetch_chunk(FENCE, FENCE)) fail("no fence answer for player " + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(failures.empty()) << failures.front();

    // What waited for the tick goes out; each player's fence comes after it.
    server.tick();
    for (auto& p : players) ASSERT_TRUE(p->fetch_chunk(FENCE, FENCE));

    const std::vector<Action> applied = server.call([&](GameServer&) { return recording->applied; });
    EXPECT_GT(applied.size(), std::size_t(PLAYERS * ACTIONS / 2)) << "moves are a quarter";
    boost::asio::io_service io;
    LocalWorld replay(io, settings, {});
    for (const Action& action : applied) replay.apply(action);
    for (int cy = -1; cy <= SIDE; ++cy)
        for (int cx = -1; cx <= SIDE; ++cx) {
            const Chunk expected = replay.inspect({cx, cy});
            char* bytes = expected.serialize();
            const std::string expected_bytes(bytes, Chunk::BYTE_SIZE);
            delete[] bytes;
            ASSERT_EQ(server.raw_chunk(cx, cy), expected_bytes) << "chunk " << cx << "," << cy;
            if (cx < 0 || cy < 0 || cx >= SIDE || cy >= SIDE) continue;
            const std::string visible = visible_chunk_bytes(expected);

            for (std::size_t i = 0; i < players.size(); ++i)
                ASSERT_EQ((players[i]->chunks[{cx, cy}]), visible) << "player " << i << ", chunk " << cx << "," << cy;
        }
}

// Connection loops: none (everything on the server's loop), and three,
// with hand-overs one by one and a turn at a time.
INSTANTIATE_TEST_SUITE_P(ConnectionLoops, SharedGround,
                         ::testing::Values(Loops{0, 128}, Loops{3, 128}, Loops{3, 0}),
                         [](const ::testing::TestParamInfo<Loops>& info) {
                             return std::to_string(info.param.connection_loops) + "_loops_in_turns_at_" +
                                    std::to_string(info.param.hand_over_in_turns_at);
                         });

// A player that stops reading while it is sent a lot piles up bytes on its
// connection loop; a player on the other loop is answered all along, and
// the one that does not read is closed at the queue's bound.
class SlowReader : public ::testing::TestWithParam<int> {};

TEST_P(SlowReader, HoldsUpNobodyOnAnotherLoop) {
    ServerOptions options = generous_options();
    options.limits.max_outgoing_bytes = 512 * 1024;
    options.limits.hand_over_in_turns_at = GetParam();
    LogCapture log;
    RunningServer server(options, 0.2, 2);
    // Connections take the loops in turn: these two are on different ones.
    TestPlayer slow(server.port(), 4096);
    TestPlayer quick(server.port());
    slow.join();
    quick.join();
    // Enough answers to pass the queue's bound with the kernel's socket
    // buffers (a few MB on loopback) full as well; sending ends once the
    // server has closed the connection.
    std::thread flood([&] {
        for (int i = 0; i < 100000; ++i)
            if (!slow.send(chunk_request(i % 20, (i / 20) % 20))) return;
    });
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(quick.fetch_chunk(i % 7, i % 5)) << "answer " << i;
    flood.join();
    EXPECT_TRUE(slow.closed_by_server(std::chrono::seconds(10)));
    EXPECT_TRUE(quick.fetch_chunk(3, 3)) << "still served";
    EXPECT_NE(log.text().find("the client does not keep up"), std::string::npos);
}

// Hand-overs one by one, and a turn at a time.
INSTANTIATE_TEST_SUITE_P(ThreadedServer, SlowReader, ::testing::Values(128, 0));

// By default the server has a thread for each core it may run on: pinned
// to fewer cores than the machine has (taskset, a container), more would
// only wait for them.
TEST(ConnectionLoops, TheDefaultFollowsTheCoresTheProcessMayUse) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    const int allowed = CPU_COUNT(&before);
    EXPECT_EQ(ConnectionLoops::threads_for(0), std::min(allowed, ConnectionLoops::MAX_THREADS));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int on_one_core = ConnectionLoops::threads_for(0);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(on_one_core, 1);
    EXPECT_EQ(ConnectionLoops::threads_for(3), 3);
}

}  // namespace
}  // namespace gk::server::test

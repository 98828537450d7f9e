// Many players in one place, over loopback: what one player is told of
// the others stays under its ceiling and ends up current, and a busy
// ground holds up nobody elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gk/redis_world/RedisWorld.h>
#include <gk/testing/RedisProcess.h>
#include <gk/testing/ServerTestSupport.h>
#include <gk/world/Visibility.h>

namespace gk::server::test {
namespace {

using Clock = std::chrono::steady_clock;

// Where each player is, as one player was told.
struct CursorView {
    std::map<int, std::pair<int, int>> at;
    long long bytes = 0;

    void note(const MessageWrapper& m) {
        bytes += static_cast<long long>(m.ByteSizeLong()) + 4;
        if (m.type() == MessageWrapper::PLAYER_JOIN) at[m.playerjoin().id()] = {m.playerjoin().x(), m.playerjoin().y()};
        if (m.type() == MessageWrapper::CURSOR_MOVE) at[m.cursormove().id()] = {m.cursormove().x(), m.cursormove().y()};
        if (m.type() == MessageWrapper::PLAYER_QUIT) at.erase(m.playerquit().id());
    }
};

std::string visible_chunk(RunningServer& server, int cx, int cy) {
    return server.call([cx, cy](GameServer& s) { return visible_chunk_bytes(s.world().inspect(Coordinates(cx, cy))); });
}

// A crowd of movers and flag togglers on sixteen chunks that a slow reader
// holds: it is sent no more than its ceiling, stays connected, and once the
// crowd rests its view is the world's and every cursor is where it ended.
TEST(Crowd, ASlowReaderIsToldWithinItsCeilingAndEndsUpCurrent) {
    const ServerOptions options = test_options();
    const ServerLimits& l = options.limits;
    RunningServer server(options);

    TestPlayer reader(server.port(), 4096);
    reader.join(5, 5);
    for (int cy = -2; cy <= 1; ++cy)
        for (int cx = -2; cx <= 1; ++cx) ASSERT_TRUE(reader.fetch_chunk(cx, cy));

    // Crowd members never read: the news for them waits, merged.
    constexpr int MOVERS = 40, TOGGLERS = 16;
    std::vector<std::unique_ptr<TestPlayer>> movers, togglers;
    std::map<int, std::pair<int, int>> last_position;
    for (int i = 0; i < MOVERS; ++i) {
        movers.push_back(std::make_unique<TestPlayer>(server.port(), 4096));
        movers.back()->join(i % 8, i / 8);
        last_position[movers.back()->id()] = {i % 8, i / 8};
    }
    for (int i = 0; i < TOGGLERS; ++i) {
        togglers.push_back(std::make_unique<TestPlayer>(server.port(), 4096));
        togglers.back()->join(0, 0);
        last_position[togglers.back()->id()] = {0, 0};
    }

    CursorView view;
    // Reads about 64 kB a second, and keeps what it is told.
    const double read_rate = 64000;
    const auto started = Clock::now();
    long long allowed = 0;
    const auto read_some = [&] {
        allowed = static_cast<long long>(std::chrono::duration<double>(Clock::now() - started).count() * read_rate);
        while (view.bytes < allowed) {
            auto m = reader.receive(1ms);
            if (!m) break;
            view.note(*m);
        }
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> step(-1, 1);
    const auto run_for = 3s;
    for (int round = 0; Clock::now() - started < run_for; ++round) {
        for (int i = 0; i < MOVERS; ++i) {
            auto& [x, y] = last_position[movers[static_cast<std::size_t>(i)]->id()];
            x = std::clamp(x + step(rng), -10, 10);
            y = std::clamp(y + step(rng), -10, 10);
            movers[static_cast<std::size_t>(i)]->send(move_to(x, y));
        }
        // A toggle every other round (40 a second each, under the budget),
        // each toggler on a chunk of its own.
        if (round % 2 == 0)
            for (int i = 0; i < TOGGLERS; ++i)
                togglers[static_cast<std::size_t>(i)]->send(flag_at((i % 4 - 2) * 16 + 8, (i / 4 - 2) * 16 + 8));
        read_some();
        std::this_thread::sleep_for(25ms);
    }
    // The crowd rests; the reader reads on until nothing more comes.
    while (auto m = reader.receive(1000ms)) view.note(*m);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

    const double ceiling = (l.chunk_news_rate + l.player_news_rate) * elapsed + l.chunk_news_burst + l.player_news_burst;
    EXPECT_LE(static_cast<double>(view.bytes), ceiling) << "over " << elapsed << " s";
    // Without a ceiling the crowd would have sent far more: sixteen chunks
    // changing every tick alone are 88 kB a second.
    EXPECT_GT(static_cast<double>(view.bytes), 0.5 * ceiling) << "the crowd did not load the reader";

    ASSERT_TRUE(reader.fetch_chunk(0, 0)) << "the slow reader was disconnected";
    for (int cy = -2; cy <= 1; ++cy)
        for (int cx = -2; cx <= 1; ++cx)
            EXPECT_EQ(reader.chunks.at({cx, cy}), visible_chunk(server, cx, cy)) << "chunk " << cx << "," << cy;
    for (const auto& [id, at] : last_position) {
        auto seen = view.at.find(id);
        ASSERT_NE(seen, view.at.end()) << "player " << id << " never told of";
        EXPECT_EQ(seen->second, at) << "player " << id;
    }
}

// Hundreds of players in one place, more news for each than one tick's
// allowance: every player ends up told of every other where it last moved,
// and of those that quit (some before their moves were all told).
TEST(Crowd, HundredsInOnePlaceAllEndUpCurrent) {
    RunningServer server(test_options());
    constexpr int PLAYERS = 320;
    std::vector<std::unique_ptr<TestPlayer>> players;
    std::vector<CursorView> views(PLAYERS);
    std::map<int, std::pair<int, int>> last_position;
    for (int i = 0; i < PLAYERS; ++i) {
        players.push_back(std::make_unique<TestPlayer>(server.port()));
        const MessageWrapper welcome = players.back()->join(i % 20, i / 20);
        for (const auto& p : welcome.welcome().players()) views[static_cast<std::size_t>(i)].at[p.id()] = {p.x(), p.y()};
    }
    for (int i = 0; i < PLAYERS; ++i) {
        const std::pair<int, int> to{i % 20 + 3, i / 20 - 3};
        players[static_cast<std::size_t>(i)]->send(move_to(to.first, to.second));
        last_position[players[static_cast<std::size_t>(i)]->id()] = to;
    }
    // Every fifth quits, at once: some while the moves are being told.
    for (int i = 0; i < PLAYERS; i += 5) {
        last_position.erase(players[static_cast<std::size_t>(i)]->id());
        players[static_cast<std::size_t>(i)]->disconnect();
    }

    const auto current = [&](int i) {
        std::map<int, std::pair<int, int>> expected = last_position;
        expected.erase(players[static_cast<std::size_t>(i)]->id());
        return views[static_cast<std::size_t>(i)].at == expected;
    };
    const auto deadline = Clock::now() + 30s;
    std::vector<bool> done(PLAYERS, false);
    for (int i = 0; i < PLAYERS; i += 5) done[static_cast<std::size_t>(i)] = true;
    while (Clock::now() < deadline && std::count(done.begin(), done.end(), false) > 0) {
        for (int i = 0; i < PLAYERS; ++i) {
            if (done[static_cast<std::size_t>(i)]) continue;
            while (auto m = players[static_cast<std::size_t>(i)]->receive(2ms)) views[static_cast<std::size_t>(i)].note(*m);
            done[static_cast<std::size_t>(i)] = current(i);
        }
        std::this_thread::sleep_for(20ms);
    }
    for (int i = 0; i < PLAYERS; ++i) {
        if (done[static_cast<std::size_t>(i)]) continue;
        ADD_FAILURE() << "player " << i << " (joined " << i << "th) is not current: knows "
                      << views[static_cast<std::size_t>(i)].at.size() << " players, "
                      << last_position.size() - 1 << " are there";
    }
}

// Flags on one ground from a crowd at its whole budget, in a Redis world:
// a player far away is answered as if alone, and nothing is dropped.
TEST(Crowd, ABusyGroundHoldsUpNobodyElsewhere) {
    RedisProcess redis;
    ServerOptions options = test_options();
    options.world = redis.url("crowd");
    RunningServer server(options);

    TestPlayer far(server.port());
    far.join(16 * 5000, 0);
    ASSERT_TRUE(far.fetch_chunk(5000, 0));
    constexpr int ACTORS = 20;
    std::vector<std::unique_ptr<TestPlayer>> actors;
    for (int i = 0; i < ACTORS; ++i) {
        actors.push_back(std::make_unique<TestPlayer>(server.port(), 4096));
        actors.back()->join(0, 0);
    }

    std::vector<double> far_ms;
    const auto started = Clock::now();
    for (int round = 0; Clock::now() - started < 3s; ++round) {
        // Each actor's whole burst at once, then its rate.
        const int per_round = round == 0 ? 100 : 5;
        for (int i = 0; i < ACTORS; ++i)
            for (int k = 0; k < per_round; ++k)
                actors[static_cast<std::size_t>(i)]->send(flag_at((i * 7 + k) % 32 - 16, (i * 3 + k * 5) % 32 - 16));
        const auto sent = Clock::now();
        far.send(flag_at(16 * 5000 + 3, 3));
        const int before = far.chunk_messages;
        ASSERT_TRUE(far.receive_until([](const MessageWrapper& m) { return m.type() == MessageWrapper::CHUNK_BYTES; },
                                      2000ms))
            << "the far flag of round " << round << " was not answered";
        ASSERT_GT(far.chunk_messages, before);
        far_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        std::this_thread::sleep_for(100ms);
    }
    // A bound for correctness, not speed: far below the seconds a queue
    // shared by the whole world made it wait.
    for (double ms : far_ms) EXPECT_LT(ms, 1000) << "a far flag waited behind the crowd";
    const auto world_of = [](GameServer& s) -> RedisWorld& { return dynamic_cast<RedisWorld&>(s.world()); };
    for (int waited = 0; waited < 100 && server.call([&](GameServer& s) { return world_of(s).busy(); }) > 0; ++waited)
        std::this_thread::sleep_for(50ms);
    const auto counters = server.call([&](GameServer& s) { return world_of(s).counters(); });
    EXPECT_GT(counters.commits, 1000u);
    EXPECT_EQ(counters.dropped, 0u);
}

// Players of two servers acting on the same ground of one Redis world: one
// server at a time runs that ground's actions and the other sends them to
// it, so next to none is dropped; afterwards both servers have the same
// world, its numbers right, and each side's watcher holds all of it.
TEST(Crowd, TwoServersOnOneGroundDropNextToNothingAndAgree) {
    RedisProcess redis;
    ServerOptions options = test_options();
    options.world = redis.url("hot");
    RunningServer a(options), b(options);
    RunningServer* const servers[] = {&a, &b};
    const auto world_of = [](GameServer& s) -> RedisWorld& { return dynamic_cast<RedisWorld&>(s.world()); };

    // The crowd acts on chunks [LO, HI]^2, 64x64 squares around (0, 0).
    constexpr int LO = -2, HI = 1;
    std::vector<std::unique_ptr<TestPlayer>> watchers;
    for (RunningServer* server : servers) {
        watchers.push_back(std::make_unique<TestPlayer>(server->port()));
        watchers.back()->join(0, 0);
        for (int cy = LO; cy <= HI; ++cy)
            for (int cx = LO; cx <= HI; ++cx) ASSERT_TRUE(watchers.back()->fetch_chunk(cx, cy));
    }
    const auto read_news = [&](std::chrono::milliseconds quiet) {
        for (auto& watcher : watchers)
            while (watcher->receive(quiet)) {
            }
    };

    // Each square is acted on once: flags and opens, shuffled, dealt out.
    std::vector<std::pair<int, int>> squares;
    for (int y = 16 * LO; y < 16 * (HI + 1); ++y)
        for (int x = 16 * LO; x < 16 * (HI + 1); ++x) squares.emplace_back(x, y);
    std::mt19937 rng(19);
    std::shuffle(squares.begin(), squares.end(), rng);
    constexpr int ACTORS_PER_SERVER = 8, ACTIONS_EACH = 120, PER_ROUND = 4;
    std::vector<std::unique_ptr<TestPlayer>> actors;
    for (int i = 0; i < 2 * ACTORS_PER_SERVER; ++i) {
        actors.push_back(std::make_unique<TestPlayer>(servers[i % 2]->port(), 4096));
        actors.back()->join(0, 0);
    }
    const auto is_flag = [](std::size_t n) { return n % 3 == 0; };
    // Within every actor's budget: 40 a second.
    std::size_t next = 0;
    for (int round = 0; round * PER_ROUND < ACTIONS_EACH; ++round) {
        for (auto& actor : actors)
            for (int k = 0; k < PER_ROUND; ++k, ++next) {
                const auto [x, y] = squares[next];
                ASSERT_TRUE(actor->send(is_flag(next) ? flag_at(x, y) : open_at(x, y)));
            }
        read_news(1ms);
        std::this_thread::sleep_for(100ms);
    }
    const std::size_t sent = next;

    for (int waited = 0; waited < 200; ++waited) {
        const std::size_t busy = a.call([&](GameServer& s) { return world_of(s).busy(); }) +
                                 b.call([&](GameServer& s) { return world_of(s).busy(); });
        if (busy == 0) break;
        read_news(1ms);
        std::this_thread::sleep_for(50ms);
    }
    read_news(1000ms);

    RedisWorld::Counters totals;
    for (RunningServer* server : servers) {
        const auto c = server->call([&](GameServer& s) { return world_of(s).counters(); });
        totals.actions += c.actions;
        totals.dropped += c.dropped;
        totals.forwarded += c.forwarded;
        totals.served += c.served;
        totals.reclaimed += c.reclaimed;
        totals.conflicts += c.conflicts;
    }
    ASSERT_EQ(totals.actions, sent) << "actions refused before they reached the world";
    EXPECT_LE(totals.dropped * 1000, totals.actions) << totals.dropped << " of " << totals.actions << " dropped";
    EXPECT_GT(totals.forwarded, 0u) << "nothing was sent to the ground's owner";
    EXPECT_EQ(totals.forwarded, totals.served + totals.reclaimed) << "actions sent to the owner and lost";

    // The same world on both sides, and on both watchers' screens.
    std::map<std::pair<int, int>, std::string> raw;
    for (int cy = LO - 1; cy <= HI + 1; ++cy)
        for (int cx = LO - 1; cx <= HI + 1; ++cx) {
            const std::string on_a = a.raw_chunk(cx, cy);
            ASSERT_EQ(on_a, b.raw_chunk(cx, cy)) << "chunk " << cx << "," << cy;
            raw[{cx, cy}] = on_a;
        }
    for (int cy = LO; cy <= HI; ++cy)
        for (int cx = LO; cx <= HI; ++cx) {
            const std::string shown = visible_chunk(a, cx, cy);
            for (std::size_t w = 0; w < watchers.size(); ++w)
                EXPECT_EQ(watchers[w]->chunks.at({cx, cy}), shown) << "watcher " << w << ", chunk " << cx << "," << cy;
        }
    const auto square = [&](int x, int y) {
        const std::string& chunk = raw.at({x >> 4, y >> 4});
        return from_byte(static_cast<std::uint8_t>(chunk[16 * (y & 15) + (x & 15)]));
    };
    // Every number counts the mines around it, and every action left its mark.
    int opened = 0;
    for (int y = 16 * LO; y < 16 * (HI + 1); ++y)
        for (int x = 16 * LO; x < 16 * (HI + 1); ++x) {
            if (square(x, y).state != OPENED) continue;
            ++opened;
            int mines = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if ((dx || dy) && square(x + dx, y + dy).is_mine) ++mines;
            ASSERT_EQ(square(x, y).number, mines) << "square " << x << "," << y;
        }
    EXPECT_GT(opened, 0);
    if (totals.dropped == 0)
        for (std::size_t n = 0; n < sent; ++n) {
            const auto [x, y] = squares[n];
            const SquareState state = square(x, y).state;
            if (is_flag(n))
                EXPECT_NE(state, CLOSED) << "flag at " << x << "," << y;
            else
                EXPECT_EQ(state, OPENED) << "open at " << x << "," << y;
        }
}

}  // namespace
}  // namespace gk::server::test

// The server as a public service: what hostile or careless players can no
// longer do. Each attack has its bound asserted.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gk/testing/ServerTestSupport.h>

namespace gk::server::test {
namespace {

std::function<bool(const MessageWrapper&)> of_type(MessageWrapper::Type t) {
    return [t](const MessageWrapper& m) { return m.type() == t; };
}

int count_of(const std::vector<MessageWrapper>& messages, MessageWrapper::Type type) {
    return static_cast<int>(std::count_if(messages.begin(), messages.end(), of_type(type)));
}

// Everything `player` is sent until now, the server's tick included: a
// fence, the tick, a second fence (the fences' answers are left out).
std::vector<MessageWrapper> drain(TestPlayer& player, RunningServer& server, int fence_chunk = 31) {
    std::vector<MessageWrapper> got;
    for (int round = 0; round < 2; ++round) {
        auto part = player.fetch_chunk(fence_chunk, round);
        if (!part) throw std::runtime_error("no answer to a fence");
        part->pop_back();
        got.insert(got.end(), part->begin(), part->end());
        if (round == 0) server.tick();
    }
    return got;
}

std::uint8_t square_byte(const std::string& chunk, int x, int y) {
    return static_cast<std::uint8_t>(chunk[static_cast<std::size_t>(16 * (y & 15) + (x & 15))]);
}

// A square of chunk (cx, cy), away from its edges, that holds a mine.
std::pair<int, int> mined_square(RunningServer& server, int cx, int cy) {
    const std::string raw = server.raw_chunk(cx, cy);
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x)
            if (square_byte(raw, x, y) & 0x08) return {16 * cx + x, 16 * cy + y};
    throw std::runtime_error("no mine");
}

// First-open safety never defuses a mine next to ground someone touched:
// a fresh connection's CLEAR_AT there changes nothing, so opening a mine
// there hits it, and numbers players saw stay. On untouched ground it
// still makes the first open safe.
TEST(PublicServer, FirstOpenSafetyOnlyOnUntouchedGround) {
    struct Case {
        const char* what;
        int dx, dy;     // touched square relative to the mine; (9, 9): none
        bool flag;      // flagged, else opened
        bool safe;      // the mine is gone after CLEAR_AT
    };
    const Case cases[] = {
        {"untouched", 9, 9, true, true},
        {"flag two away", 2, -1, true, false},
        {"opened square beside", 1, 1, false, false},
        {"flag three away", 3, 0, true, true},
    };
    RunningServer server(test_options(), 0.3);
    int chunk_x = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chunk_x += 2;  // fresh ground for each case
        const auto [mx, my] = mined_square(server, chunk_x, 0);
        TestPlayer earlier(server.port());
        earlier.join(mx, my);
        ASSERT_TRUE(earlier.fetch_chunk(chunk_x, 0));
        if (c.dx != 9 && c.flag) {
            earlier.send(flag_at(mx + c.dx, my + c.dy));
            drain(earlier, server, chunk_x);
        } else if (c.dx != 9) {
            // A square beside the mine that holds none, opened without
            // clearing: it shows a number, so nothing floods.
            const std::string raw = server.raw_chunk(chunk_x, 0);
            int tx = mx, ty = my;
            for (int d = 0; d < 9 && (tx == mx && ty == my); ++d) {
                const int nx = mx - 1 + d % 3, ny = my - 1 + d / 3;
                if (!(square_byte(raw, nx, ny) & 0x08)) {
                    tx = nx;
                    ty = ny;
                }
            }
            ASSERT_FALSE(tx == mx && ty == my) << "no safe square beside the mine";
            earlier.send(open_at(tx, ty));
            drain(earlier, server, chunk_x);
            ASSERT_EQ(square_byte(earlier.chunks.at({chunk_x, 0}), tx, ty) & 0x07, 1);
        }
        const std::string seen_before = earlier.chunks.at({chunk_x, 0});

        // A new connection: its first open comes with a CLEAR_AT.
        TestPlayer newcomer(server.port());
        newcomer.join(mx, my);
        ASSERT_TRUE(newcomer.fetch_chunk(chunk_x, 0));
        newcomer.send(clear_at(mx, my));
        newcomer.send(open_at(mx, my));
        drain(newcomer, server, chunk_x);
        const std::uint8_t opened = square_byte(newcomer.chunks.at({chunk_x, 0}), mx, my);
        EXPECT_EQ(opened & 0x07, 1) << "opened";
        EXPECT_EQ((opened & 0x08) == 0, c.safe) << "a mine left as it was, or cleared";

        // Numbers the earlier player saw did not change.
        drain(earlier, server, chunk_x);
        const std::string seen_after = earlier.chunks.at({chunk_x, 0});
        for (int i = 0; i < 256; ++i) {
            if ((seen_before[std::size_t(i)] & 0x07) == 1) {
                EXPECT_EQ(seen_after[std::size_t(i)], seen_before[std::size_t(i)]) << "square " << i;
            }
        }
    }
}

// A player toggling a flag as fast as its budget allows costs each holder
// of the chunk at most one update a tick, however many toggles.
TEST(PublicServer, FlagTogglingReachesHoldersOnceATick) {
    ServerOptions options = test_options();
    RunningServer server(options);
    TestPlayer toggler(server.port()), holder(server.port());
    toggler.join();
    holder.join();
    ASSERT_TRUE(toggler.fetch_chunk(0, 0));
    ASSERT_TRUE(holder.fetch_chunk(0, 0));
    drain(holder, server);

    const auto start = std::chrono::steady_clock::now();
    constexpr int TOGGLES = 72;  // 48 a second for 1.5 s, within the budget of 50
    for (int i = 0; i < TOGGLES; ++i) {
        toggler.send(flag_at(5, 5));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 * (i + 1) / 48));
    }
    ASSERT_TRUE(toggler.fetch_chunk(1, 0));  // every toggle is handled
    const auto got = drain(holder, server);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const int updates = count_of(got, MessageWrapper::CHUNK_BYTES);
    const long long ticks = elapsed / std::chrono::milliseconds(options.limits.relay_tick_ms);
    EXPECT_LE(updates, ticks + 2) << "in " << ticks << " ticks";
    EXPECT_LT(updates, TOGGLES);
    EXPECT_GT(updates, 0);
    // The holder ends on the last state: 72 toggles leave no flag.
    EXPECT_EQ(square_byte(holder.chunks.at({0, 0}), 5, 5), 0x00);
    EXPECT_EQ(toggler.hidden_leaks + holder.hidden_leaks, 0);
}

// Requests that piled up while the server itself was held up arrive at
// once, but count at the pace they were sent: nobody honest is dropped or
// closed.
TEST(PublicServer, ABurstAfterAStallClosesNobodyHonest) {
    ServerOptions options = test_options();
    options.limits.chunk_request_burst = 100;
    options.limits.chunk_request_rate = 200;
    options.limits.max_dropped_requests = 20;
    RunningServer server(options);
    TestPlayer honest(server.port());
    honest.join();

    // 150 requests a second, within the rate; the server stalls for 2 s
    // in the middle, so about 300 arrive at once.
    constexpr int REQUESTS = 450;
    std::atomic<bool> sending{true};
    std::thread pacer([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < REQUESTS; ++i) {
            honest.send(chunk_request(i % 5, 0));
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * (i + 1) / 150));
        }
        sending = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server.stall(std::chrono::milliseconds(2000));
    pacer.join();
    int answers = 0;
    while (answers < REQUESTS) {
        auto got = honest.receive(std::chrono::milliseconds(5000));
        ASSERT_TRUE(got) << "after " << answers << " answers";
        if (got->type() == MessageWrapper::CHUNK_BYTES) ++answers;
    }
    EXPECT_TRUE(honest.fetch_chunk(0, 1)) << "still connected";
}

// A connection that never joins, one that stops half way through a frame,
// and a client that takes nothing of what it is sent are closed; players
// who play are not.
TEST(PublicServer, SilentHalfWrittenAndUnreadConnectionsAreClosed) {
    ServerOptions options = test_options();
    options.limits.join_timeout_seconds = 1;
    options.limits.stalled_reader_seconds = 2;
    options.limits.max_outgoing_bytes = 64 * 1024 * 1024;
    options.limits.chunk_request_burst = 1e9;
    options.limits.chunk_request_rate = 1e9;
    LogCapture log;
    RunningServer server(options);
    TestPlayer player(server.port());
    player.join();
    TestPlayer silent(server.port());
    TestPlayer half(server.port());
    const std::string join_frame = frame_of_body(join_at(0, 0).SerializeAsString());
    ASSERT_TRUE(half.send_raw(join_frame.substr(0, join_frame.size() - 2)));
    TestPlayer sleeper(server.port(), 4096);
    sleeper.join();
    std::string requests;
    for (int i = 0; i < 40000; ++i) requests += frame_of_body(chunk_request(0, 0).SerializeAsString());
    ASSERT_TRUE(sleeper.send_raw(requests));

    EXPECT_TRUE(silent.closed_by_server(std::chrono::milliseconds(5000)));
    EXPECT_TRUE(half.closed_by_server(std::chrono::milliseconds(5000)));
    EXPECT_NE(log.text().find("no PLAYER_JOIN within 1 s"), std::string::npos);
    // The sleeper's answers (about 11 MB) are within the queue's bound; it
    // is closed for not reading them.
    for (int waited = 0; waited < 100 && log.text().find("nothing it was sent has been read for 2 s") == std::string::npos; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(log.text().find("nothing it was sent has been read for 2 s"), std::string::npos);
    EXPECT_TRUE(player.fetch_chunk(0, 0)) << "the player who plays stays";
}

TEST(PublicServer, ConnectionsAreLimitedPerAddressAndInAll) {
    ServerOptions options = test_options();
    options.max_per_address = 2;
    options.max_players = 3;
    LogCapture log;
    RunningServer server(options);
    TestPlayer a(server.port()), b(server.port());
    a.join();
    b.join();
    TestPlayer third_here(server.port());
    EXPECT_TRUE(third_here.closed_by_server());
    EXPECT_NE(log.text().find("Refused a connection from 127.0.0.1: 2 connections from there already (the limit is 2)"),
              std::string::npos)
        << log.text();
    TestPlayer elsewhere(server.port(), 0, "127.0.0.2");
    elsewhere.join();
    TestPlayer fourth(server.port(), 0, "127.0.0.3");
    EXPECT_TRUE(fourth.closed_by_server());
    EXPECT_NE(log.text().find("Refused a connection from 127.0.0.3: 3 players already (the limit is 3)"),
              std::string::npos);
    // A place freed is taken again.
    b.disconnect();
    for (int waited = 0; waited < 100 && server.call([](GameServer& g) { return g.connection_count(); }) > 2; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TestPlayer again(server.port());
    again.join();
    EXPECT_TRUE(a.fetch_chunk(0, 0));
}

// Cursors go to those who can see them: a far player hears nothing of
// another until it comes near, then a PLAYER_JOIN; of its departure only if
// it was told of its arrival.
TEST(PublicServer, PlayersHearOfThoseNearThemOnly) {
    RunningServer server;
    TestPlayer a(server.port());
    a.join(0, 0);
    constexpr int FAR = 1000000;  // squares; a player may see 32 chunks (512 squares) each way
    TestPlayer b(server.port());
    const MessageWrapper welcome_b = b.join(FAR, 0);
    EXPECT_EQ(welcome_b.welcome().nplayers(), 0) << "a is far from b";
    b.send(move_to(FAR + 10, 5));
    ASSERT_TRUE(b.fetch_chunk(FAR / 16, 0));  // b's move is handled
    auto heard = drain(a, server);
    EXPECT_EQ(count_of(heard, MessageWrapper::PLAYER_JOIN) + count_of(heard, MessageWrapper::CURSOR_MOVE), 0);

    // b comes near: a is told of it with a PLAYER_JOIN at its position.
    b.send(move_to(100, 3));
    auto heard_b = b.fetch_chunk(6, 0);
    ASSERT_TRUE(heard_b);
    heard = drain(a, server);
    ASSERT_EQ(count_of(heard, MessageWrapper::PLAYER_JOIN), 1);
    const auto join = *std::find_if(heard.begin(), heard.end(), of_type(MessageWrapper::PLAYER_JOIN));
    EXPECT_EQ(join.playerjoin().id(), b.id());
    EXPECT_EQ(std::make_pair(join.playerjoin().x(), join.playerjoin().y()), std::make_pair(100, 3));
    // ... and b of a, which has not moved.
    const auto more_b = drain(b, server, 0);
    heard_b->insert(heard_b->end(), more_b.begin(), more_b.end());
    ASSERT_EQ(count_of(*heard_b, MessageWrapper::PLAYER_JOIN), 1);
    // Moves near are passed on.
    b.send(move_to(120, 4));
    ASSERT_TRUE(b.fetch_chunk(7, 0));
    heard = drain(a, server);
    ASSERT_EQ(count_of(heard, MessageWrapper::CURSOR_MOVE), 1);

    // c joins far and leaves: a hears nothing of it; b's quit reaches a.
    {
        TestPlayer c(server.port());
        c.join(-FAR, -FAR);
    }
    b.disconnect();
    ASSERT_TRUE(a.receive_until(quit_of(b.id())));
    heard = drain(a, server);
    EXPECT_EQ(count_of(heard, MessageWrapper::PLAYER_QUIT) + count_of(heard, MessageWrapper::PLAYER_JOIN), 0);
}

// Connect-join-close cycles from one address reach the others only within
// that address's budget of announcements.
TEST(PublicServer, ChurnFromOneAddressIsAnnouncedWithinItsBudget) {
    ServerOptions options = test_options();
    options.limits.announce_burst = 3;
    options.limits.announce_rate = 0.001;
    RunningServer server(options);
    TestPlayer watcher(server.port(), 0, "127.0.0.2");
    watcher.join();
    std::vector<int> ids;
    for (int i = 0; i < 10; ++i) {
        TestPlayer churner(server.port());
        churner.join();
        ids.push_back(churner.id());
        server.tick();
    }
    // The third, the last announced, has left: its quit comes.
    auto heard = watcher.receive_until(quit_of(ids[2]));
    ASSERT_TRUE(heard);
    const auto rest = drain(watcher, server);
    heard->insert(heard->end(), rest.begin(), rest.end());
    EXPECT_EQ(count_of(*heard, MessageWrapper::PLAYER_JOIN), 3);
    EXPECT_EQ(count_of(*heard, MessageWrapper::PLAYER_QUIT), 3);
}

}  // namespace
}  // namespace gk::server::test

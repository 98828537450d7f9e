// Game servers sharing one world through Redis, over loopback: in-process
// servers, and gridlark-server processes.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include <gk/testing/ChildServer.h>
#include <gk/testing/RedisProcess.h>
#include <gk/testing/ServerTestSupport.h>

namespace gk::server::test {
namespace {

bool opened_at(const MessageWrapper& m, int cx, int cy, int lx, int ly) {
    return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().x() == cx && m.chunkbytes().y() == cy &&
           (m.chunkbytes().data()[16 * ly + lx] & 0x07) == 1;
}

bool flagged_at(const MessageWrapper& m, int cx, int cy, int lx, int ly) {
    return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().x() == cx && m.chunkbytes().y() == cy &&
           m.chunkbytes().data()[16 * ly + lx] == 0x02;
}

TEST(RedisServers, AnOpenOnOneServerReachesAHolderOnTheOther) {
    RedisProcess redis;
    ServerOptions options = test_options();
    options.world = redis.url("shared");
    RunningServer a(options), b(options);

    TestPlayer on_b(b.port());
    on_b.join();
    ASSERT_TRUE(on_b.fetch_chunk(0, 0));
    ASSERT_EQ(on_b.chunks.at({0, 0}), std::string(256, '\0'));

    TestPlayer on_a(a.port());
    on_a.join();
    ASSERT_TRUE(on_a.fetch_chunk(0, 0));
    on_a.send(clear_at(4, 4));
    on_a.send(open_at(4, 4));
    ASSERT_TRUE(on_a.receive_until([](const MessageWrapper& m) { return opened_at(m, 0, 0, 4, 4); }, 5000ms));
    ASSERT_TRUE(on_b.receive_until([](const MessageWrapper& m) { return opened_at(m, 0, 0, 4, 4); }, 5000ms))
        << "the holder on the other server was not told";
    EXPECT_EQ(on_b.chunks.at({0, 0}), on_a.chunks.at({0, 0}));
    EXPECT_EQ(on_b.hidden_leaks, 0);
    EXPECT_EQ(a.raw_chunk(0, 0), b.raw_chunk(0, 0));
}

// Players near each other see each other's cursors whichever server they
// play on; a player far away is not told.
TEST(RedisServers, CursorsOfNearPlayersCrossServers) {
    RedisProcess redis;
    ServerOptions options = test_options();
    options.world = redis.url("shared");
    RunningServer a(options), b(options);

    TestPlayer on_a(a.port());
    on_a.join(0, 0);
    TestPlayer near_on_b(b.port());
    near_on_b.join(40, 8);
    TestPlayer far_on_b(b.port());
    far_on_b.join(5000000, 0);

    auto heard = on_a.receive_until(join_of(near_on_b.id()), 5000ms);
    ASSERT_TRUE(heard) << "a player on the other server was not announced";
    EXPECT_EQ(heard->back().playerjoin().x(), 40);
    EXPECT_EQ(heard->back().playerjoin().y(), 8);
    ASSERT_TRUE(near_on_b.receive_until(join_of(on_a.id()), 5000ms));

    near_on_b.send(move_to(50, 9));
    auto moved = on_a.receive_until(
        [&](const MessageWrapper& m) {
            return m.type() == MessageWrapper::CURSOR_MOVE && m.cursormove().id() == near_on_b.id();
        },
        5000ms);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->back().cursormove().x(), 50);
    far_on_b.send(move_to(5000010, 3));

    near_on_b.disconnect();
    auto left = on_a.receive_until(quit_of(near_on_b.id()), 5000ms);
    ASSERT_TRUE(left);
    for (const MessageWrapper& m : *left) {
        const int id = m.type() == MessageWrapper::PLAYER_JOIN    ? m.playerjoin().id()
                       : m.type() == MessageWrapper::CURSOR_MOVE ? m.cursormove().id()
                                                                  : 0;
        EXPECT_NE(id, far_on_b.id()) << "the far player was passed on";
    }
}

TEST(RedisServers, UnreachableRedisStopsTheStart) {
    std::uint16_t port = 0;
    {
        RedisProcess gone;
        port = gone.port();
    }
    ChildServer child({"--port", "0", "--world", "redis://127.0.0.1:" + std::to_string(port) + "/w"});
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_NE(child.errors().find("cannot reach Redis at 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << child.errors();
}

// A server process that dies takes only its own players' connections: the
// other server goes on serving its players the shared world, with what the
// dead server wrote in it.
TEST(RedisServers, AKilledServerLeavesTheOtherServing) {
    RedisProcess redis;
    const std::vector<std::string> args{"--port", "0", "--world", redis.url("shared")};
    ChildServer first(args), second(args);
    const std::uint16_t first_port = first.port(), second_port = second.port();

    TestPlayer on_second(second_port);
    on_second.join();
    ASSERT_TRUE(on_second.fetch_chunk(0, 0));
    {
        TestPlayer on_first(first_port);
        on_first.join();
        on_first.send(flag_at(3, 3));
        ASSERT_TRUE(on_second.receive_until([](const MessageWrapper& m) { return flagged_at(m, 0, 0, 3, 3); },
                                            5000ms));
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
        EXPECT_TRUE(on_first.closed_by_server());
    }
    on_second.send(flag_at(5, 5));
    ASSERT_TRUE(on_second.receive_until([](const MessageWrapper& m) { return flagged_at(m, 0, 0, 5, 5); }, 5000ms));
    TestPlayer newcomer(second_port);
    newcomer.join();
    ASSERT_TRUE(newcomer.fetch_chunk(0, 0));
    EXPECT_EQ(newcomer.chunks.at({0, 0})[16 * 3 + 3], 0x02);
    EXPECT_EQ(newcomer.chunks.at({0, 0})[16 * 5 + 5], 0x02);
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(), 0);
}

}  // namespace
}  // namespace gk::server::test

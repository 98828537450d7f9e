// Player ids: never the id of a live player, whatever Redis loses or however
// many connections come and go; a connection is never seated under an id in
// use; SIGTERM always stops the server.

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gk/testing/ChildServer.h>
#include <gk/testing/RedisProcess.h>
#include <gk/testing/ServerTestSupport.h>

namespace gk::server::test {
namespace {

// Connects, joins and hangs up `cycles` times; the ids the newcomers were
// given, in order.
std::vector<int> churn(std::uint16_t port, int cycles) {
    std::vector<int> ids;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        TestPlayer p(port);
        ids.push_back(p.join().welcome().your_id());
    }
    return ids;
}

// Redis restarted without its data counts ids from 1 again, below the ids
// of the players still playing on both servers. Those players keep their
// ids to themselves, and both servers go on serving.
TEST(PlayerIds, ARedisRestartedEmptyNeverGivesALivePlayersId) {
    RedisProcess redis;
    const std::vector<std::string> args{"--port", "0", "--world", redis.url("w"), "--connections-per-minute",
                                        "1000000"};
    ChildServer first(args), second(args);
    const std::uint16_t first_port = first.port(), second_port = second.port();
    TestPlayer on_first(first_port), on_second(second_port);
    on_first.join(8, 8);
    on_second.join(9, 9);
    ASSERT_TRUE(on_first.receive_until(join_of(on_second.id()), 5000ms)) << "the servers do not hear each other";

    redis.stop(false);
    redis.start();
    // The servers reconnect within a second; ids reserved before the loss
    // run out within the cycles after that.
    std::this_thread::sleep_for(1500ms);
    const std::vector<int> given = churn(first_port, 800);
    for (std::size_t i = 0; i < given.size(); ++i) {
        ASSERT_NE(given[i], on_first.id()) << "cycle " << i << " got the id of the first server's player";
        ASSERT_NE(given[i], on_second.id()) << "cycle " << i << " got the id of the second server's player";
    }
    ASSERT_TRUE(on_first.fetch_chunk(0, 0)) << "the first server stopped serving";
    ASSERT_TRUE(on_second.fetch_chunk(0, 0)) << "the second server stopped serving";
    first.signal(SIGTERM);
    second.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0) << first.errors();
    EXPECT_EQ(second.wait_exit(), 0) << second.errors();
}

// A bus whose counter hands out one id again and again: the worst a lost
// counter can do.
class OneIdBus : public PlayerBus {
public:
    std::int32_t next_player_id() override { return 7; }
    void publish(const PlayerEvent&) override {}
    void set_interest(const std::vector<Region>&) override {}
};

// The second connection under id 7 is refused, with a word in the log, and
// its end does not take the first player's seat with it.
TEST(PlayerIds, AConnectionIsNeverSeatedUnderAnIdInUse) {
    LogCapture log;
    RunningServer server(test_options(), 0.2, 0, nullptr, std::make_unique<OneIdBus>());
    TestPlayer first(server.port());
    first.join();
    ASSERT_EQ(first.id(), 7);
    {
        TestPlayer second(server.port());
        second.send(join_at(0, 0));
        EXPECT_FALSE(second.receive(500ms)) << "seated under an id in use";
        EXPECT_TRUE(second.closed_by_server());
    }
    ASSERT_TRUE(first.fetch_chunk(0, 0)) << "the first player lost its seat";
    EXPECT_EQ(server.call([](GameServer& s) { return s.connection_count(); }), 1u);
    EXPECT_NE(log.text().find("Refused a connection from 127.0.0.1: player id 7 is in use"), std::string::npos)
        << log.text();
}

// While Redis is away ids come from the server's own space, never a live
// player's.
TEST(PlayerIds, WhileRedisIsAwayNewcomersGetIdsOfTheirOwn) {
    RedisProcess redis;
    ServerOptions options = test_options();
    options.world = redis.url("w");
    RunningServer server(options);
    std::vector<std::unique_ptr<TestPlayer>> live;
    redis.kill();
    for (int i = 0; i < 300; ++i) {  // past the ids reserved while Redis was there
        live.push_back(std::make_unique<TestPlayer>(server.port()));
        live.back()->join();
    }
    std::set<int> live_ids;
    for (const auto& p : live) ASSERT_TRUE(live_ids.insert(p->id()).second) << "two live players with id " << p->id();
    EXPECT_LT(*live_ids.begin(), 0) << "no id of the server's own";
    for (int id : churn(server.port(), 300)) ASSERT_EQ(live_ids.count(id), 0u) << "a live player's id " << id;
    ASSERT_TRUE(live.front()->fetch_chunk(0, 0));
}

// Whatever the server is doing, SIGTERM ends it; a second one ends it even
// when stopping cannot finish (its Redis frozen).
TEST(PlayerIds, SigtermAlwaysStopsTheServer) {
    struct Case {
        const char* state;
        bool redis;
        std::function<void(std::uint16_t port, RedisProcess* redis, std::vector<std::unique_ptr<TestPlayer>>& held)>
            bring_about;
    };
    const std::vector<Case> cases{
        {"players connected", false,
         [](std::uint16_t port, RedisProcess*, std::vector<std::unique_ptr<TestPlayer>>& held) {
             for (int i = 0; i < 20; ++i) {
                 held.push_back(std::make_unique<TestPlayer>(port));
                 held.back()->join(i * 16, 0);
             }
             held.push_back(std::make_unique<TestPlayer>(port));
             held.back()->send_raw(std::string("\0\0\0\x40\x08", 5));  // half a frame
         }},
        {"after 2000 connect-join-close cycles", false,
         [](std::uint16_t port, RedisProcess*, std::vector<std::unique_ptr<TestPlayer>>& held) {
             held.push_back(std::make_unique<TestPlayer>(port));
             held.back()->join();
             churn(port, 2000);
         }},
        {"Redis gone", true,
         [](std::uint16_t port, RedisProcess* redis, std::vector<std::unique_ptr<TestPlayer>>& held) {
             held.push_back(std::make_unique<TestPlayer>(port));
             held.back()->join();
             redis->kill();
             churn(port, 300);
             held.back()->send(open_at(3, 3));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        std::unique_ptr<RedisProcess> redis = c.redis ? std::make_unique<RedisProcess>() : nullptr;
        std::vector<std::string> args{"--port", "0", "--max-per-address", "1000", "--connections-per-minute",
                                      "1000000"};
        if (redis) args.insert(args.end(), {"--world", redis->url("w")});
        ChildServer server(args);
        std::vector<std::unique_ptr<TestPlayer>> held;
        c.bring_about(server.port(), redis.get(), held);
        server.signal(SIGTERM);
        const int status = server.wait_exit(15000ms);
        EXPECT_TRUE(status == 0 || status == 1) << "exit status " << status << "; " << server.errors();
    }

    // Redis frozen with an action on its way: stopping waits for it, and a
    // second SIGTERM does not.
    RedisProcess redis;
    ChildServer server({"--port", "0", "--world", redis.url("w")});
    TestPlayer player(server.port());
    player.join();
    ASSERT_TRUE(player.fetch_chunk(0, 0));
    redis.freeze();
    player.send(clear_at(3, 3));
    player.send(open_at(3, 3));
    std::this_thread::sleep_for(200ms);
    server.signal(SIGTERM);
    std::this_thread::sleep_for(500ms);
    server.signal(SIGTERM);
    EXPECT_NE(server.wait_exit(3000ms), -1) << "a second SIGTERM did not end the server";
    redis.thaw();
}

}  // namespace
}  // namespace gk::server::test

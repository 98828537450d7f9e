// The player bus of servers sharing a Redis world: ids, interest,
// keepalive and expiry, claims and the count of players online.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <set>
#include <vector>

#include <boost/asio.hpp>

#include <gk/redis_world/RedisPlayerBus.h>
#include <gk/world/WorldUrl.h>

#include <gk/testing/RedisProcess.h>
#include <gk/testing/WorldTestSupport.h>

namespace gk::server::test {
namespace {

using namespace std::chrono_literals;
using Kind = PlayerEvent::Kind;

class RedisPlayerBusTest : public ::testing::Test {
protected:
    RedisProcess redis;
    boost::asio::io_service io;
    // Fast, so that expiry is seen in a fraction of a second.
    const RedisPlayerBus::Timing timing{10ms, 100ms, 400ms};

    std::unique_ptr<RedisPlayerBus> make_bus() {
        return std::make_unique<RedisPlayerBus>(io, parse_redis_world(redis.url()), timing);
    }
    bool settle(const std::function<bool()>& fn, std::chrono::milliseconds patience = 10s) {
        return gk::test::run_until(io, fn, patience);
    }
    // Runs the loop for `span`: long enough for anything sent to arrive.
    void run_for(std::chrono::milliseconds span) { gk::test::run_for(io, span); }
};

struct Heard {
    std::vector<PlayerEvent> events;
    void listen(PlayerBus& bus) {
        bus.set_events_handler([this](const std::vector<PlayerEvent>& e) { events.insert(events.end(), e.begin(), e.end()); });
    }
    bool has(Kind kind, std::int32_t id, std::int32_t x, std::int32_t y) const {
        for (const PlayerEvent& e : events)
            if (e.kind == kind && e.id == id && e.x == x && e.y == y) return true;
        return false;
    }
    int count(Kind kind) const {
        int n = 0;
        for (const PlayerEvent& e : events) n += e.kind == kind;
        return n;
    }
};

TEST_F(RedisPlayerBusTest, IdsAreUniqueAcrossServers) {
    auto a = make_bus();
    auto b = make_bus();
    EXPECT_NE(a->server_number(), b->server_number());
    ASSERT_TRUE(settle([&] { return a->ready() && b->ready(); }));
    std::set<std::int32_t> ids;
    for (int i = 0; i < 1000; ++i) {
        for (PlayerBus* bus : {static_cast<PlayerBus*>(a.get()), static_cast<PlayerBus*>(b.get())}) {
            const std::int32_t id = bus->next_player_id();
            EXPECT_GT(id, 0);
            EXPECT_TRUE(ids.insert(id).second) << "id " << id << " twice";
        }
        if (i % 32 == 31) run_for(5ms);  // the next block of ids arrives meanwhile
    }
    // Without Redis, ids run on below zero, still unique.
    redis.kill();
    for (int i = 0; i < 600; ++i)
        for (PlayerBus* bus : {static_cast<PlayerBus*>(a.get()), static_cast<PlayerBus*>(b.get())}) {
            const std::int32_t id = bus->next_player_id();
            EXPECT_TRUE(ids.insert(id).second) << "id " << id << " twice";
        }
    EXPECT_LT(*ids.begin(), 0);
}

// Redis restarted without its data: within a keepalive both counters are
// raised again above what the servers hold, and no id given before comes
// again, from either server.
TEST_F(RedisPlayerBusTest, ARedisThatLostItsDataIsRaisedAboveTheIdsInPlay) {
    auto a = make_bus();
    auto b = make_bus();
    ASSERT_TRUE(settle([&] { return a->ready() && b->ready(); }));
    std::set<std::int32_t> given;
    for (int i = 0; i < 300; ++i) {
        given.insert(a->next_player_id());
        if (i % 32 == 31) run_for(5ms);
    }
    given.insert(b->next_player_id());

    redis.stop(false);
    redis.start();
    const std::string ids_key = "world:player-id", servers_key = "world:server-id";
    ASSERT_TRUE(settle([&] {
        const RedisValue ids = redis.command({"GET", ids_key});
        const RedisValue servers = redis.command({"GET", servers_key});
        return ids.type == RedisValue::Type::string && servers.type == RedisValue::Type::string &&
               std::stoll(ids.text) >= std::max(a->highest_player_id(), b->highest_player_id()) &&
               std::stoll(servers.text) >= std::max(a->server_number(), b->server_number());
    })) << "the counters were not raised";
    EXPECT_GE(a->highest_player_id(), *given.rbegin());
    for (int i = 0; i < 2000; ++i) {
        for (PlayerBus* bus : {static_cast<PlayerBus*>(a.get()), static_cast<PlayerBus*>(b.get())})
            EXPECT_TRUE(given.insert(bus->next_player_id()).second) << "an id given before Redis lost its data";
        if (i % 32 == 31) run_for(5ms);
    }
}

TEST_F(RedisPlayerBusTest, EventsReachOnlyInterestedServersAndNeverTheirOwn) {
    auto a = make_bus();
    auto b = make_bus();
    Heard heard_a, heard_b;
    heard_a.listen(*a);
    heard_b.listen(*b);
    const Region here = Region::of_square(5, 5);
    a->set_interest({here});
    ASSERT_TRUE(settle([&] { return a->ready() && b->ready(); }));

    a->publish({Kind::join, 7, 5, 5});
    run_for(200ms);
    EXPECT_TRUE(heard_b.events.empty()) << "B is not interested in the region";

    b->set_interest({here});
    ASSERT_TRUE(settle([&] { return b->ready(); }));
    a->publish({Kind::move, 7, 6, 6});
    // (A keepalive of (5, 5) may come first.)
    ASSERT_TRUE(settle([&] { return heard_b.has(Kind::join, 7, 6, 6) || heard_b.has(Kind::move, 7, 6, 6); }));
    EXPECT_EQ(heard_b.events.front().kind, Kind::join) << "first heard of: a join";
    a->publish({Kind::move, 7, 8, 9});
    ASSERT_TRUE(settle([&] { return heard_b.has(Kind::move, 7, 8, 9); }));
    // Out of B's regions: gone as far as B's players can tell.
    a->publish({Kind::move, 7, 5000, 5000});
    ASSERT_TRUE(settle([&] { return heard_b.count(Kind::quit) == 1; }));
    EXPECT_EQ(b->remote_players(), 0u);

    // B's players are heard by A, never B's own.
    b->publish({Kind::join, 9, 1, 1});
    ASSERT_TRUE(settle([&] { return heard_a.has(Kind::join, 9, 1, 1); }));
    run_for(100ms);
    for (const PlayerEvent& e : heard_a.events) EXPECT_NE(e.id, 7) << "A heard its own player";
    for (const PlayerEvent& e : heard_b.events) EXPECT_NE(e.id, 9) << "B heard its own player";

    // Losing interest in a region ends its players at once.
    a->set_interest({});
    EXPECT_TRUE(heard_a.has(Kind::quit, 9, 1, 1));
}

// A player who does nothing stays (its server says it is there every
// keepalive); the players of a server that went away expire as quits.
TEST_F(RedisPlayerBusTest, QuietPlayersStayAndAGoneServersPlayersExpire) {
    auto a = make_bus();
    auto b = make_bus();
    Heard heard_b;
    heard_b.listen(*b);
    const Region here = Region::of_square(0, 0);
    b->set_interest({here});
    ASSERT_TRUE(settle([&] { return a->ready() && b->ready(); }));

    a->publish({Kind::join, 1, 2, 3});
    a->publish({Kind::join, 2, 4, 4});
    ASSERT_TRUE(settle([&] { return b->remote_players() == 2; }));
    run_for(3 * timing.expiry);
    EXPECT_EQ(heard_b.count(Kind::quit), 0) << "a quiet player expired";
    EXPECT_EQ(b->remote_players(), 2u);
    // A "here" where the player was is not passed on.
    EXPECT_EQ(heard_b.events.size(), 2u);

    a->publish({Kind::quit, 2, 4, 4});
    ASSERT_TRUE(settle([&] { return heard_b.has(Kind::quit, 2, 4, 4); }));
    a.reset();  // a server that is gone says nothing more
    ASSERT_TRUE(settle([&] { return heard_b.has(Kind::quit, 1, 2, 3); }));
    EXPECT_EQ(b->remote_players(), 0u);
}

// A claim reaches every other server, never its own. Each server counts
// the other servers' players; one that closes leaves the count at once, one
// that is gone without a word when its count expires.
TEST_F(RedisPlayerBusTest, ClaimsReachTheOthersAndPlayersOnlineAreSummed) {
    auto a = make_bus();
    auto b = make_bus();
    auto c = make_bus();
    std::map<char, std::vector<std::string>> claims;
    for (auto [name, bus] : {std::pair{'a', a.get()}, std::pair{'b', b.get()}, std::pair{'c', c.get()}})
        bus->set_claim_handler([&claims, name = name](const std::string& key) { claims[name].push_back(key); });
    ASSERT_TRUE(settle([&] { return a->ready() && b->ready() && c->ready(); }));

    a->claim("k1");
    ASSERT_TRUE(settle([&] { return claims['b'].size() == 1 && claims['c'].size() == 1; }));
    EXPECT_EQ(claims['b'].front(), "k1");
    EXPECT_EQ(claims['c'].front(), "k1");
    run_for(100ms);
    EXPECT_TRUE(claims['a'].empty()) << "A heard its own claim";

    a->publish({Kind::join, 1, 0, 0});
    a->publish({Kind::join, 2, 0, 0});
    b->publish({Kind::join, 3, 0, 0});
    ASSERT_TRUE(settle([&] { return a->others_online() == 1 && b->others_online() == 2 && c->others_online() == 3; }));
    a->close();
    ASSERT_TRUE(settle([&] { return c->others_online() == 1 && b->others_online() == 0; }));
    b.reset();  // gone without a word
    ASSERT_TRUE(settle([&] { return c->others_online() == 0; }));
}

}  // namespace
}  // namespace gk::server::test

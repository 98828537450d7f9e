// The ids one server of a Redis world hands out: blocks from the counter,
// its own space below zero without them, and no trust in a counter that
// lost ids until every server had time to raise it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <vector>

#include <gk/redis_world/PlayerIds.h>

namespace gk::server::test {
namespace {

using namespace std::chrono_literals;
using Clock = PlayerIds::Clock;

const Clock::time_point T0 = Clock::time_point() + 1000s;

// Without blocks, servers whose numbers differ modulo SERVERS never give the
// same id, however many they give (past a wrap of their own space too).
TEST(PlayerIds, FallbackSpacesOfDifferentServersAreDisjoint) {
    struct Case {
        std::vector<std::uint32_t> servers;
        std::int64_t ids_each;
    };
    const std::vector<Case> cases{
        {{1, 2}, 70000},                                        // past one wrap of each space
        {{1, 2, 3, PlayerIds::SERVERS - 1, PlayerIds::SERVERS}, 5000},  // the highest numbers
        {{40000, 7233}, 2000},  // numbers past SERVERS (40000 is 7232 modulo SERVERS)
    };
    for (const Case& c : cases) {
        std::map<std::int32_t, std::uint32_t> owner;
        for (std::uint32_t server : c.servers) {
            PlayerIds ids(server, 10s);
            std::set<std::int32_t> own;
            for (std::int64_t i = 0; i < c.ids_each; ++i) {
                bool fallback = false;
                const std::int32_t id = ids.next(fallback);
                ASSERT_TRUE(fallback);
                ASSERT_LT(id, 0);
                if (i < PlayerIds::FALLBACK_ROUNDS) {
                    ASSERT_TRUE(own.insert(id).second) << "server " << server << " id " << id;
                }
                auto [it, fresh] = owner.emplace(id, server);
                ASSERT_TRUE(fresh || it->second == server)
                    << "id " << id << " of server " << server << " is server " << it->second << "'s too";
            }
        }
    }
}

TEST(PlayerIds, BlocksAreUsedInOrderAndTheNextIsAskedForAtHalf) {
    PlayerIds ids(3, 10s);
    EXPECT_TRUE(ids.wants_block(T0));
    ASSERT_TRUE(ids.add_block(256, false, T0));
    EXPECT_EQ(ids.highest(), 256);
    bool fallback = true;
    for (int expected = 1; expected <= 129; ++expected) {
        EXPECT_FALSE(ids.wants_block(T0)) << "at " << expected;
        EXPECT_EQ(ids.next(fallback), expected);
        EXPECT_FALSE(fallback);
    }
    EXPECT_TRUE(ids.wants_block(T0)) << "less than half of the block is left";
    ASSERT_TRUE(ids.add_block(1024, false, T0));  // another server took 257..768
    EXPECT_FALSE(ids.wants_block(T0)) << "one block ahead is enough";
    for (int expected = 130; expected <= 256; ++expected) EXPECT_EQ(ids.next(fallback), expected);
    EXPECT_EQ(ids.next(fallback), 769);
    EXPECT_EQ(ids.highest(), 1024);
}

// The highest id seen (given or heard of) is what the counter is raised to.
TEST(PlayerIds, TheHighestIdCountsOtherServersPlayers) {
    PlayerIds ids(1, 10s);
    ids.add_block(256, false, T0);
    ids.heard(5000);
    ids.heard(-70000);
    ids.heard(300);
    EXPECT_EQ(ids.highest(), 5000);
}

// A counter that had to be raised lost ids: its blocks, and those that come
// back while the other servers raise it too, are not used; the server's own
// ids fill in, and blocks are trusted again once `settle` has passed.
TEST(PlayerIds, AfterACounterLostIdsBlocksWaitForTheOtherServers) {
    PlayerIds ids(2, 10s);
    ids.add_block(512, false, T0);
    bool fallback = false;
    for (int i = 0; i < 256; ++i) ids.next(fallback);  // 257..512, all given

    EXPECT_FALSE(ids.add_block(512 + 256, true, T0)) << "counted from a counter that lost ids";
    EXPECT_FALSE(ids.wants_block(T0 + 9s));
    EXPECT_LT(ids.next(fallback), 0);
    EXPECT_TRUE(fallback);
    EXPECT_FALSE(ids.add_block(2000, false, T0 + 5s)) << "asked for while the others mend the counter";

    EXPECT_TRUE(ids.wants_block(T0 + 10s));
    ASSERT_TRUE(ids.add_block(3000, false, T0 + 10s));
    EXPECT_EQ(ids.next(fallback), 3000 - 256 + 1);
    EXPECT_FALSE(fallback);
    EXPECT_EQ(ids.highest(), 3000);

    // Raised at a keepalive: the same wait.
    ids.counter_raised(T0 + 20s);
    EXPECT_FALSE(ids.add_block(4000, false, T0 + 21s));
    EXPECT_EQ(ids.next(fallback), 3000 - 256 + 2) << "the block in hand stays this server's";
}

}  // namespace
}  // namespace gk::server::test

#include <gtest/gtest.h>

#include <gk/server/TokenBucket.h>

namespace gk::server {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, BurstThenRefillAtRateUpToCapacity) {
    const auto t0 = TokenBucket::Clock::time_point{} + 1h;
    TokenBucket bucket(3, 4, t0);  // 3 at once, then one every 250 ms
    EXPECT_TRUE(bucket.take(t0));
    EXPECT_TRUE(bucket.take(t0));
    EXPECT_TRUE(bucket.take(t0));
    EXPECT_FALSE(bucket.take(t0));
    EXPECT_FALSE(bucket.take(t0 + 125ms));
    EXPECT_TRUE(bucket.take(t0 + 250ms));
    EXPECT_FALSE(bucket.take(t0 + 250ms));
    // A long pause refills only up to the capacity.
    const auto later = t0 + 10s;
    int taken = 0;
    while (bucket.take(later) && taken < 100) ++taken;
    EXPECT_EQ(taken, 3);
}

TEST(TokenBucket, TimeGoingBackwardsGivesNothing) {
    const auto t0 = TokenBucket::Clock::time_point{} + 1h;
    TokenBucket bucket(1, 1, t0);
    EXPECT_TRUE(bucket.take(t0));
    EXPECT_FALSE(bucket.take(t0 - 10s));
    EXPECT_FALSE(bucket.take(t0 + 500ms));
    EXPECT_TRUE(bucket.take(t0 + 1s));
}

// Credit for a stall lets the backlog of a steady client through at once,
// and lasts only until it is forgotten.
TEST(TokenBucket, StallCreditCoversTheBacklogOnly) {
    const auto t0 = TokenBucket::Clock::time_point{} + 1h;
    TokenBucket bucket(10, 100, t0);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.take(t0));
    // Three seconds in which the server read nothing: 300 events arrive at once.
    const auto after = t0 + 3s;
    bucket.credit(3s);
    int taken = 0;
    while (bucket.take(after) && taken < 1000) ++taken;
    EXPECT_EQ(taken, 300);
    // Credit not spent does not outlive the backlog.
    bucket.credit(2s);
    bucket.forget_credit();
    taken = 0;
    while (bucket.take(after + 10s) && taken < 1000) ++taken;
    EXPECT_EQ(taken, 10);
}

}  // namespace
}  // namespace gk::server

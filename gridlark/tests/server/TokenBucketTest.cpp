/*
 * Checks the burst size, refill rate and cap of a TokenBucket by passing in made-up times, so no
 * test has to sleep.
 */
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
    // 125 ms earn half a token, which is not enough; the refused take must not cost that half.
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
    // Only half a token has been earned since t0. Counting from the earlier time instead would
    // make this 10.5 seconds and grant one.
    EXPECT_FALSE(bucket.take(t0 + 500ms));
    EXPECT_TRUE(bucket.take(t0 + 1s));
}

}  // namespace
}  // namespace gk::server

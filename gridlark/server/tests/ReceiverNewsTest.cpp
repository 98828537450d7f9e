#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <gk/server/ReceiverNews.h>

namespace gk::server {
namespace {

ReceiverNews news() { return ReceiverNews(1000, 1000, 1000, 1000, ReceiverNews::Clock::time_point{}); }

// Waiting chunks come out oldest first and once each, however defers, takes
// and forgets interleave: a receiver that stays behind, taking one and being
// given two (one new, one waiting already) for a long while, now and then
// sent one of them another way (an answer), then catching up.
TEST(ReceiverNews, WaitingChunksComeOutOldestFirstAndOnce) {
    ReceiverNews r = news();
    std::deque<Coordinates> expected;
    const auto defer = [&](const Coordinates& c) {
        const bool waited = std::find(expected.begin(), expected.end(), c) != expected.end();
        EXPECT_EQ(r.defer_chunk(c), !waited) << c.x();
        if (!waited) expected.push_back(c);
    };
    for (int i = 0; i < 2000; ++i) {
        defer({i, 0});
        defer({i / 2, 0});  // mostly waiting already or taken
        if (i % 5 == 0) {
            const Coordinates c{i / 3, 0};  // waiting, or taken already
            const auto waiting = std::find(expected.begin(), expected.end(), c);
            EXPECT_EQ(r.forget_deferred_chunk(c), waiting != expected.end()) << c.x();
            if (waiting != expected.end()) expected.erase(waiting);
        }
        if (i % 3 == 0 && !expected.empty()) {
            ASSERT_TRUE(r.has_deferred_chunks());
            EXPECT_EQ(r.take_deferred_chunk(), expected.front());
            expected.pop_front();
        }
        ASSERT_EQ(r.deferred_chunks(), expected.size());
    }
    while (!expected.empty()) {
        ASSERT_TRUE(r.has_deferred_chunks());
        EXPECT_EQ(r.take_deferred_chunk(), expected.front());
        expected.pop_front();
    }
    EXPECT_FALSE(r.has_deferred_chunks());
    EXPECT_EQ(r.deferred_chunks(), 0u);
    // Taken and forgotten chunks may wait again.
    EXPECT_TRUE(r.defer_chunk({5, 0}));
    EXPECT_TRUE(r.forget_deferred_chunk({5, 0}));
    EXPECT_FALSE(r.has_deferred_chunks());
    EXPECT_TRUE(r.defer_chunk({5, 0}));
    EXPECT_EQ(r.take_deferred_chunk(), Coordinates(5, 0));
}

TEST(ReceiverNews, AnswersAreCountedAndOnlyTheLastEightChunksRemembered) {
    ReceiverNews r = news();
    r.expect_answer({0, 0});
    r.expect_answer({0, 0});
    EXPECT_TRUE(r.take_answer({0, 0}));
    EXPECT_TRUE(r.take_answer({0, 0}));
    EXPECT_FALSE(r.take_answer({0, 0}));
    for (int i = 0; i < 9; ++i) r.expect_answer({i, 1});
    EXPECT_FALSE(r.take_answer({0, 1}));  // the oldest of nine, forgotten
    for (int i = 1; i < 9; ++i) EXPECT_TRUE(r.take_answer({i, 1})) << i;
}

}  // namespace
}  // namespace gk::server

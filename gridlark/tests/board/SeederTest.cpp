/*
 * Exercises chunk generation in two modes: the unseeded one draws random mines and logs a line per
 * chunk, while the seeded one depends on seed, chunk position and settings alone and logs nothing.
 * The fixture owns the log capture, so a test sees the lines of its own calls. Helpers count the
 * mines, check that no other bits are set, and pack a chunk's mines into four words for comparison
 * with stored patterns. Both modes run through the same density table, so they must turn the same
 * settings into the same count.
 */
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gk/FieldSeeder.h>
#include <gk/testing/LogCapture.h>

namespace {

using gk::Chunk;
using gk::FieldSeeder;

// Captures the log's "severity|message" lines for the lifetime of the
// fixture.
class SeederLogTest : public testing::Test {
protected:
    std::vector<std::string> lines() const { return log_.lines(); }

    // gtest builds a new fixture for each test, so lines from one test do not reach the next.
    gk::test::LogCapture log_;
};

int mines_in(const Chunk& chunk) {
    int mines = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) mines += chunk.get(x, y).is_mine;
    return mines;
}

// A square's byte may have bit 0x08 set and nothing else: 0x09 would leave 0x01 after masking and
// fail.
bool only_mines_set(const Chunk& chunk) {
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if ((gk::to_byte(chunk.get(x, y)) & ~0x08) != 0) return false;
    return true;
}

// The placed count and the count in the log line are separate columns because they can differ, as
// in the row with mean -0.5.
struct FixedCase {
    double mean;
    double variation;
    int mines;
    const char* line;
};

const FixedCase FIXED_CASES[] = {
    {0.0, 0.0, 0, "info|[ckgen] generating chunk with 0 mines (0%)"},
    {0.15, 0.0, 38, "info|[ckgen] generating chunk with 38 mines (15%)"},
    {1.0, 0.0, 256, "info|[ckgen] generating chunk with 256 mines (100%)"},
    {0.001, 0.0, 0, "info|[ckgen] generating chunk with 0 mines (0.1%)"},
    {-0.5, 0.0, 0, "info|[ckgen] generating chunk with -128 mines (-50%)"},
    {1.0 / 3, 0.0, 85, "info|[ckgen] generating chunk with 85 mines (33.3333%)"},
    // More than a chunk can hold is clamped to a full chunk.
    {2.0, 0.0, 256, "info|[ckgen] generating chunk with 256 mines (200%)"},
    {1e300, 0.0, 256, "info|[ckgen] generating chunk with 256 mines (1e+302%)"},
};

TEST_F(SeederLogTest, FixedDensityGivesExactCountAndLogLine) {
    for (const FixedCase& c : FIXED_CASES) {
        SCOPED_TRACE(c.line);
        // The capture spans the whole loop, so it is emptied to leave exactly one line per row.
        log_.clear();
        const Chunk chunk = FieldSeeder(c.mean, c.variation).generate();
        EXPECT_EQ(mines_in(chunk), c.mines);
        EXPECT_TRUE(only_mines_set(chunk));
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    }
}

TEST_F(SeederLogTest, VariationSpreadsCountsWithinRange) {
    const FieldSeeder seeder(0.15, 0.05);
    std::vector<int> counts;
    for (int i = 0; i < 300; ++i) {
        const Chunk chunk = seeder.generate();
        EXPECT_TRUE(only_mines_set(chunk));
        counts.push_back(mines_in(chunk));
    }
    const std::vector<std::string> logged = lines();
    ASSERT_EQ(logged.size(), counts.size());
    int lowest = 256, highest = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // rfind with position 0 is a starts-with test. The percentage after the bracket is left
        // open because it changes with each draw.
        EXPECT_EQ(logged[i].rfind("info|[ckgen] generating chunk with " + std::to_string(counts[i]) + " mines (", 0), 0u)
            << logged[i];
        lowest = std::min(lowest, counts[i]);
        highest = std::max(highest, counts[i]);
    }
    // 0.15 give or take 0.05 is 0.10 to 0.20 of 256 squares, that is 25.6 to 51.2, cut to 25 and
    // 51.
    EXPECT_GE(lowest, 25);
    EXPECT_LE(highest, 51);
    // Equal extremes over 300 chunks would mean that the variation had no effect.
    EXPECT_LT(lowest, highest);
}

// Every square can receive a mine: over 400 chunks of 38 mines each square
// is expected to be mined about 59 times.
TEST_F(SeederLogTest, MinesReachEverySquare) {
    const FieldSeeder seeder(0.15, 0.0);
    int hits[16][16] = {};
    for (int i = 0; i < 400; ++i) {
        const Chunk chunk = seeder.generate();
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) hits[y][x] += chunk.get(x, y).is_mine;
    }
    // The bound of 15 lies about six standard deviations (roughly 7 each) below the expected
    // count, so chance hardly ever trips it, while a square that is never mined stays at 0.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_GT(hits[y][x], 15) << x << ", " << y;
}

TEST_F(SeederLogTest, SettersApplyToLaterChunks) {
    FieldSeeder seeder(0.0, 0.0);
    EXPECT_EQ(mines_in(seeder.generate()), 0);
    seeder.setMeanDensity(0.5);
    EXPECT_EQ(mines_in(seeder.generate()), 128);
    seeder.setVariation(0.25);
    // Copied after both setters have run, so the copy must carry the changed settings: 0.5 give or
    // take 0.25 of 256 is 64 to 192.
    const FieldSeeder copy = seeder;
    for (int i = 0; i < 20; ++i) {
        const int mines = mines_in(copy.generate());
        EXPECT_GE(mines, 64);
        EXPECT_LE(mines, 192);
    }
}

TEST_F(SeederLogTest, NotANumberDensityPlacesNothing) {
    // NaN compares false with every number and has no defined conversion to int, so it needs
    // handling before the count becomes an integer.
    const Chunk chunk = FieldSeeder(std::numeric_limits<double>::quiet_NaN(), 0.0).generate();
    EXPECT_EQ(mines_in(chunk), 0);
    ASSERT_EQ(lines().size(), 1u);
}

// --- seeded mode ----------------------------------------------------------

// The mines of a chunk as four 64-bit words, square 64*i + b in bit b of
// word i.
std::array<std::uint64_t, 4> mine_bits(const Chunk& chunk) {
    std::array<std::uint64_t, 4> bits{};
    // Square i is column i % 16 of row i / 16: i = 70 is x 6, y 4 and goes to bit 6 of word 1. The
    // 1 is widened before the shift because i % 64 reaches 63.
    for (int i = 0; i < 256; ++i)
        if (chunk.get(i % 16, i / 16).is_mine) bits[std::size_t(i / 64)] |= std::uint64_t(1) << (i % 64);
    return bits;
}

TEST_F(SeederLogTest, SeededChunksArePureAndSilent) {
    const FieldSeeder seeder(0.15, 0.05);
    // INT_MIN / 16 is the lowest chunk column that a global int position can fall in.
    for (const gk::Coordinates c : {gk::Coordinates(0, 0), gk::Coordinates(-1, 3), gk::Coordinates(INT_MIN / 16, 7)}) {
        const Chunk once = seeder.generate(42, c);
        EXPECT_TRUE(only_mines_set(once));
        EXPECT_TRUE(once == seeder.generate(42, c));
        // A fresh seeder with equal settings must agree too, so nothing may carry over from
        // earlier calls.
        EXPECT_TRUE(once == FieldSeeder(0.15, 0.05).generate(42, c));
        EXPECT_FALSE(once == seeder.generate(43, c));
    }
    // Mixing x and y symmetrically into the seed would make these two chunks equal.
    EXPECT_FALSE(seeder.generate(42, {1, 2}) == seeder.generate(42, {2, 1}));
    EXPECT_TRUE(lines().empty());
}

// A stored world keeps only the chunks its players changed and makes every
// other chunk again from its seed, so these must never change: a change
// would move the mines under every world already stored.
TEST_F(SeederLogTest, SeededChunksAreTheSameInEveryBuild) {
    struct Golden {
        std::uint64_t seed;
        gk::Coordinates chunk;
        std::array<std::uint64_t, 4> mines;
    };
    const Golden golden[] = {
        {1, {0, 0}, {0x6056001400001a00ULL, 0x28831c4080202420ULL, 0x40018011040423a8ULL, 0x0010200c80010000ULL}},
        {1, {-1, 0}, {0x4004020100062041ULL, 0x9100000008040120ULL, 0x0032244001000c04ULL, 0x4006a80801200210ULL}},
        {0x9e3779b97f4a7c15ULL, {123456, -654321}, {0x4080140c80000055ULL, 0x4323042093000e24ULL, 0x1080224210d80440ULL, 0x100c000200008029ULL}},
    };
    // The stored words belong to these settings: another mean or variation can change the number
    // of mines and so the pattern.
    const FieldSeeder seeder(0.15, 0.05);
    for (const Golden& g : golden) {
        SCOPED_TRACE(testing::Message() << g.chunk.x() << ", " << g.chunk.y());
        EXPECT_EQ(mine_bits(seeder.generate(g.seed, g.chunk)), g.mines);
    }
}

TEST_F(SeederLogTest, SeededCountsFollowTheSettings) {
    // Here the line column serves just as trace text, since seeded generation logs nothing.
    for (const FixedCase& c : FIXED_CASES) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(mines_in(FieldSeeder(c.mean, c.variation).generate(7, {3, 4})), c.mines);
    }
    EXPECT_EQ(mines_in(FieldSeeder(std::numeric_limits<double>::quiet_NaN(), 0.0).generate(7, {3, 4})), 0);

    // Over many chunks of one world: counts spread over the whole range,
    // with the mean in the middle, and every square is mined about equally.
    const FieldSeeder seeder(0.15, 0.05);
    int lowest = 256, highest = 0;
    long long total = 0;
    int hits[16][16] = {};
    constexpr int CHUNKS = 4000;
    for (int i = 0; i < CHUNKS; ++i) {
        // Visits 4000 different chunks on both sides of zero, 64 to a row: i = 3999 is column 31 -
        // 32 = -1 and row 62 - 32 = 30.
        const Chunk chunk = seeder.generate(99, {i % 64 - 32, i / 64 - 32});
        const int mines = mines_in(chunk);
        lowest = std::min(lowest, mines);
        highest = std::max(highest, mines);
        total += mines;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) hits[y][x] += chunk.get(x, y).is_mine;
    }
    // Exact ends can be demanded here, unlike in the unseeded test, because a fixed seed gives the
    // same chunks on each run.
    EXPECT_EQ(lowest, 25);
    EXPECT_EQ(highest, 51);
    // Cutting to a whole number loses about half a mine on average, so the mean should lie near
    // 38.4 - 0.5 = 37.9.
    EXPECT_NEAR(double(total) / CHUNKS, 0.15 * 256 - 0.5, 0.5);
    // Each square: about 4000 * 38 / 256 = 594 hits; 5 standard deviations
    // is about 110.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_NEAR(hits[y][x], double(total) / 256, 110) << x << ", " << y;
}

}  // namespace

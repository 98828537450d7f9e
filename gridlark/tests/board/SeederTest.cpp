#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <gk/FieldSeeder.h>

namespace {

using gk::Chunk;
using gk::FieldSeeder;

namespace logging = boost::log;
using TextSink = logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>;

// Captures "<severity> <message>" lines for the lifetime of the fixture.
class SeederLogTest : public testing::Test {
protected:
    void SetUp() override {
        sink_ = boost::make_shared<TextSink>();
        sink_->locked_backend()->add_stream(boost::shared_ptr<std::ostream>(&out_, [](std::ostream*) {}));
        sink_->set_formatter(logging::expressions::stream
                             << logging::trivial::severity << ' ' << logging::expressions::smessage);
        logging::core::get()->add_sink(sink_);
    }
    void TearDown() override {
        logging::core::get()->remove_sink(sink_);
        sink_.reset();
    }

    std::vector<std::string> lines() {
        sink_->flush();
        std::vector<std::string> result;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    std::ostringstream out_;
    boost::shared_ptr<TextSink> sink_;
};

// Boards in the other tests generate many chunks; without a sink of its own
// the logger would print every generator line to the console.
class DiscardLogs : public testing::Environment {
public:
    void SetUp() override {
        sink_ = boost::make_shared<TextSink>();
        sink_->set_filter(logging::trivial::severity > logging::trivial::info);
        logging::core::get()->add_sink(sink_);
    }
    void TearDown() override { logging::core::get()->remove_sink(sink_); }

private:
    boost::shared_ptr<TextSink> sink_;
};

const testing::Environment* const DISCARD_LOGS = testing::AddGlobalTestEnvironment(new DiscardLogs);

int mines_in(const Chunk& chunk) {
    int mines = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) mines += chunk.get(x, y).is_mine;
    return mines;
}

bool only_mines_set(const Chunk& chunk) {
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if ((gk::to_byte(chunk.get(x, y)) & ~0x08) != 0) return false;
    return true;
}

struct FixedCase {
    double mean;
    double variation;
    int mines;
    const char* line;
};

const FixedCase FIXED_CASES[] = {
    {0.0, 0.0, 0, "info [ckgen] generating chunk with 0 mines (0%)"},
    {0.15, 0.0, 38, "info [ckgen] generating chunk with 38 mines (15%)"},
    {1.0, 0.0, 256, "info [ckgen] generating chunk with 256 mines (100%)"},
    {0.001, 0.0, 0, "info [ckgen] generating chunk with 0 mines (0.1%)"},
    {-0.5, 0.0, 0, "info [ckgen] generating chunk with -128 mines (-50%)"},
    {1.0 / 3, 0.0, 85, "info [ckgen] generating chunk with 85 mines (33.3333%)"},
    // More than a chunk can hold is clamped to a full chunk.
    {2.0, 0.0, 256, "info [ckgen] generating chunk with 256 mines (200%)"},
    {1e300, 0.0, 256, "info [ckgen] generating chunk with 256 mines (1e+302%)"},
};

TEST_F(SeederLogTest, FixedDensityGivesExactCountAndLogLine) {
    for (const FixedCase& c : FIXED_CASES) {
        SCOPED_TRACE(c.line);
        out_.str("");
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
        EXPECT_EQ(logged[i].rfind("info [ckgen] generating chunk with " + std::to_string(counts[i]) + " mines (", 0), 0u)
            << logged[i];
        lowest = std::min(lowest, counts[i]);
        highest = std::max(highest, counts[i]);
    }
    EXPECT_GE(lowest, 25);
    EXPECT_LE(highest, 51);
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
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_GT(hits[y][x], 15) << x << ", " << y;
}

TEST_F(SeederLogTest, SettersApplyToLaterChunks) {
    FieldSeeder seeder(0.0, 0.0);
    EXPECT_EQ(mines_in(seeder.generate()), 0);
    seeder.setMeanDensity(0.5);
    EXPECT_EQ(mines_in(seeder.generate()), 128);
    seeder.setVariation(0.25);
    const FieldSeeder copy = seeder;
    for (int i = 0; i < 20; ++i) {
        const int mines = mines_in(copy.generate());
        EXPECT_GE(mines, 64);
        EXPECT_LE(mines, 192);
    }
}

TEST_F(SeederLogTest, NotANumberDensityPlacesNothing) {
    const Chunk chunk = FieldSeeder(std::numeric_limits<double>::quiet_NaN(), 0.0).generate();
    EXPECT_EQ(mines_in(chunk), 0);
    ASSERT_EQ(lines().size(), 1u);
}

}  // namespace

// Links the unit into a small host of its own that provides the allocators,
// get_percentage, conf and now_tm, and records every call the unit makes.
#include "tallybin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <ostream>
#include <vector>

namespace {

// One shape for calls to all three host functions, so that a test can compare a whole call
// sequence, order included, as one vector.
struct HostCall {
    // The order of the enumerators must match the names array in operator<<, which is indexed by
    // kind.
    enum Kind { malloc, calloc, percentage } kind;
    std::int64_t first;  // size, count or total
    std::int64_t second; // size or counted value; 0 for malloc

    bool operator==(const HostCall& other) const
    {
        return kind == other.kind && first == other.first && second == other.second;
    }
};

// googletest prints mismatched calls through this. An xmalloc of 4 bytes shows as "xmalloc(4, 0)",
// since the unused second number is printed too.
std::ostream& operator<<(std::ostream& os, const HostCall& call)
{
    static const char* const names[] = {"xmalloc", "xcalloc", "get_percentage"};
    return os << names[call.kind] << '(' << call.first << ", " << call.second << ')';
}

// The casts are required: braces reject the narrowing from size_t to int64_t.
HostCall mallocCall(std::size_t size) { return {HostCall::malloc, static_cast<std::int64_t>(size), 0}; }
HostCall callocCall(std::size_t count, std::size_t size)
{
    return {HostCall::calloc, static_cast<std::int64_t>(count), static_cast<std::int64_t>(size)};
}
HostCall percentageCall(std::int64_t total, std::int64_t value) { return {HostCall::percentage, total, value}; }

// Shared between the host functions below, which append, and the tests, which compare. SetUp
// empties it, and tests that loop over cases clear it again.
std::vector<HostCall> calls;
// Blocks handed to the unit, oldest first. TearDown frees them, so a test must not free a record
// or cell itself.
std::vector<void*> allocations;
// Results for the coming get_percentage calls, taken from the front; once it is empty, the calls
// return 12.5.
std::deque<float> scriptedPercentages;

} // namespace

extern "C" {

struct tallybin_conf conf;
struct tm* now_tm;

void* xmalloc(size_t size)
{
    calls.push_back(mallocCall(size));
    void* p = std::malloc(size);
    // The unit does not check for NULL, so a failed allocation must end the run here.
    if (p == nullptr) {
        std::abort();
    }
    // Garbage, so that a cell the unit fails to fill shows up.
    std::memset(p, 0xA5, size);
    allocations.push_back(p);
    return p;
}

void* xcalloc(size_t count, size_t size)
{
    calls.push_back(callocCall(count, size));
    // The zero fill matters: the unit leaves fields it does not copy untouched and relies on them
    // being 0 or NULL.
    void* p = std::calloc(count, size);
    if (p == nullptr) {
        std::abort();
    }
    allocations.push_back(p);
    return p;
}

float get_percentage(int64_t total, int64_t value)
{
    calls.push_back(percentageCall(total, value));
    if (scriptedPercentages.empty()) {
        return 12.5f;
    }
    const float result = scriptedPercentages.front();
    scriptedPercentages.pop_front();
    return result;
}

} // extern "C"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Makes a pointer out of a 64-bit pattern. The header asserts eight-byte pointers, so the whole
// value is copied. The result is only compared and must not be dereferenced.
void* bits(std::uint64_t value)
{
    void* p;
    std::memcpy(&p, &value, sizeof p);
    return p;
}

// A source record with every field set to something distinct and non-zero.
kmetrics filledSource()
{
    kmetrics src;
    // Fills the padding between members too; the assignments below then replace every field.
    std::memset(&src, 0x5C, sizeof src);
    src.tag = 0xE7;
    src.item = bits(0xFEDCBA9876543210u);
    src.extra_a = bits(0x1111222233334444u);
    src.extra_b = bits(0x5555666677778888u);
    // The shares differ from the default 12.5, so a share copied from the source instead of
    // computed can be told apart.
    src.share_a = 91.0f;
    src.share_b = 92.0f;
    src.share_c = 93.0f;
    src.count_a = 3;
    src.count_b = 4;
    // Too large for 32 bits, so a copy that narrows count_c would not compare equal.
    src.count_c = INT64_C(5000000000);
    src.detail_1 = INT64_MIN;
    src.detail_2 = -2;
    src.detail_3 = INT64_MAX;
    return src;
}

// Gives each test empty logs and all switches off, and releases what the unit allocated.
class TallybinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        allocations.clear();
        scriptedPercentages.clear();
        conf = tallybin_conf{0, 0, 0};
    }

    void TearDown() override
    {
        for (void* p : allocations) {
            std::free(p);
        }
        allocations.clear();
    }

    // Returns the new record, which is a separate block, so passing a temporary source is fine:
    // the record outlives it. The block stays valid until TearDown.
    kmetrics* derive(const kmetrics& src, count_totals totals = {100, 200},
                     std::int64_t totalC = 300)
    {
        kmetrics* out = nullptr;
        set_data_metrics(&src, &out, totals, totalC);
        return out;
    }
};

TEST_F(TallybinTest, NewRecordIsOneZeroedCallocOfTheRecord)
{
    kmetrics* record = new_kmetrics();
    ASSERT_EQ(calls, std::vector<HostCall>{callocCall(1, sizeof(kmetrics))});
    ASSERT_EQ(record, allocations.at(0));
    const kmetrics zero{};
    EXPECT_EQ(std::memcmp(record, &zero, sizeof zero), 0);
}

TEST_F(TallybinTest, Int32CellHoldsValue)
{
    for (const std::int32_t value : {-1, 0, 1, INT32_MIN, INT32_MAX}) {
        // Cleared per value so that the expected list holds one call. The allocations keep
        // growing, which is why the newest is read with back().
        calls.clear();
        std::int32_t* cell = int2ptr(value);
        EXPECT_EQ(calls, std::vector<HostCall>{mallocCall(sizeof(std::int32_t))});
        EXPECT_EQ(cell, allocations.back());
        EXPECT_EQ(*cell, value);
    }
}

TEST_F(TallybinTest, Uint64CellHoldsValue)
{
    // The values include ones that need the upper half: 1 << 63 cut to 32 bits would read back as
    // 0.
    for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, UINT64_MAX,
                                      std::uint64_t{1} << 63, std::uint64_t{0xFFFFFFFF}}) {
        calls.clear();
        std::uint64_t* cell = uint642ptr(value);
        EXPECT_EQ(calls, std::vector<HostCall>{mallocCall(sizeof(std::uint64_t))});
        EXPECT_EQ(cell, allocations.back());
        EXPECT_EQ(*cell, value);
    }
}

TEST_F(TallybinTest, PercentagesComeFirstAndInOrderThenOneCalloc)
{
    kmetrics src = filledSource();
    src.count_a = 7;
    src.count_b = 8;
    // This count and the total below exceed 32 bits; 1 << 40 cut to 32 bits would arrive as 0.
    src.count_c = INT64_C(1) << 40;
    kmetrics* out = derive(src, {10, 20}, INT64_C(5000000000000));

    // The totals and counts all differ, so swapped arguments or a count paired with the wrong
    // total would change the list.
    const std::vector<HostCall> expected = {
        percentageCall(10, 7),
        percentageCall(20, 8),
        percentageCall(INT64_C(5000000000000), INT64_C(1) << 40),
        callocCall(1, sizeof(kmetrics)),
    };
    EXPECT_EQ(calls, expected);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(out, allocations[0]);
}

struct SignCase {
    count_totals totals;
    std::int32_t countA;
    std::int32_t countB;
    std::int64_t totalC;
    std::int64_t countC;
};

TEST_F(TallybinTest, ThirtyTwoBitValuesReachPercentageSignExtended)
{
    // A total of -1 must arrive as -1; widened without its sign it would be 4294967295. The row of
    // zeros shows that a zero total is still passed on to the host.
    const SignCase cases[] = {
        {{-1, INT32_MIN}, INT32_MIN, -1, -1, INT64_MIN},
        {{INT32_MAX, -5}, -7, INT32_MAX, INT64_MAX, -3},
        {{0, 0}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        calls.clear();
        kmetrics src = filledSource();
        src.count_a = c.countA;
        src.count_b = c.countB;
        src.count_c = c.countC;
        derive(src, c.totals, c.totalC);
        // Three percentage calls and one xcalloc; stopping here on a mismatch keeps the indexing
        // below within bounds.
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0], percentageCall(c.totals.total_a, c.countA));
        EXPECT_EQ(calls[1], percentageCall(c.totals.total_b, c.countB));
        EXPECT_EQ(calls[2], percentageCall(c.totalC, c.countC));
    }
}

// Both arrays run in the order share_a, share_b, share_c, which is also the order of the calls.
struct ShareCase {
    float percentages[3];
    float stored[3];
};

// NaN never equals itself, so two NaNs are matched explicitly.
bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST_F(TallybinTest, NegativePercentagesAreClampedToZero)
{
    // The first three rows rotate a negative, an ordinary value and a NaN through all three
    // shares. The last two cover tiny and infinite values, and show that 250 is kept because there
    // is no upper clamp.
    const ShareCase cases[] = {
        {{-3.5f, 42.0f, kNaN}, {0.0f, 42.0f, kNaN}},
        {{42.0f, kNaN, -3.5f}, {42.0f, kNaN, 0.0f}},
        {{kNaN, -3.5f, 42.0f}, {kNaN, 0.0f, 42.0f}},
        {{-kInf, -1e-30f, kInf}, {0.0f, 0.0f, kInf}},
        {{0.0f, 100.0f, 250.0f}, {0.0f, 100.0f, 250.0f}},
    };
    for (const auto& c : cases) {
        // Each derive call takes exactly three values, so the queue is empty again before the next
        // case.
        scriptedPercentages.assign(std::begin(c.percentages), std::end(c.percentages));
        const kmetrics* out = derive(filledSource());
        const float stored[] = {out->share_a, out->share_b, out->share_c};
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(sameFloat(stored[i], c.stored[i]))
                << "share " << i << ": got " << stored[i] << " from " << c.percentages[i]
                << ", expected " << c.stored[i];
        }
    }
}

// Runs with the switches off, as SetUp leaves them, so these copies do not depend on conf.
TEST_F(TallybinTest, AlwaysCopiesTagItemAndCounts)
{
    const kmetrics src = filledSource();
    const kmetrics* out = derive(src);
    EXPECT_EQ(out->tag, src.tag);
    EXPECT_EQ(out->item, src.item);
    EXPECT_EQ(out->count_a, src.count_a);
    EXPECT_EQ(out->count_b, src.count_b);
    EXPECT_EQ(out->count_c, src.count_c);
}

struct SwitchCase {
    const char* name;
    tallybin_conf switches;
    std::int32_t countA;
    bool srcHasExtraA;
    bool srcHasExtraB;
    bool expectDetails;
    bool expectExtraA;
    bool expectExtraB;
};

TEST_F(TallybinTest, SwitchesGovernDetailsAndExtras)
{
    // Counts 1 and 0 sit on either side of the count_a > 0 test. Switches of -1, 2 and INT32_MIN
    // must count as on, and the last row shows that a zero count holds back the details but not
    // the extras.
    const SwitchCase cases[] = {
        {"all off", {0, 0, 0}, 5, true, true, false, false, false},
        {"details on, count positive", {1, 0, 0}, 1, true, true, true, false, false},
        {"details on, count zero", {1, 0, 0}, 0, true, true, false, false, false},
        {"details on, count negative", {1, 0, 0}, -4, true, true, false, false, false},
        {"details on by any non-zero", {-1, 0, 0}, INT32_MAX, true, true, true, false, false},
        {"extra_a on only", {0, 1, 0}, 5, true, true, false, true, false},
        {"extra_b on only", {0, 0, 1}, 5, true, true, false, false, true},
        {"extras on, both absent", {0, 1, 1}, 5, false, false, false, false, false},
        {"extras on, only b present", {0, 1, 1}, 5, false, true, false, false, true},
        {"extras on by any non-zero", {0, 2, INT32_MIN}, 5, true, true, false, true, true},
        {"all on", {1, 1, 1}, 5, true, true, true, true, true},
        {"all on, count zero", {1, 1, 1}, 0, true, true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before derive, because the unit reads conf during the call.
        conf = c.switches;
        kmetrics src = filledSource();
        src.count_a = c.countA;
        if (!c.srcHasExtraA) {
            src.extra_a = nullptr;
        }
        if (!c.srcHasExtraB) {
            src.extra_b = nullptr;
        }
        const kmetrics* out = derive(src);

        // The source details are all non-zero, so a 0 here means that the field was not copied.
        EXPECT_EQ(out->detail_1, c.expectDetails ? src.detail_1 : 0);
        EXPECT_EQ(out->detail_2, c.expectDetails ? src.detail_2 : 0);
        EXPECT_EQ(out->detail_3, c.expectDetails ? src.detail_3 : 0);
        EXPECT_EQ(out->extra_a, c.expectExtraA ? src.extra_a : nullptr);
        EXPECT_EQ(out->extra_b, c.expectExtraB ? src.extra_b : nullptr);
    }
}

TEST_F(TallybinTest, LeavesSourceAndPreviousRecordAlone)
{
    conf = tallybin_conf{1, 1, 1};
    // Negative results make all three shares go through the clamp, which must leave the source's
    // own shares alone.
    scriptedPercentages = {-1.0f, -2.0f, -3.0f};
    const kmetrics src = filledSource();
    kmetrics srcBefore;
    // A byte copy takes the padding along, which plain assignment need not do, so the memcmp below
    // compares like with like.
    std::memcpy(&srcBefore, &src, sizeof src);

    // The previous record lives on the stack: freeing it would abort the test.
    kmetrics previous = filledSource();
    previous.tag = 0x11;
    kmetrics previousBefore;
    std::memcpy(&previousBefore, &previous, sizeof previous);

    // Unlike in derive, out already points to a record here; the call must replace the pointer
    // without writing through it.
    kmetrics* out = &previous;
    set_data_metrics(&src, &out, count_totals{1, 2}, 3);

    EXPECT_EQ(std::memcmp(&src, &srcBefore, sizeof src), 0);
    EXPECT_EQ(std::memcmp(&previous, &previousBefore, sizeof previous), 0);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(out, allocations[0]);
}

} // namespace

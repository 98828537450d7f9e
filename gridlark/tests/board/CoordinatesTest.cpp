/*
 * Pins down how a global square position splits into a chunk position and a local position within
 * 16 by 16 squares, and how the two join again. One table goes through all three conversions, and
 * a second test compares the split with floor division done in 64 bits. The other tests fix the
 * coordinate type itself: equality, component access, memory layout and the exact hash value.
 */
#include <climits>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <gtest/gtest.h>

#include <gk/Typedefs.h>
#include <gk/Utils.h>

namespace {

using gk::Coordinates;
using gk::utils::to_chunk_coordinates;
using gk::utils::to_global_coordinates;
using gk::utils::to_local_coordinates;

struct MappingCase {
    Coordinates global;
    Coordinates chunk;
    Coordinates local;
};

// Each row satisfies global = 16 * chunk + local with local from 0 to 15, so negative positions
// round down: -28 is 16 * -2 + 4, not 16 * -1 - 12.
const MappingCase MAPPING_CASES[] = {
    {{0, 0}, {0, 0}, {0, 0}},
    {{-1, -1}, {-1, -1}, {15, 15}},
    {{15, 16}, {0, 1}, {15, 0}},
    {{-16, -17}, {-1, -2}, {0, 15}},
    {{31, 32}, {1, 2}, {15, 0}},
    {{-28, 53}, {-2, 3}, {4, 5}},
    {{INT_MIN, INT_MAX}, {-134217728, 134217727}, {0, 15}},
    {{INT_MAX, INT_MIN}, {134217727, -134217728}, {15, 0}},
    {{INT_MIN + 15, INT_MAX - 15}, {-134217728, 134217727}, {15, 0}},
};

TEST(CoordinatesMapping, GlobalToChunkAndLocalAndBack) {
    for (const MappingCase& c : MAPPING_CASES) {
        SCOPED_TRACE(testing::Message() << "global (" << c.global.x() << ", " << c.global.y() << ")");
        EXPECT_EQ(to_chunk_coordinates(c.global), c.chunk);
        EXPECT_EQ(to_local_coordinates(c.global), c.local);
        EXPECT_EQ(to_global_coordinates(c.chunk, c.local), c.global);
    }
}

// Floor division by 16, checked against 64-bit arithmetic around zero and at
// both ends of int.
TEST(CoordinatesMapping, IsFloorDivisionForEveryInt) {
    // Taking away the non-negative remainder first makes the division exact, so truncation toward
    // zero cannot spoil it: for -17 the remainder is 15, and (-17 - 15) / 16 is -2.
    auto floor_div = [](long long g) { return (g - (((g % 16) + 16) % 16)) / 16; };
    auto check = [&](long long g) {
        // g and -g - 1 have opposite signs, so each call tests one negative and one non-negative
        // component.
        const Coordinates c = to_chunk_coordinates(Coordinates(int(g), int(-g - 1)));
        EXPECT_EQ(c.x(), floor_div(g)) << g;
        EXPECT_EQ(c.y(), floor_div(-g - 1)) << g;
        const Coordinates l = to_local_coordinates(Coordinates(int(g), 0));
        EXPECT_EQ(l.x(), g - 16 * floor_div(g)) << g;
    };
    for (long long g = -1000; g <= 1000; ++g) check(g);
    for (long long g = INT_MIN; g < INT_MIN + 40LL; ++g) check(g);
    for (long long g = INT_MAX - 40LL; g < INT_MAX; ++g) check(g);  // -g-1 stays an int
}

TEST(CoordinatesVector, ConstructionEqualityAndAccess) {
    const Coordinates braced{1, 2};
    const Coordinates variadic(1, 2);
    EXPECT_TRUE(braced == variadic);
    EXPECT_FALSE(braced == Coordinates(2, 1));
    EXPECT_FALSE(braced == Coordinates(1, 3));

    Coordinates c(5, 6);
    c.x() = -7;
    c.y() += 1;
    EXPECT_EQ(c, Coordinates(-7, 7));

    // Two ints, x first, nothing else.
    static_assert(sizeof(Coordinates) == 2 * sizeof(int), "a point of two ints is two ints");
    int raw[2];
    // Copying the raw bytes checks the layout without going through x() and y().
    std::memcpy(raw, &c, sizeof raw);
    EXPECT_EQ(raw[0], -7);
    EXPECT_EQ(raw[1], 7);
}

struct HashCase {
    Coordinates c;
    std::size_t hash;
};

// Equal components cancel to 0, and swapped ones collide: 3 ^ 5 and 5 ^ 3 are both 6.
const HashCase HASH_CASES[] = {
    {{3, 5}, 6},
    {{5, 3}, 6},
    {{0, 0}, 0},
    {{-9, -9}, 0},
    {{-1, 0}, SIZE_MAX},
    {{0, -2}, SIZE_MAX - 1},
    {{INT_MIN, 0}, static_cast<std::size_t>(static_cast<std::int64_t>(INT_MIN))},
    {{INT_MAX, 1}, static_cast<std::size_t>(INT_MAX - 1)},
};

TEST(CoordinatesHash, IsSignExtendedXorOfComponents) {
    for (const HashCase& c : HASH_CASES) {
        SCOPED_TRACE(testing::Message() << "(" << c.c.x() << ", " << c.c.y() << ")");
        EXPECT_EQ(std::hash<Coordinates>{}(c.c), c.hash);
        using Vector = vekto::basic_vector<int, 2>;
        EXPECT_EQ(std::hash<Vector>{}(c.c), c.hash);
    }
}

// All three keys hash to 3, so only operator== can keep them apart.
TEST(CoordinatesHash, CollidingKeysStayApartInAMap) {
    std::unordered_map<Coordinates, int> map;
    map[Coordinates(1, 2)] = 12;
    map[Coordinates(2, 1)] = 21;
    map[Coordinates(3, 0)] = 30;  // 3 ^ 0 == 1 ^ 2 as well
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at(Coordinates(1, 2)), 12);
    EXPECT_EQ(map.at(Coordinates(2, 1)), 21);
    EXPECT_EQ(map.at(Coordinates(3, 0)), 30);
}

}  // namespace

// How untouched ground is drawn: both generators give fixed mines for
// fixed settings, and keyed ground follows only from its key.

#include <gtest/gtest.h>

#include <string>

#include <gk/FieldSeeder.h>
#include <gk/world/Ground.h>

namespace gk::server::test {
namespace {

// The chunk's mines as 64 hex digits, square 0 (x 0, y 0) in the top bit.
std::string mine_map(const Chunk& chunk) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int nibble = 0; nibble < 64; ++nibble) {
        int value = 0;
        for (int bit = 0; bit < 4; ++bit) {
            const int square = 4 * nibble + bit;
            value = value << 1 | (chunk.get(square % CHUNK_SIZE, square / CHUNK_SIZE).is_mine ? 1 : 0);
        }
        text.push_back(digits[value]);
    }
    return text;
}

int mine_count(const Chunk& chunk) {
    int mines = 0;
    for (int y = 0; y < CHUNK_SIZE; ++y)
        for (int x = 0; x < CHUNK_SIZE; ++x) mines += chunk.get(x, y).is_mine ? 1 : 0;
    return mines;
}

WorldKey counting_key() {
    WorldKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

WorldSettings keyed(const WorldKey& key, double density = 0.15, double variation = 0.05) {
    WorldSettings settings;
    settings.generator = GroundGenerator::keyed;
    settings.key = key;
    settings.density = density;
    settings.variation = variation;
    return settings;
}

// Worlds depend on every bit of both generators: these are the mines
// players of existing worlds have seen, and must see again.
TEST(Ground, GoldenMinesOfBothGenerators) {
    struct Case {
        const char* what;
        WorldSettings settings;
        Coordinates chunk;
        const char* mines;
    };
    const WorldSettings seeded{20261218, 0.15, 0.05};
    const Case cases[] = {
        {"seeded, origin", seeded, {0, 0}, "14191000c0010010006000018040101100a4d00068000004000041b030500000"},
        {"seeded, far negative", seeded, {-2147483647 / 16, -5}, "02321614e052040088040000086a300002007000200002280a38900100010803"},
        {"keyed, origin", keyed(counting_key()), {0, 0}, "8460004802000344002324000079412000040800040400004004182080904200"},
        {"keyed, far negative", keyed(counting_key()), {-2147483647 / 16, -5}, "9028400410c0081062004048104200840156840b0028007088000800030c1000"},
        {"keyed, dense", keyed(counting_key(), 0.9, 0.1), {3, 4}, "d3ff7ff7f2aff2bfebf69ffffffbfbe4ffdf5fff7fbd77ffdf77fffdfeff7eff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mine_map(Ground(c.settings).mines(c.chunk)), c.mines);
    }
}

// Seeded ground is FieldSeeder's, whatever the key says.
TEST(Ground, SeededGroundIsTheSeedersAndIgnoresTheKey) {
    WorldSettings settings{77, 0.2, 0.1};
    settings.key = counting_key();
    const FieldSeeder seeder(0.2, 0.1);
    for (const Coordinates c : {Coordinates(0, 0), Coordinates(-1, 9), Coordinates(123456, -654321)})
        EXPECT_EQ(mine_map(Ground(settings).mines(c)), mine_map(seeder.generate(77, c)));
}

// The keyed generator's first draw is the ChaCha20 key stream as published
// (all-zero key and nonce: 76 b8 e0 ad ...), so its mine count is fixed
// by that alone: floor((0.1 + 0.1 * 0xade0b876 / 2^32) * 256) = 42.
TEST(Ground, KeyedGroundDrawsFromTheStandardChaCha20Stream) {
    EXPECT_EQ(mine_count(keyed_mines(WorldKey{}, 0.15, 0.05, Coordinates(0, 0))), 42);
}

// Another key, or the next chunk, gives other mines; the seed is not used.
TEST(Ground, KeyedGroundFollowsTheKeyAndTheChunkOnly) {
    WorldKey other = counting_key();
    other[31] ^= 1;
    const Coordinates c(5, -7);
    const std::string mines = mine_map(Ground(keyed(counting_key())).mines(c));
    EXPECT_NE(mine_map(Ground(keyed(other)).mines(c)), mines);
    EXPECT_NE(mine_map(Ground(keyed(counting_key())).mines(Coordinates(5, -6))), mines);
    WorldSettings reseeded = keyed(counting_key());
    reseeded.seed = 99;
    EXPECT_EQ(mine_map(Ground(reseeded).mines(c)), mines);
}

// The mine count follows the density range: every count from the bottom of
// the range to its top appears over many chunks, and none outside it.
TEST(Ground, KeyedMineCountsSpanTheDensityRange) {
    const Ground ground(keyed(counting_key(), 0.2, 0.05));
    int lowest = 256, highest = 0;
    for (int i = 0; i < 4000; ++i) {
        const int mines = mine_count(ground.mines(Coordinates(i, -i)));
        lowest = std::min(lowest, mines);
        highest = std::max(highest, mines);
    }
    EXPECT_EQ(lowest, 38);   // floor(0.15 * 256)
    EXPECT_EQ(highest, 63);  // floor(0.25 * 256) - 1: the top is open
    EXPECT_EQ(mine_count(keyed_mines(counting_key(), 1.0, 0.0, Coordinates(1, 1))), 256);
    EXPECT_EQ(mine_count(keyed_mines(counting_key(), 0.0, 0.0, Coordinates(1, 1))), 0);
}

// New worlds are keyed, each with its own key; settings compare by the
// ground they make.
TEST(Ground, NewWorldsAreKeyedWithFreshKeys) {
    const WorldSettings a = new_world_settings(0.15, 0.05), b = new_world_settings(0.15, 0.05);
    EXPECT_EQ(a.generator, GroundGenerator::keyed);
    EXPECT_NE(a.key, b.key);
    EXPECT_FALSE(a.same_ground(b));
    EXPECT_TRUE(a.same_ground(a));
    WorldSettings denser = a;
    denser.density = 0.2;
    EXPECT_FALSE(a.same_ground(denser));
    const WorldSettings s1{1, 0.15, 0.05}, s2{2, 0.15, 0.05};
    EXPECT_FALSE(s1.same_ground(s2));
    EXPECT_TRUE(s1.same_ground(WorldSettings{1, 0.15, 0.05}));
}

}  // namespace
}  // namespace gk::server::test

#include <gtest/gtest.h>

#include <gk/Chunk.h>
#include <gk/Square.h>
#include <gk/world/Visibility.h>

namespace gk::server {
namespace {

struct SquareCase {
    const char* what;
    SquareState state;
    bool mine;
    int number;
    // The byte expected after masking.
    unsigned char visible;
};

Square square(SquareState state, bool mine, int number) {
    Square s{};
    s.state = state;
    s.is_mine = mine;
    s.number = static_cast<uint8_t>(number);
    return s;
}

TEST(Visibility, EachSquareShowsOnlyWhatItsStateAllows) {
    // An opened byte is number * 16, plus 8 for a mine, plus the state: an opened mine numbered 1
    // is 0x10 + 0x08 + 0x01 = 0x19.
    const SquareCase cases[] = {
        {"closed empty", CLOSED, false, 0, 0x00},
        {"closed numbered", CLOSED, false, 3, 0x00},
        {"closed mine", CLOSED, true, 0, 0x00},
        {"closed mine numbered 8", CLOSED, true, 8, 0x00},
        {"flagged mine", FLAGGED, true, 2, 0x02},
        {"flagged plain numbered", FLAGGED, false, 5, 0x02},
        {"opened 0", OPENED, false, 0, 0x01},
        {"opened 3", OPENED, false, 3, 0x31},
        {"opened 8", OPENED, false, 8, 0x81},
        {"opened mine", OPENED, true, 1, 0x19},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(visible_square_byte(to_byte(square(c.state, c.mine, c.number))), c.visible) << c.what;
    }
}

TEST(Visibility, StateValuesOutsideTheRulesReadAsClosed) {
    // 0xF8 sets the mine bit and all number bits, so a leak of either would show.
    for (unsigned state = 3; state < 8; ++state)
        EXPECT_EQ(visible_square_byte(static_cast<unsigned char>(0xF8 | state)), 0x00) << state;
}

TEST(Visibility, ChunkBytesFollowSquareOrderAndMaskEachSquare) {
    Chunk chunk;
    chunk.get(0, 0) = square(CLOSED, true, 2);
    // This square and (0, 15) reveal swapped axes: they belong at bytes 15 and 240.
    chunk.get(15, 0) = square(OPENED, false, 4);
    chunk.get(0, 15) = square(FLAGGED, true, 1);
    chunk.get(7, 9) = square(OPENED, true, 0);
    chunk.get(3, 2) = square(CLOSED, false, 6);

    const std::string bytes = visible_chunk_bytes(chunk);
    ASSERT_EQ(bytes.size(), 256u);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const auto byte = static_cast<unsigned char>(bytes[static_cast<std::size_t>(16 * y + x)]);
            // Closed squares must read 0, including the mine at (0, 0) and the numbered square at
            // (3, 2).
            unsigned char expected = 0;
            if (x == 15 && y == 0) expected = 0x41;
            if (x == 0 && y == 15) expected = 0x02;
            if (x == 7 && y == 9) expected = 0x09;
            EXPECT_EQ(byte, expected) << x << "," << y;
        }
    }
}

// Every one of the 256 square bytes, each at its own place in one chunk,
// comes out as the byte rule says, at its place.
TEST(Visibility, ChunkBytesShowEverySquareByteAsItsRuleSays) {
    Chunk chunk;
    for (int i = 0; i < 256; ++i) chunk.get(i % 16, i / 16) = from_byte(static_cast<uint8_t>(255 - i));
    const std::string bytes = visible_chunk_bytes(chunk);
    ASSERT_EQ(bytes.size(), 256u);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(static_cast<unsigned char>(bytes[std::size_t(i)]), visible_square_byte(static_cast<uint8_t>(255 - i)))
            << "square byte " << 255 - i;
}

}  // namespace
}  // namespace gk::server

/*
 * Pins down how a chunk maps to bytes, then how it copies and transforms. Squares lie row by row,
 * one byte each, with the number in the high four bits, the mine at 0x08 and the state in the
 * lowest bits. Tests look at chunks through bytes_of() or the squares themselves, and take varied
 * content from patterned_chunk(). Each test builds the chunks it changes, so their order does not
 * matter.
 */
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <gk/Chunk.h>
#include <gk/Square.h>

namespace {

using gk::Chunk;
using gk::Coordinates;
using gk::Square;

// Read before main runs: a chunk constant that waited for a run-time
// initialiser would not have its dynamic type yet.
const std::type_info& EMPTY_CHUNK_TYPE_AT_START = typeid(Chunk::CHUNK_EMPTY);

// serialize() hands over an array that the caller must free with delete[], which the unique_ptr
// does. The cast to uint8_t makes bytes from 0x80 up compare as positive numbers where char is
// signed.
std::array<uint8_t, Chunk::BYTE_SIZE> bytes_of(const Chunk& chunk) {
    std::unique_ptr<char[]> data(chunk.serialize());
    std::array<uint8_t, Chunk::BYTE_SIZE> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(data[i]);
    return bytes;
}

// One square and the byte it must become: a flagged square without a mine and with number 2 is
// 0x20 + 0x02 = 0x22.
struct SquareCase {
    gk::SquareState state;
    bool is_mine;
    uint8_t number;
    uint8_t byte;
};

// The fields are independent, so a mine may carry a number too. Number 8 sets the top bit, which
// is where a signed char would show up.
const SquareCase SQUARE_CASES[] = {
    {gk::CLOSED, false, 0, 0x00},  {gk::CLOSED, true, 0, 0x08}, {gk::FLAGGED, true, 0, 0x0A},
    {gk::OPENED, false, 3, 0x31},  {gk::OPENED, true, 0, 0x09}, {gk::FLAGGED, false, 2, 0x22},
    {gk::OPENED, false, 8, 0x81},  {gk::CLOSED, true, 8, 0x88},
};

// The byte value is the contract; check it through the chunk's byte form, so
// the real memory layout of Square is what gets tested.
TEST(ChunkSquareByte, FieldsMatchTheByteForm) {
    for (const SquareCase& c : SQUARE_CASES) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(c.byte));
        Chunk chunk;
        // Unequal coordinates catch swapped axes: (7, 2) is byte 39, while (2, 7) would be byte
        // 114.
        Square& square = chunk.get(7, 2);
        square.state = c.state;
        square.is_mine = c.is_mine;
        square.number = c.number;
        EXPECT_EQ(bytes_of(chunk)[16 * 2 + 7], c.byte);
        EXPECT_EQ(gk::to_byte(square), c.byte);

        // The other direction: the same byte has to give back the three fields, through the chunk
        // and through from_byte().
        char data[Chunk::BYTE_SIZE] = {};
        data[16 * 2 + 7] = static_cast<char>(c.byte);
        Chunk read;
        read.deserialize(data);
        EXPECT_EQ(read.get(7, 2).state, c.state);
        EXPECT_EQ(read.get(7, 2).is_mine, c.is_mine);
        EXPECT_EQ(read.get(7, 2).number, c.number);
        const Square decoded = gk::from_byte(c.byte);
        EXPECT_EQ(decoded.state, c.state);
        EXPECT_EQ(decoded.is_mine, c.is_mine);
        EXPECT_EQ(decoded.number, c.number);
    }
}

TEST(ChunkBytes, EmptyChunksSerializeToZeros) {
    const std::array<uint8_t, Chunk::BYTE_SIZE> zeros{};
    EXPECT_EQ(bytes_of(Chunk()), zeros);
    EXPECT_EQ(bytes_of(Chunk::CHUNK_EMPTY), zeros);
    EXPECT_EQ(EMPTY_CHUNK_TYPE_AT_START, typeid(Chunk));
}

TEST(ChunkBytes, MineAtLocalThreeOneIsByteNineteen) {
    Chunk chunk;
    chunk.get(3, 1).is_mine = true;
    std::array<uint8_t, Chunk::BYTE_SIZE> expected{};
    // 16 * 1 + 3 = 19, and a closed square with number 0 adds nothing to the mine's 0x08.
    expected[19] = 0x08;
    EXPECT_EQ(bytes_of(chunk), expected);
}

TEST(ChunkBytes, GetAddressesRowMajorSquares) {
    Chunk chunk;
    chunk.get(1, 0).number = 1;
    chunk.get(0, 1).number = 2;
    const auto bytes = bytes_of(chunk);
    EXPECT_EQ(bytes[1], 0x10);
    EXPECT_EQ(bytes[16], 0x20);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // Addresses are compared, not values, so every accessor has to return a reference into
            // the chunk's own storage; a returned copy would fail. The raw array takes the row
            // first.
            EXPECT_EQ(&chunk.get(x, y), &chunk.get(Coordinates(x, y)));
            EXPECT_EQ(&chunk.get(x, y), &chunk.chunk[y][x]);
            const Chunk& constant = chunk;
            EXPECT_EQ(&constant.get(x, y), &chunk.get(x, y));
        }
}

TEST(ChunkBytes, DeserializeRoundTripsEveryByteValue) {
    char data[Chunk::BYTE_SIZE + 1];
    // Counting down uses each byte value once and never puts a value at its own index: square (3,
    // 1) gets 255 - 19 = 236.
    for (std::size_t i = 0; i < Chunk::BYTE_SIZE; ++i) data[i] = static_cast<char>(255 - i);
    data[Chunk::BYTE_SIZE] = 0x7f;  // past the end: never read into the chunk
    Chunk chunk;
    chunk.deserialize(data);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(gk::to_byte(chunk.get(x, y)), 255 - (16 * y + x));

    Chunk copy;
    std::unique_ptr<char[]> serialized(chunk.serialize());
    copy.deserialize(serialized.get());
    EXPECT_TRUE(copy == chunk);
    EXPECT_EQ(bytes_of(copy), bytes_of(chunk));
}

TEST(ChunkCopy, CopiesAreIndependent) {
    Chunk original;
    original.get(15, 15).is_mine = true;
    Chunk copy(original);
    Chunk assigned;
    assigned = original;
    EXPECT_TRUE(copy == original);
    EXPECT_TRUE(assigned == original);
    // The two copies change in different squares, so storage shared with either one would show up
    // in the original.
    copy.get(15, 15).is_mine = false;
    assigned.get(0, 0).state = gk::OPENED;
    EXPECT_TRUE(original.get(15, 15).is_mine);
    EXPECT_EQ(original.get(0, 0).state, gk::CLOSED);
    EXPECT_FALSE(copy == original);
    EXPECT_FALSE(assigned == original);
}

// Numbers cycle through 0 to 8 and every third square has a mine: byte 3 is 0x38, byte 4 is 0x40.
// The state bits stay zero, so all squares are closed. Each call gives equal content, which lets
// tests compare a chunk with a fresh one.
Chunk patterned_chunk() {
    char data[Chunk::BYTE_SIZE];
    for (std::size_t i = 0; i < Chunk::BYTE_SIZE; ++i)
        data[i] = static_cast<char>(((i % 9) << 4) | (i % 3 == 0 ? 0x08 : 0));
    Chunk chunk;
    chunk.deserialize(data);
    return chunk;
}

TEST(ChunkTransform, OpeningKeepsMinesAndNumbers) {
    Chunk chunk = patterned_chunk();
    // Taken before the transform, as the reference for the fields the callable leaves alone.
    const Chunk before = chunk;
    chunk.transform([](Square& s) { s.state = gk::OPENED; });
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            EXPECT_EQ(chunk.get(x, y).state, gk::OPENED);
            EXPECT_EQ(chunk.get(x, y).is_mine, before.get(x, y).is_mine);
            EXPECT_EQ(chunk.get(x, y).number, before.get(x, y).number);
        }
}

TEST(ChunkTransform, VisitsSquaresInByteOrder) {
    Chunk chunk;
    std::vector<const Square*> visited;
    chunk.transform([&visited](Square& s) { visited.push_back(&s); });
    // Stops the test on a wrong count, before the loop turns positions into squares: visit 17 has
    // to be square (1, 1).
    ASSERT_EQ(visited.size(), Chunk::BYTE_SIZE);
    for (std::size_t i = 0; i < visited.size(); ++i)
        EXPECT_EQ(visited[i], &chunk.get(int(i % 16), int(i / 16))) << i;
}

// A callable that counts calls in its own member and reports each count.
struct CountingFn {
    int count = 0;
    // Copies of the callable share this vector but count separately, so the list shows where a new
    // copy took over.
    std::vector<int>* seen;
    void operator()(Square&) { seen->push_back(++count); }
};

TEST(ChunkTransform, EachRowGetsAFreshCopyOfTheCallable) {
    std::vector<int> seen;
    Chunk::SquareFn fn = CountingFn{0, &seen};
    Chunk chunk;
    chunk.transform(fn);
    ASSERT_EQ(seen.size(), 256u);
    // The count starts again with each row: entry 15 is 16 and entry 16 is 1. One copy for the
    // whole chunk would reach 256.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], int(i % 16) + 1) << i;
    // target() reaches the callable inside fn itself; its count stays 0 because only copies were
    // called.
    EXPECT_EQ(fn.target<CountingFn>()->count, 0);

    seen.clear();
    chunk.transform_copy(fn);
    ASSERT_EQ(seen.size(), 256u);
    EXPECT_EQ(seen.back(), 16);
    EXPECT_EQ(fn.target<CountingFn>()->count, 0);
}

TEST(ChunkTransform, CopyLeavesTheSourceAlone) {
    const Chunk source = patterned_chunk();
    const Chunk flagged = source.transform_copy([](Square& s) { s.state = gk::FLAGGED; });
    EXPECT_TRUE(source == patterned_chunk());
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            EXPECT_EQ(source.get(x, y).state, gk::CLOSED);
            EXPECT_EQ(flagged.get(x, y).state, gk::FLAGGED);
            EXPECT_EQ(flagged.get(x, y).is_mine, source.get(x, y).is_mine);
        }
}

TEST(ChunkTransform, EmptyCallableThrowsBeforeChangingAnything) {
    Chunk chunk = patterned_chunk();
    // Calling an empty std::function throws bad_function_call; the comparison below shows that the
    // chunk kept its content.
    EXPECT_THROW(chunk.transform(Chunk::SquareFn()), std::bad_function_call);
    EXPECT_THROW(chunk.transform_copy(Chunk::SquareFn()), std::bad_function_call);
    EXPECT_TRUE(chunk == patterned_chunk());
}

}  // namespace

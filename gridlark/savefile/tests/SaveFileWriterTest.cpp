/*
 * Checks the save file writer by running two functions, write_board and write_board_with_library,
 * over the same boards and requiring identical text. Both hand their output to a callback sink,
 * which here gathers it into one string. The boards are chosen for hard cases: no chunks, all byte
 * values, extreme coordinates and bulk random data. A second test looks at the sink itself: how
 * large the pieces are, and what happens once it returns false.
 */
#include <gk/savefile/SaveFileWriter.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// deserialize() gets a pointer and no length, so `bytes` must hold a whole chunk; the callers here
// pass 256 bytes.
gk::Chunk chunk_of(const std::string& bytes) {
    gk::Chunk chunk;
    chunk.deserialize(bytes.data());
    return chunk;
}

std::string text_of(const gk::Board& board, bool with_library) {
    std::string text;
    const gk::save_file::ByteSink sink = [&text](const char* data, std::size_t size) {
        text.append(data, size);
        return true;
    };
    const bool ok = with_library ? gk::save_file::write_board_with_library(board, sink)
                                 : gk::save_file::write_board(board, sink);
    EXPECT_TRUE(ok);
    return text;
}

// Where two texts first differ, so that a failure shows a place rather
// than two texts of megabytes.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    if (i == a.size() && i == b.size()) return "none";
    // Starts up to 40 bytes before the difference: one at byte 100 shows bytes 60 to 139. `from`
    // never exceeds either size, so substr() cannot throw even when one text is a prefix of the
    // other.
    const std::size_t from = i < 40 ? 0 : i - 40;
    return "at byte " + std::to_string(i) + ": ..." + a.substr(from, 80) + "... vs ..." + b.substr(from, 80) + "...";
}

TEST(SaveFileWriter, WritesWhatTheJsonLibraryWritesByteForByte) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    std::string every_byte_down(every_byte.rbegin(), every_byte.rend());

    struct Case {
        const char* name;
        gk::Board board;
    };
    std::vector<Case> cases;
    cases.push_back({"no chunks", gk::Board()});

    gk::Board bytes;
    bytes.add_chunk({0, 0}, chunk_of(every_byte));
    bytes.add_chunk({0, 1}, chunk_of(every_byte_down));
    cases.push_back({"every byte value", std::move(bytes)});

    // Keys whose byte order differs from their numeric order, and the ends of int.
    gk::Board keys;
    // As text "10" sorts before "9" and "-1" before "-10", the reverse of their numeric order.
    const int values[] = {INT_MIN, INT_MIN + 1, -100, -10, -9, -2, -1, 0, 1, 2, 9, 10, 11, 100, INT_MAX - 1, INT_MAX};
    for (int x : values)
        for (int y : values) keys.add_chunk({x, y}, chunk_of(std::string(256, static_cast<char>(x ^ y))));
    cases.push_back({"edge keys", std::move(keys)});

    // Many chunks of random bytes, clustered and scattered.
    std::mt19937 engine(2024);
    // Draws int and casts, since the standard does not allow char types for this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> anywhere(INT_MIN, INT_MAX);
    std::uniform_int_distribution<int> near(-40, 40);
    gk::Board many;
    for (int i = 0; i < 4000; ++i) {
        std::string chunk(256, '\0');
        for (char& b : chunk) b = static_cast<char>(byte(engine));
        many.add_chunk(i % 2 ? gk::Coordinates(anywhere(engine), anywhere(engine))
                             : gk::Coordinates(near(engine), near(engine)),
                       chunk_of(chunk));
    }
    cases.push_back({"many chunks", std::move(many)});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ours = text_of(c.board, false);
        const std::string library = text_of(c.board, true);
        EXPECT_EQ(ours.size(), library.size());
        EXPECT_EQ(first_difference(ours, library), "none");
    }
}

TEST(SaveFileWriter, HandsOutBoundedPiecesAndStopsWhenRefused) {
    gk::Board board;
    for (int i = 0; i < 500; ++i) board.add_chunk({i, -i}, chunk_of(std::string(256, '\x01')));  // \u0001 each

    std::vector<std::size_t> pieces;
    std::string text;
    ASSERT_TRUE(gk::save_file::write_board(board, [&](const char* data, std::size_t size) {
        pieces.push_back(size);
        text.append(data, size);
        return true;
    }));
    // 500 chunks of 1536 bytes each go out in several pieces of at most 64 KiB.
    EXPECT_GT(text.size(), 500u * 1536u);
    // 500 * 1536 is 768,000 bytes, which takes at least 12 pieces of 65,536.
    EXPECT_GT(pieces.size(), 10u);
    for (std::size_t size : pieces) EXPECT_LE(size, 64u * 1024u);

    int calls = 0;
    int chunks_seen = 0;
    EXPECT_FALSE(gk::save_file::write_board(
        board,
        [&](const char*, std::size_t) {
            ++calls;
            // Accepts the first piece and refuses the second.
            return calls < 2;
        },
        [&](std::string_view) { ++chunks_seen; }));
    EXPECT_EQ(calls, 2) << "bytes offered after the sink refused";
    // Two pieces hold at most 131,072 bytes, about 85 chunks' worth, so a writer that stops stays
    // far below 500.
    EXPECT_LT(chunks_seen, 500) << "went on writing after the sink refused";
}

}  // namespace

/*
 * Tests the board as a store of chunks: finding squares by global coordinates, making missing
 * chunks, client mode, replacing, copying and moving, and the list it hands out. Most lookup tests
 * store chunks tagged with coordinates through tagged_chunk and read the tag back square by square
 * with tag_of, so a stale pointer or a wrong chunk shows as a wrong tag. Several first look a
 * chunk up to make the board remember it, then change the board and look again.
 */
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include <gk/Board.h>
#include <gk/Utils.h>

namespace {

using gk::Board;
using gk::Chunk;
using gk::Coordinates;
using gk::FieldSeeder;

// A chunk whose first squares spell out its own chunk coordinates, so a
// lookup that lands in the wrong chunk shows.
Chunk tagged_chunk(const Coordinates& c) {
    char data[Chunk::BYTE_SIZE] = {};
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, x in bytes 0 to 3 and y in 4 to 7. For (-3, 2) that is fd ff ff ff,
        // then 02 00 00 00; the unsigned cast makes the shift well defined for negative values.
        data[i] = static_cast<char>((unsigned(c.x()) >> (8 * i)) & 0xff);
        data[4 + i] = static_cast<char>((unsigned(c.y()) >> (8 * i)) & 0xff);
    }
    Chunk chunk;
    chunk.deserialize(data);
    return chunk;
}

// Reads through Board::get, so a missing chunk is generated unless the board is in client mode.
// The tag fills the first eight squares of the top row: for chunk (-3, 2) these are (-48, 32) to
// (-41, 32).
Coordinates tag_of(Board& board, const Coordinates& chunk_coords) {
    unsigned x = 0, y = 0;
    for (int i = 0; i < 4; ++i) {
        const Coordinates base = gk::utils::to_global_coordinates(chunk_coords, {0, 0});
        x |= unsigned(gk::to_byte(board.get(base.x() + i, base.y()))) << (8 * i);
        y |= unsigned(gk::to_byte(board.get(base.x() + 4 + i, base.y()))) << (8 * i);
    }
    return Coordinates(int(x), int(y));
}

TEST(BoardLookup, GlobalSquaresLandInTheirChunks) {
    struct Case {
        Coordinates global, chunk, local;
    };
    // Global is 16 times chunk plus local, with local from 0 to 15: -28 is -2 * 16 + 4 and 53 is 3
    // * 16 + 5. Rounding toward zero would put -28 in chunk -1 instead.
    const Case cases[] = {
        {{-1, -1}, {-1, -1}, {15, 15}}, {{15, 16}, {0, 1}, {15, 0}},   {{-16, -17}, {-1, -2}, {0, 15}},
        {{31, 32}, {1, 2}, {15, 0}},    {{-28, 53}, {-2, 3}, {4, 5}},
    };
    Board board;
    for (const Case& c : cases) {
        Chunk chunk;
        chunk.get(c.local).number = 5;
        board.add_chunk(c.chunk, chunk);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.global.x() << ", " << c.global.y());
        // Comparing addresses shows that get hands out the square the board holds, not a copy with
        // the same value.
        EXPECT_EQ(&board.get(c.global), &board.find_chunk(c.chunk)->get(c.local));
        EXPECT_EQ(&board.get(c.global.x(), c.global.y()), &board.get(c.global));
        EXPECT_EQ(board.get(c.global).number, 5);
    }
}

TEST(BoardLookup, ManyCollidingChunksAreFoundExactly) {
    Board board;
    for (int y = -20; y < 20; ++y)
        for (int x = -20; x < 20; ++x) board.add_chunk({x, y}, tagged_chunk({x, y}));
    // 40 by 40 chunks, from -20 to 19 on each axis, with no two merged.
    ASSERT_EQ(board.get_chunks().size(), 1600u);
    for (int y = -20; y < 20; ++y)
        for (int x = -20; x < 20; ++x) ASSERT_EQ(tag_of(board, {x, y}), Coordinates(x, y));
}

TEST(BoardGeneration, MissingChunksAreGeneratedOnFirstUse) {
    Board board(FieldSeeder(1.0, 0.0));
    // find_chunk must not generate; the get on the next line does.
    EXPECT_EQ(board.find_chunk({-1, -1}), nullptr);
    EXPECT_TRUE(board.get(-1, -1).is_mine);
    ASSERT_EQ(board.get_chunks().size(), 1u);
    EXPECT_EQ(board.get_chunks().count({-1, -1}), 1u);
    // Held chunks are not generated again.
    board.get(-16, -16).is_mine = false;
    // (-16, -16) is the first square of the same chunk (-1, -1). The seeder would put a mine
    // there, so finding none means the write was kept.
    EXPECT_FALSE(board.get(-16, -16).is_mine);
    EXPECT_EQ(board.get_chunks().size(), 1u);

    Board empty;
    EXPECT_EQ(gk::to_byte(empty.get(1000, -1000)), 0);
    // One square makes one chunk; the board itself does not generate neighbours.
    EXPECT_EQ(empty.get_chunks().size(), 1u);
}

TEST(BoardClientMode, MissingChunksReadAsClosedEmptySquares) {
    // A seeder that fills chunks with mines makes a wrongly generated chunk show at once, as its
    // squares would not read 0.
    Board board(FieldSeeder(1.0, 0.0));
    board.set_client_mode(true);
    EXPECT_EQ(gk::to_byte(board.get(40, 40)), 0);
    EXPECT_EQ(board.chunk_at({2, 2}), nullptr);

    // A write to a stand-in square changes nothing the board holds.
    board.get(40, 40).state = gk::OPENED;
    board.get(41, 40).is_mine = true;
    EXPECT_TRUE(board.get_chunks().empty());
    EXPECT_EQ(gk::to_byte(board.get(40, 40)), 0);

    Chunk received;
    received.get(3, 4).number = 2;
    board.add_chunk({-1, 0}, received);
    // -13 is -1 * 16 + 3, so this is local (3, 4) of the received chunk.
    EXPECT_EQ(board.get(-13, 4).number, 2);
    board.get(-13, 4).state = gk::FLAGGED;
    EXPECT_EQ(board.find_chunk({-1, 0})->get(3, 4).state, gk::FLAGGED);
    EXPECT_EQ(board.get_chunks().size(), 1u);

    board.set_client_mode(false);
    EXPECT_TRUE(board.get(40, 40).is_mine);
}

TEST(BoardUpdate, AddAndReplaceAreSeenByLaterLookups) {
    Board board;
    board.add_chunk({0, 0}, tagged_chunk({7, 7}));
    // Besides checking the tag, this makes the board remember chunk (0, 0), so the check after the
    // second add goes through that memory.
    EXPECT_EQ(tag_of(board, {0, 0}), Coordinates(7, 7));
    board.add_chunk({0, 0}, tagged_chunk({8, 8}));  // replaces, cache and all
    EXPECT_EQ(tag_of(board, {0, 0}), Coordinates(8, 8));
    EXPECT_EQ(board.get_chunks().size(), 1u);

    gk::ChunkList loaded;
    loaded.emplace(Coordinates(0, 0), tagged_chunk({1, 1}));
    loaded.emplace(Coordinates(5, -5), tagged_chunk({5, -5}));
    // Chunk (0, 0) is still remembered from the old list here; unless it is forgotten, the lookup
    // below would follow a pointer into chunks that are gone.
    board.replace_chunks(loaded);
    EXPECT_EQ(board.get_chunks().size(), 2u);
    EXPECT_EQ(tag_of(board, {0, 0}), Coordinates(1, 1));
    EXPECT_EQ(tag_of(board, {5, -5}), Coordinates(5, -5));
    // (8, 8) was only ever a tag, not the place of a chunk.
    EXPECT_EQ(board.find_chunk({8, 8}), nullptr);
}

// Copies own their chunks; moves carry them along. Each variant is checked
// for lookups of its own and for independence from the source.
TEST(BoardValue, CopiesAndMovesKeepLookupsConsistent) {
    Board source;
    // In client mode a lookup that misses its chunk reads an empty square instead of generating
    // one, and the mode itself can be checked on the copy.
    source.set_client_mode(true);
    source.add_chunk({0, 0}, tagged_chunk({0, 0}));
    source.add_chunk({-3, 2}, tagged_chunk({-3, 2}));
    source.get(0, 0);  // warm the remembered chunk

    Board copied(source);
    // Local (0, 1) of chunk (-3, 2), one row below the tag, so the tag can still be read after the
    // move.
    copied.get(-48, 33).state = gk::OPENED;
    copied.get(0, 0).state = gk::OPENED;
    EXPECT_EQ(source.get(-48, 33).state, gk::CLOSED);
    EXPECT_EQ(source.get(0, 0).state, gk::CLOSED);
    EXPECT_TRUE(copied.client_mode());

    Board assigned;
    assigned = source;
    assigned.get(1, 0).state = gk::FLAGGED;
    EXPECT_EQ(source.get(1, 0).state, gk::CLOSED);
    EXPECT_EQ(tag_of(assigned, {-3, 2}), Coordinates(-3, 2));

    Board moved(std::move(copied));
    EXPECT_EQ(moved.get(-48, 33).state, gk::OPENED);
    EXPECT_EQ(tag_of(moved, {-3, 2}), Coordinates(-3, 2));

    Board move_assigned;
    move_assigned.add_chunk({9, 9}, Chunk());
    // 144 is 9 * 16, so the target remembers chunk (9, 9) before it is overwritten. A pointer or
    // index entry that survived the move would still find that chunk below.
    move_assigned.get(144, 144);
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned.find_chunk({9, 9}), nullptr);
    EXPECT_EQ(move_assigned.get(0, 0).state, gk::OPENED);
    EXPECT_EQ(move_assigned.get_chunks().size(), 2u);
    // The index taken over by the move has to accept new chunks too.
    move_assigned.add_chunk({4, 4}, tagged_chunk({4, 4}));
    EXPECT_EQ(tag_of(move_assigned, {4, 4}), Coordinates(4, 4));
}

TEST(BoardMaker, MissingChunksComeFromTheMakerOnceUntilForgotten) {
    // The maker must win over this seeder, whose mines would spoil the tag.
    Board board(FieldSeeder(1.0, 0.0));
    int made = 0;
    board.set_chunk_maker([&made](const Coordinates& c) {
        ++made;
        return tagged_chunk(c);
    });
    EXPECT_TRUE(board.makes_numbered_chunks());
    EXPECT_EQ(tag_of(board, {3, -4}), Coordinates(3, -4));
    // tag_of reads eight squares, yet the chunk is made once.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(board.get_chunks().size(), 1u);

    EXPECT_TRUE(board.erase_chunk({3, -4}));
    EXPECT_FALSE(board.erase_chunk({3, -4}));
    // The reads above left this chunk remembered, so erasing it has to clear that memory as well
    // as the index.
    EXPECT_EQ(board.find_chunk({3, -4}), nullptr);
    EXPECT_TRUE(board.get_chunks().empty());
    // An erased chunk is made afresh on its next use, which is the second call of the maker.
    EXPECT_EQ(tag_of(board, {3, -4}), Coordinates(3, -4));
    EXPECT_EQ(made, 2);

    board.set_client_mode(true);
    EXPECT_EQ(board.chunk_at({9, 9}), nullptr);
    // Client mode holds back the maker as well as the seeder.
    EXPECT_EQ(made, 2);
}

// get_chunks() hands out the list the board holds: a reference taken once
// sees every later change, and references to the chunks in it stay valid as
// long as those chunks are held.
TEST(BoardList, TheListIsTheBoardsOwn) {
    struct Case {
        const char* name;
        std::function<void(Board&)> change;
        std::size_t size;
        gk::SquareState state;  // of square (16, 16), in chunk (1, 1)
        // False where the change replaces the whole list, since the old chunk then no longer
        // exists to compare with.
        bool chunk_kept = true;
    };
    const auto opened = [] {
        Chunk chunk;
        chunk.get(0, 0).state = gk::OPENED;
        return chunk;
    };
    // Sizes include the chunk (1, 1) each case starts with, so 3000 added chunks give 3001. The
    // diagonal starts at (2, 2) to leave that chunk alone.
    const Case cases[] = {
        {"a chunk added", [](Board& b) { b.add_chunk({3, 4}, Chunk()); }, 2, gk::CLOSED},
        {"a square opened through get", [](Board& b) { b.get(16, 16).state = gk::OPENED; }, 1, gk::OPENED},
        {"a square flagged through find_chunk", [](Board& b) { b.find_chunk({1, 1})->get(0, 0).state = gk::FLAGGED; },
         1, gk::FLAGGED},
        {"a chunk made on first use", [](Board& b) { b.chunk_at({-1, 0}); }, 2, gk::CLOSED},
        {"the chunk replaced", [&](Board& b) { b.add_chunk({1, 1}, opened()); }, 1, gk::OPENED},
        {"another chunk added and erased", [](Board& b) { b.add_chunk({5, 5}, Chunk()); b.erase_chunk({5, 5}); }, 1,
         gk::CLOSED},
        {"a diagonal of chunks added, the list rehashing",
         [](Board& b) { for (int i = 0; i < 3000; ++i) b.add_chunk({i + 2, i + 2}, Chunk()); }, 3001, gk::CLOSED},
        {"the whole list replaced", [&](Board& b) { b.replace_chunks({{{1, 1}, opened()}, {{2, 2}, Chunk()}}); }, 2,
         gk::OPENED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board(FieldSeeder(0.0, 0.0));
        board.add_chunk({1, 1}, Chunk());
        // Both references are taken before the change, so the checks below show whether they still
        // lead to what the board holds.
        const gk::ChunkList& list = board.get_chunks();
        const Chunk& held = list.at({1, 1});
        c.change(board);
        EXPECT_EQ(&board.get_chunks(), &list);
        EXPECT_EQ(list.size(), c.size);
        EXPECT_EQ(board.chunk_count(), c.size);
        ASSERT_EQ(list.count({1, 1}), 1u);
        EXPECT_EQ(list.at({1, 1}).get(0, 0).state, c.state);
        if (c.chunk_kept) {
            EXPECT_EQ(&list.at({1, 1}), &held);
        }
        // The board's own lookups agree with the list.
        for (const auto& [at, chunk] : list) EXPECT_EQ(board.find_chunk(at), &chunk);
    }
}

// A board that only reads through const members leaves everything as it
// was: no list is built or chunk made, so a const board may be read from
// several threads at once.
TEST(BoardList, ConstMembersChangeNothing) {
    Board board;
    board.add_chunk({0, 0}, tagged_chunk({0, 0}));
    // Going through a const reference picks the const find_chunk, which neither makes nor
    // remembers a chunk.
    const Board& reader = board;
    const gk::ChunkList& list = reader.get_chunks();
    EXPECT_EQ(reader.find_chunk({7, 7}), nullptr);
    EXPECT_NE(reader.find_chunk({0, 0}), nullptr);
    EXPECT_EQ(reader.chunk_count(), 1u);
    EXPECT_EQ(&reader.get_chunks(), &list);
    EXPECT_EQ(list.size(), 1u);
    // The failed lookup of (7, 7) above must not have left an entry behind.
    EXPECT_EQ(list.count({7, 7}), 0u);
}

}  // namespace

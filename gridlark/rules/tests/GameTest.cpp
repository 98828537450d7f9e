#include <algorithm>
#include <array>
#include <climits>
#include <initializer_list>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <gk/Game.h>
#include <gk/Utils.h>
#include <gk/rules/Numbering.h>

namespace {

using gk::Board;
using gk::Chunk;
using gk::Coordinates;
using gk::FieldSeeder;
using gk::Game;
using gk::Square;
using gk::utils::to_chunk_coordinates;

using Keys = std::set<std::pair<int, int>>;

Keys keys_of(const std::unordered_set<Coordinates>& set) {
    Keys keys;
    for (const Coordinates& c : set) keys.emplace(c.x(), c.y());
    return keys;
}

// A board without mines but those given.
Board board_with_mines(std::initializer_list<Coordinates> mines) {
    Board board;
    for (const Coordinates& m : mines) board.get(m).is_mine = true;
    return board;
}

// Mines on the border of the rectangle [x0, x1] x [y0, y1].
void wall_in(Board& board, int x0, int y0, int x1, int y1) {
    for (int x = x0; x <= x1; ++x) board.get(x, y0).is_mine = board.get(x, y1).is_mine = true;
    for (int y = y0; y <= y1; ++y) board.get(x0, y).is_mine = board.get(x1, y).is_mine = true;
}

uint8_t byte_at(Game& game, int x, int y) { return gk::to_byte(game.board.get(x, y)); }

int held_mine(const Board& board, long long x, long long y) {
    if (x < INT_MIN || x > INT_MAX || y < INT_MIN || y > INT_MAX) return 0;
    const Coordinates g{int(x), int(y)};
    const Chunk* chunk = board.find_chunk(to_chunk_coordinates(g));
    return chunk && chunk->get(gk::utils::to_local_coordinates(g)).is_mine;
}

// Every square of every numbered chunk shows the mines around it, and the
// chunk's eight neighbours are held.
void expect_numbers_right(const Game& game) {
    for (const auto& [c, chunk] : game.board.get_chunks()) {
        if (!game.is_numbered(c)) continue;
        for (int ny = -1; ny <= 1; ++ny)
            for (int nx = -1; nx <= 1; ++nx) {
                const Coordinates n(c.x() + nx, c.y() + ny);
                if (n.x() >= gk::utils::MIN_CHUNK_COORDINATE && n.x() <= gk::utils::MAX_CHUNK_COORDINATE &&
                    n.y() >= gk::utils::MIN_CHUNK_COORDINATE && n.y() <= gk::utils::MAX_CHUNK_COORDINATE) {
                    ASSERT_NE(game.board.find_chunk(n), nullptr) << "neighbour of numbered chunk missing";
                }
            }
        for (int ly = 0; ly < 16; ++ly)
            for (int lx = 0; lx < 16; ++lx) {
                const long long x = 16LL * c.x() + lx, y = 16LL * c.y() + ly;
                int count = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (dx || dy) count += held_mine(game.board, x + dx, y + dy);
                ASSERT_EQ(chunk.get(lx, ly).number, count) << "square " << x << ", " << y;
            }
    }
}

// --- numbering -------------------------------------------------------------

struct NumberCase {
    std::vector<Coordinates> mines;
    Coordinates square;
    int number;
};

const NumberCase NUMBER_CASES[] = {
    {{{15, 5}}, {16, 5}, 1},                        // right border, from the left chunk
    {{{15, 5}}, {16, 6}, 1},
    {{{16, 5}}, {15, 4}, 1},                        // left border, from the right chunk
    {{{5, 15}}, {5, 16}, 1},                        // lower border
    {{{5, 16}}, {4, 15}, 1},                        // upper border
    {{{-1, -1}}, {0, 0}, 1},                        // corner where four chunks meet
    {{{0, 0}}, {-1, -1}, 1},
    {{{0, 0}}, {0, 0}, 0},                          // a mine does not count itself
    {{{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}, {0, 0}, 8},
    {{{-17, -17}, {-16, -17}, {-15, -17}}, {-16, -16}, 3},
    {{{-17, -17}, {-16, -17}, {-15, -17}}, {-16, -18}, 3},
    {{{-33, -1}, {-32, 0}}, {-33, 0}, 2},
    {{{16, 16}, {17, 16}}, {18, 16}, 1},            // two away does not count
};

TEST(GameNumbering, CountsMinesAcrossChunkBordersAndBelowZero) {
    for (const NumberCase& c : NUMBER_CASES) {
        SCOPED_TRACE(testing::Message() << "square " << c.square.x() << ", " << c.square.y());
        Board board;
        for (const Coordinates& m : c.mines) board.get(m).is_mine = true;
        Game game(board);
        const Chunk& chunk = game.chunk_for_player(to_chunk_coordinates(c.square));
        EXPECT_EQ(gk::to_byte(chunk.get(gk::utils::to_local_coordinates(c.square))) >> 4, c.number);
        EXPECT_EQ(byte_at(game, c.square.x(), c.square.y()) >> 4, c.number);
        expect_numbers_right(game);
    }
}

// number_chunk against a count made square by square over the 48x48
// squares of the chunk and its neighbours: mines on every edge and corner,
// dense and sparse fields, and neighbours missing (no mines) in turn.
TEST(GameNumbering, ChunkNumbersCountTheMinesOfTheSquaresAround) {
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const unsigned density = 1 + unsigned(round % 8);  // in eighths
        std::array<Chunk, 9> chunks;
        gk::ChunkNeighbourhood around;
        bool mine[48][48] = {};
        for (int n = 0; n < 9; ++n) {
            const int nx = n % 3 - 1, ny = n / 3 - 1;
            const bool missing = n != 4 && round % 10 == n;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    // The rest of a square's byte must not change its count.
                    chunks[std::size_t(n)].get(x, y) = gk::from_byte(static_cast<uint8_t>(rng() & 0xf7));
                    const bool is_mine = rng() % 8 < density;
                    chunks[std::size_t(n)].get(x, y).is_mine = is_mine;
                    mine[16 * (ny + 1) + y][16 * (nx + 1) + x] = is_mine && !missing;
                }
            if (n != 4 && !missing) around.at(nx, ny) = &chunks[std::size_t(n)];
        }
        Chunk numbered = chunks[4];
        gk::number_chunk(numbered, around);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                int count = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if ((dx || dy) && mine[16 + y + dy][16 + x + dx]) ++count;
                ASSERT_EQ(numbered.get(x, y).number, count) << x << "," << y;
                // Everything else about the square stays.
                ASSERT_EQ(numbered.get(x, y).state, chunks[4].get(x, y).state);
                ASSERT_EQ(numbered.get(x, y).is_mine, chunks[4].get(x, y).is_mine);
            }
    }
}

TEST(GameNumbering, HandingOutGeneratesNeighboursAndIsNotAnAction) {
    Game game(Board(FieldSeeder(0.3, 0.0)));
    game.updated_chunks.insert({42, 42});
    EXPECT_FALSE(game.is_numbered({-5, 7}));
    const Chunk& chunk = game.chunk_for_player({-5, 7});
    EXPECT_EQ(&chunk, game.board.find_chunk({-5, 7}));
    EXPECT_TRUE(game.is_numbered({-5, 7}));
    EXPECT_EQ(game.board.get_chunks().size(), 9u);
    EXPECT_FALSE(game.is_numbered({-4, 7}));
    expect_numbers_right(game);
    EXPECT_EQ(keys_of(game.updated_chunks), (Keys{{42, 42}}));

    // Handing it out again changes nothing.
    const Chunk before = chunk;
    EXPECT_TRUE(game.chunk_for_player({-5, 7}) == before);
}

// --- opening ---------------------------------------------------------------

TEST(GameOpen, OpensOneSquareOrOneMine) {
    Board board = board_with_mines({{3, 3}, {4, 3}});
    Game game(board);
    game.chunk_for_player({0, 0});

    game.open_square_handler(3, 4, false);  // number 2: opens alone
    EXPECT_EQ(byte_at(game, 3, 4), 0x21);
    EXPECT_EQ(byte_at(game, 3, 5), 0x00);
    EXPECT_EQ(keys_of(game.updated_chunks), (Keys{{0, 0}}));

    game.open_square_handler(3, 3, false);  // the mine, with one mine beside it
    EXPECT_EQ(byte_at(game, 3, 3), 0x19);
    EXPECT_EQ(byte_at(game, 4, 3), 0x18);
    EXPECT_EQ(keys_of(game.updated_chunks), (Keys{{0, 0}}));

    // An opened mine and an opened number that is not satisfied stay as they are.
    game.open_square_handler(3, 3, false);
    EXPECT_TRUE(game.updated_chunks.empty());
    game.open_square_handler(3, 4, false);
    EXPECT_TRUE(game.updated_chunks.empty());
    EXPECT_EQ(byte_at(game, 4, 3), 0x18);

    game.flag_square_handler(4, 3);
    game.open_square_handler(4, 3, false);  // flagged: left alone
    EXPECT_EQ(byte_at(game, 4, 3), 0x1A);
    EXPECT_TRUE(game.updated_chunks.empty());
}

TEST(GameOpen, FloodCrossesChunkBordersAndStopsAtNumbers) {
    Board board;
    wall_in(board, 12, -3, 20, 3);  // a room across x = 16 and y = 0
    Game game(board);
    game.open_square_handler(14, 0, false);
    for (int y = -20; y <= 20; ++y)
        for (int x = -8; x <= 36; ++x) {
            const bool inside = x > 12 && x < 20 && y > -3 && y < 3;
            ASSERT_EQ(game.board.get(x, y).state, inside ? gk::OPENED : gk::CLOSED) << x << ", " << y;
        }
    EXPECT_EQ(byte_at(game, 16, 0), 0x01);
    EXPECT_EQ(byte_at(game, 13, -2), 0x51);  // corner of the room: five mines
    EXPECT_EQ(keys_of(game.updated_chunks), (Keys{{0, -1}, {0, 0}, {1, -1}, {1, 0}}));
    expect_numbers_right(game);
}

// A room whose inside is x, y in [-1, 1], with one more mine at (1, 1): the
// square (0, 0) shows 1, and every other inside square is its neighbour.
struct ChordCase {
    std::vector<Coordinates> flags;
    bool opens;       // whether opening (0, 0) again opens its neighbours
    bool hits_mine;   // whether that opens the mine at (1, 1)
    Keys updated;     // chunks changed by that second open
};

const ChordCase CHORD_CASES[] = {
    // Flags match the number.
    {{{1, 1}}, true, false, {{-1, -1}, {-1, 0}, {0, -1}, {0, 0}}},
    {{}, false, false, {}},                  // too few flags
    {{{1, 1}, {-1, -1}}, false, false, {}},  // too many flags
    // Right count, wrong square: the mine opens; the chunk holding only the
    // flag is untouched.
    {{{-1, -1}}, true, true, {{-1, 0}, {0, -1}, {0, 0}}},
};

TEST(GameOpen, ChordingOpensNeighboursWhenFlagsMatchTheNumber) {
    for (const ChordCase& c : CHORD_CASES) {
        SCOPED_TRACE(testing::Message() << c.flags.size() << " flags, first at "
                                        << (c.flags.empty() ? 0 : c.flags[0].x()));
        Board board = board_with_mines({{1, 1}});
        wall_in(board, -2, -2, 2, 2);
        Game game(board);
        for (const Coordinates& f : c.flags) game.flag_square_handler(f.x(), f.y());
        game.open_square_handler(0, 0, false);
        ASSERT_EQ(byte_at(game, 0, 0), 0x11);

        game.open_square_handler(0, 0, false);
        for (int y = -1; y <= 1; ++y)
            for (int x = -1; x <= 1; ++x) {
                const Square& s = game.board.get(x, y);
                const bool flagged = std::count(c.flags.begin(), c.flags.end(), Coordinates(x, y)) != 0;
                if (flagged)
                    EXPECT_EQ(s.state, gk::FLAGGED);
                else if (x == 0 && y == 0)
                    EXPECT_EQ(s.state, gk::OPENED);
                else if (x == 1 && y == 1)
                    EXPECT_EQ(s.state, c.hits_mine ? gk::OPENED : gk::CLOSED);
                else
                    EXPECT_EQ(s.state, c.opens ? gk::OPENED : gk::CLOSED) << x << ", " << y;
            }
        EXPECT_EQ(game.board.get(-2, 0).state, gk::CLOSED);
        EXPECT_EQ(keys_of(game.updated_chunks), c.updated);
        expect_numbers_right(game);
    }
}

// Chunks within the flood radius of chunk `centre` are fully opened, those
// just outside it not at all.
void expect_flooded_around(Game& game, Coordinates centre, int from_x, int to_x) {
    const int r = Game::FLOOD_CHUNK_RADIUS;
    for (int cy = centre.y() - r - 1; cy <= centre.y() + r + 1; ++cy)
        for (int cx = from_x; cx <= to_x; ++cx) {
            const Chunk* chunk = game.board.find_chunk({cx, cy});
            int opened = 0;
            if (chunk)
                chunk->transform_copy([&opened](Square& s) { opened += s.state == gk::OPENED; });
            const bool inside = std::abs(cx - centre.x()) <= r && std::abs(cy - centre.y()) <= r;
            ASSERT_EQ(opened, inside ? 256 : 0) << "chunk " << cx << ", " << cy;
        }
}

TEST(GameOpen, FloodOnAnEmptyWorldStopsAtItsBoundAndGoesOnLater) {
    const int r = Game::FLOOD_CHUNK_RADIUS;
    Game game;
    game.open_square_handler(5, 5, false);
    expect_flooded_around(game, {0, 0}, -r - 1, r + 1);
    EXPECT_EQ(game.updated_chunks.size(), std::size_t((2 * r + 1) * (2 * r + 1)));
    EXPECT_EQ(byte_at(game, 16 * r + 15, 0), 0x01);
    EXPECT_EQ(byte_at(game, 16 * (r + 1), 0), 0x00);

    // A closed square just past the bound floods on, bounded around its own chunk.
    game.open_square_handler(16 * (r + 1), 0, false);
    expect_flooded_around(game, {r + 1, 0}, r + 1, 2 * r + 2);
    EXPECT_EQ(game.updated_chunks.size(), std::size_t((r + 1) * (2 * r + 1)));

    // Opening again an opened 0 at the other edge goes on from there too.
    game.open_square_handler(-16 * r, 0, false);
    expect_flooded_around(game, {-r, 0}, -2 * r - 1, -r - 1);
    EXPECT_EQ(game.updated_chunks.size(), std::size_t(r * (2 * r + 1)));
}

// --- flagging --------------------------------------------------------------

TEST(GameFlag, TogglesClosedAndFlaggedOnly) {
    struct Case {
        uint8_t before, after;
    };
    const Case cases[] = {
        {0x00, 0x02}, {0x02, 0x00}, {0x01, 0x01}, {0x08, 0x0A}, {0x0A, 0x08}, {0x09, 0x09},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << int(c.before));
        Board board;
        board.get(-3, 2) = gk::from_byte(c.before);
        Game game(board);
        game.chunk_for_player({-1, 0});
        game.flag_square_handler(-3, 2);
        EXPECT_EQ(byte_at(game, -3, 2), c.after);
        const Keys expected = c.before == c.after ? Keys{} : Keys{{-1, 0}};
        EXPECT_EQ(keys_of(game.updated_chunks), expected);
    }
}

// --- first open ------------------------------------------------------------

TEST(GameFirstOpen, ClearsTheBlockAcrossChunkBordersAndRenumbers) {
    Board board = board_with_mines({{13, 13}, {17, 17}, {17, 14}, {12, 12}});
    for (int y = 14; y <= 16; ++y)
        for (int x = 14; x <= 16; ++x) board.get(x, y).is_mine = true;

    // As one action, and as the server does it: clear, then open.
    Game together(board);
    together.open_square_handler(15, 15, true);
    Game apart(board);
    for (int cy = 0; cy <= 1; ++cy)
        for (int cx = 0; cx <= 1; ++cx) apart.chunk_for_player({cx, cy});
    apart.clear_at(15, 15);
    EXPECT_EQ(keys_of(apart.updated_chunks), (Keys{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
    apart.open_square_handler(15, 15, false);

    for (Game* game : {&together, &apart}) {
        for (int y = 14; y <= 16; ++y)
            for (int x = 14; x <= 16; ++x) EXPECT_FALSE(game->board.get(x, y).is_mine) << x << ", " << y;
        for (Coordinates kept : {Coordinates(13, 13), Coordinates(17, 17), Coordinates(17, 14), Coordinates(12, 12)})
            EXPECT_TRUE(game->board.get(kept).is_mine);
        EXPECT_EQ(byte_at(*game, 15, 15), 0x01);
        EXPECT_EQ(byte_at(*game, 16, 16), 0x11);
        EXPECT_EQ(byte_at(*game, 16, 15), 0x11);
        EXPECT_EQ(byte_at(*game, 14, 14), 0x11);
        expect_numbers_right(*game);
    }
    for (int cy = -1; cy <= 2; ++cy)
        for (int cx = -1; cx <= 2; ++cx)
            EXPECT_TRUE(*together.board.find_chunk({cx, cy}) == *apart.board.find_chunk({cx, cy}));
    EXPECT_TRUE(together.updated_chunks.count({1, 1}));
}

// Clearing next to ground anyone has touched would change numbers players
// have seen and defuse mines they have deduced, so it is refused there: any
// opened or flagged square within two of the target, across chunk borders.
TEST(GameFirstOpen, HonouredOnlyOnUntouchedGround) {
    struct Case {
        const char* name;
        Coordinates touched;  // relative to the target (0, 0); (9, 9): none
        bool flag;
    };
    const Case cases[] = {
        {"untouched", {9, 9}, false},         {"flag beside", {1, 0}, true},
        {"opened beside", {0, 1}, false},     {"flag two away, corner", {-2, -2}, true},
        {"opened two away", {2, -1}, false},  {"flag three away", {3, 0}, true},
        {"opened under the target", {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Mines around the target; (0, 0) is in the corner of four chunks.
        Game game(board_with_mines({{0, 0}, {1, 1}, {-1, -1}, {-1, 1}, {5, 5}}));
        for (int cy = -1; cy <= 0; ++cy)
            for (int cx = -1; cx <= 0; ++cx) game.chunk_for_player({cx, cy});
        const bool touch = c.touched != Coordinates(9, 9);
        if (touch && c.flag) game.flag_square_handler(c.touched.x(), c.touched.y());
        if (touch && !c.flag) game.board.get(c.touched).state = gk::OPENED;
        const gk::ChunkList before = game.board.get_chunks();

        const bool far = c.touched.x() > 2 || c.touched.x() < -2 || c.touched.y() > 2 || c.touched.y() < -2;
        const bool honoured = !touch || far;
        EXPECT_EQ(game.clear_at(0, 0), honoured);
        EXPECT_EQ(game.board.get(0, 0).is_mine, !honoured);
        EXPECT_EQ(game.board.get(-1, -1).is_mine, !honoured);
        EXPECT_TRUE(game.board.get(5, 5).is_mine);
        if (!honoured) {
            EXPECT_TRUE(game.updated_chunks.empty());
            for (const auto& [key, chunk] : before) EXPECT_TRUE(*game.board.find_chunk(key) == chunk);
        } else {
            EXPECT_EQ(keys_of(game.updated_chunks), (Keys{{-1, -1}, {-1, 0}, {0, -1}, {0, 0}}));
        }
        expect_numbers_right(game);
    }
}

// An opened mine is a known mine: it counts toward the number beside it like
// a flag, so that number can be chorded.
TEST(GameChord, OpenedMineCountsAsKnown) {
    Game game(board_with_mines({{0, 0}, {2, 0}}));
    game.chunk_for_player({0, 0});
    game.open_square_handler(0, 0, false);  // a mine, opened
    game.flag_square_handler(2, 0);
    game.open_square_handler(1, 0, false);
    ASSERT_EQ(byte_at(game, 1, 0), 0x21);  // opened 2
    game.open_square_handler(1, 0, false);  // chord
    for (const Coordinates& around : {Coordinates(0, 1), Coordinates(1, 1), Coordinates(2, 1)})
        EXPECT_EQ(game.board.get(around).state, gk::OPENED);
    EXPECT_EQ(game.board.get(2, 0).state, gk::FLAGGED);

    // Without the opened mine counted, a lone flag does not make it chordable.
    Game other(board_with_mines({{0, 0}, {2, 0}}));
    other.chunk_for_player({0, 0});
    other.flag_square_handler(2, 0);
    other.open_square_handler(1, 0, false);
    other.open_square_handler(1, 0, false);
    EXPECT_EQ(other.board.get(1, 1).state, gk::CLOSED);
}

// --- every action ----------------------------------------------------------

// On a dense random board, after every action of a random sequence: the
// numbers are right and updated_chunks names exactly the chunks whose bytes
// changed. All chunks an action may reach are generated beforehand, so a
// flood that ran past its bound would show as a new chunk.
TEST(GameActions, UpdatedChunksAreExactlyTheChangedChunks) {
    const int reach = Game::FLOOD_CHUNK_RADIUS + 2;
    Board board(FieldSeeder(0.12, 0.08));
    for (int cy = -reach - 2; cy <= reach + 2; ++cy)
        for (int cx = -reach - 2; cx <= reach + 2; ++cx) board.get(16 * cx, 16 * cy);
    Game game(board);
    const std::size_t held = game.board.get_chunks().size();

    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> pos(-32, 47), kind(0, 9);
    for (int step = 0; step < 80; ++step) {
        const gk::ChunkList before = game.board.get_chunks();
        const int x = pos(rng), y = pos(rng), k = kind(rng);
        SCOPED_TRACE(testing::Message() << "step " << step << " kind " << k << " at " << x << ", " << y);
        if (k < 5)
            game.open_square_handler(x, y, k == 0);
        else if (k < 9)
            game.flag_square_handler(x, y);
        else
            game.clear_at(x, y);

        ASSERT_EQ(game.board.get_chunks().size(), held);
        Keys changed;
        for (const auto& [c, chunk] : game.board.get_chunks())
            if (!(before.at(c) == chunk)) changed.emplace(c.x(), c.y());
        ASSERT_EQ(keys_of(game.updated_chunks), changed);
        expect_numbers_right(game);
    }
}

TEST(GameEdges, TheBoardEndsWhereIntEnds) {
    Board board = board_with_mines({{INT_MAX, INT_MAX - 1}, {INT_MIN, INT_MAX}, {INT_MIN, INT_MAX - 1}});
    Game game(board);
    game.open_square_handler(INT_MAX, INT_MAX, false);
    EXPECT_EQ(byte_at(game, INT_MAX, INT_MAX), 0x11);  // no wrap to INT_MIN
    game.open_square_handler(INT_MIN + 20, INT_MIN + 20, true);
    EXPECT_EQ(byte_at(game, INT_MIN, INT_MIN), 0x01);
    game.flag_square_handler(INT_MAX - 3, INT_MIN);
    EXPECT_EQ(byte_at(game, INT_MAX - 3, INT_MIN), 0x02);
    for (const auto& entry : game.board.get_chunks()) {
        const Coordinates& c = entry.first;
        EXPECT_GE(c.x(), gk::utils::MIN_CHUNK_COORDINATE);
        EXPECT_LE(c.x(), gk::utils::MAX_CHUNK_COORDINATE);
        EXPECT_GE(c.y(), gk::utils::MIN_CHUNK_COORDINATE);
        EXPECT_LE(c.y(), gk::utils::MAX_CHUNK_COORDINATE);
    }
    expect_numbers_right(game);
}

TEST(GameClientMode, ActsOnlyOnHeldChunks) {
    Board board;
    board.set_client_mode(true);
    Chunk held;
    held.get(5, 5).is_mine = true;
    board.add_chunk({0, 0}, held);
    Game game(board);
    EXPECT_EQ(&game.chunk_for_player({3, 3}), &Chunk::CHUNK_EMPTY);
    game.open_square_handler(0, 0, false);
    EXPECT_EQ(byte_at(game, 0, 0), 0x01);
    EXPECT_EQ(byte_at(game, 15, 15), 0x01);
    EXPECT_EQ(byte_at(game, 5, 5), 0x08);
    EXPECT_EQ(byte_at(game, 4, 4), 0x11);
    game.flag_square_handler(-1, -1);
    EXPECT_TRUE(game.updated_chunks.empty());
    EXPECT_EQ(game.board.get_chunks().size(), 1u);
}

// A chunk maker that fails in the middle of a flood (a store that cannot be
// read) leaves nothing half done.
TEST(GameActions, ActionThatThrowsIsUndone) {
    Board board;
    board.set_chunk_maker([](const Coordinates& c) -> Chunk {
        if (c == Coordinates(2, 0)) throw std::runtime_error("store unreadable");
        return Chunk();  // no mines, numbered: all 0
    });
    Game game(board);
    game.flag_square_handler(20, 5);
    const gk::ChunkList before = game.board.get_chunks();
    EXPECT_THROW(game.open_square_handler(0, 0, false), std::runtime_error);
    EXPECT_TRUE(game.updated_chunks.empty());
    for (const auto& [key, chunk] : game.board.get_chunks()) {
        auto was = before.find(key);
        EXPECT_TRUE(was == before.end() ? chunk == Chunk() : chunk == was->second) << key.x() << ", " << key.y();
    }
    EXPECT_EQ(game.board.get(20, 5).state, gk::FLAGGED);
    EXPECT_EQ(game.board.get(0, 0).state, gk::CLOSED);

    // The game goes on afterwards.
    game.flag_square_handler(1, 1);
    EXPECT_EQ(keys_of(game.updated_chunks), (Keys{{0, 0}}));
}

}  // namespace

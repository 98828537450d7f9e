/*
 * Saves small boards with PictureWriter and checks the resulting PNG files pixel by pixel. Each
 * test fills a board with chunks, saves it to a file in a fresh temporary directory and decodes
 * that file again, which also checks its format. The picture has one pixel per square and covers
 * the rectangle around all chunks, so expected positions are counted from the smallest chunk
 * coordinates. The last tests cover boards that are refused and errors while writing.
 */
#include <gk/PictureWriter.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <png++/png.hpp>

#include <gk/Board.h>

namespace {

namespace fs = std::filesystem;

using Rgb = std::tuple<int, int, int>;
const Rgb WHITE{255, 255, 255};

gk::Square square(gk::SquareState state, int number, bool mine = false) {
    gk::Square s{};
    s.state = state;
    s.number = static_cast<uint8_t>(number);
    s.is_mine = mine;
    return s;
}

Rgb rgb(const png::rgb_pixel& p) { return {p.red, p.green, p.blue}; }

// Chunk types of a PNG file in order, read straight from its bytes.
std::vector<std::string> png_chunk_types(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<std::string> types;
    std::size_t at = 8;  // signature
    while (at + 8 <= bytes.size()) {
        // The cast to unsigned char comes first because a plain char of 0x80 or more may be
        // negative and would spoil the length.
        const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
        const std::size_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        types.push_back(bytes.substr(at + 4, 4));
        // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum. IHDR has 13
        // data bytes, so the step leads from 8 to 33.
        at += 12 + length;
    }
    return types;
}

class PictureWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "gk-picture-XXXXXX").string();
        // mkdtemp puts the generated name into pattern itself, so dir_ is taken from it only
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        file_ = (dir_ / "board.png").string();
        board_.set_client_mode(true);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Decodes the written file after checking that it is 8-bit RGB without
    // interlacing, palette, transparency or gamma.
    png::image<png::rgb_pixel> decode() const {
        std::ifstream in(file_, std::ios::binary);
        png::reader<std::ifstream> reader(in);
        reader.read_info();
        // These are EXPECT checks because gtest's ASSERT macros can't be used in a function that
        // returns a value.
        EXPECT_EQ(reader.get_color_type(), png::color_type_rgb);
        EXPECT_EQ(reader.get_bit_depth(), 8);
        EXPECT_EQ(reader.get_interlace_type(), png::interlace_none);
        for (const std::string& type : png_chunk_types(file_))
            EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
        return png::image<png::rgb_pixel>(file_);
    }

    fs::path dir_;
    std::string file_;
    gk::Board board_;
};

TEST_F(PictureWriterTest, OneChunkIsSixteenPixelsSquare) {
    gk::Chunk chunk;
    // Two opposite corners in different colours would reveal swapped x and y axes.
    chunk.get(15, 0) = square(gk::FLAGGED, 0);
    chunk.get(0, 15) = square(gk::OPENED, 0);
    board_.add_chunk({0, 0}, chunk);
    gk::PictureWriter(board_).save(file_);

    const auto image = decode();
    ASSERT_EQ(image.get_width(), 16u);
    ASSERT_EQ(image.get_height(), 16u);
    for (png::uint_32 row = 0; row < 16; ++row) {
        for (png::uint_32 col = 0; col < 16; ++col) {
            Rgb expected = WHITE;
            if (col == 15 && row == 0) expected = {0, 0, 0};
            if (col == 0 && row == 15) expected = {128, 128, 128};
            EXPECT_EQ(rgb(image.get_pixel(col, row)), expected) << col << "," << row;
        }
    }
}

TEST_F(PictureWriterTest, CoversTheBoundingRectangleWithWhiteGaps) {
    gk::Chunk far;
    far.get(3, 5) = square(gk::OPENED, 3);
    gk::Chunk near;
    near.chunk.fill({});
    for (auto& row : near.chunk) row.fill(square(gk::FLAGGED, 0));
    board_.add_chunk({-1, 2}, near);
    board_.add_chunk({1, 3}, far);
    gk::PictureWriter(board_).save(file_);

    const auto image = decode();
    // The chunks span columns -1 to 1 and rows 2 to 3, which makes 3 * 16 by 2 * 16 pixels. Places
    // without a chunk stay white.
    ASSERT_EQ(image.get_width(), 48u);
    ASSERT_EQ(image.get_height(), 32u);
    for (png::uint_32 row = 0; row < 32; ++row) {
        for (png::uint_32 col = 0; col < 48; ++col) {
            Rgb expected = WHITE;
            if (col < 16 && row < 16) expected = {0, 0, 0};                   // chunk (-1, 2)
            // Column (1 + 1) * 16 + 3 = 35 and row (3 - 2) * 16 + 5 = 21.
            if (col == 35 && row == 21) expected = {94, 171, 122};            // (3, 5) of chunk (1, 3)
            EXPECT_EQ(rgb(image.get_pixel(col, row)), expected) << col << "," << row;
        }
    }
}

TEST_F(PictureWriterTest, DrawsChunksAtTheEdgesOfInt) {
    gk::Chunk opened;
    opened.get(15, 15) = square(gk::OPENED, 4);
    // Square coordinates in these chunks would not fit an int, so positions have to come from
    // differences between chunk coordinates.
    board_.add_chunk({INT_MAX, INT_MIN}, opened);
    board_.add_chunk({INT_MAX - 1, INT_MIN + 1}, gk::Chunk::CHUNK_EMPTY);
    gk::PictureWriter(board_).save(file_);

    const auto image = decode();
    ASSERT_EQ(image.get_width(), 32u);
    ASSERT_EQ(image.get_height(), 32u);
    // Chunk (INT_MAX, INT_MIN) is the upper right one, so its square (15, 15) lands on pixel (31,
    // 15). The next two pixels belong to a closed square of that chunk and to the empty chunk at
    // the lower left.
    EXPECT_EQ(rgb(image.get_pixel(31, 15)), (Rgb{143, 123, 192}));
    EXPECT_EQ(rgb(image.get_pixel(16, 0)), WHITE);
    EXPECT_EQ(rgb(image.get_pixel(0, 31)), WHITE);
}

TEST_F(PictureWriterTest, PaintsEachSquareKindInItsColour) {
    struct Case {
        gk::Square square;
        Rgb colour;
    };
    // A closed square is white whatever its mine or number, so the picture gives nothing away. A
    // flag hides both too, and an opened square is coloured by number alone, with 5, 7 and 8
    // sharing one colour.
    const Case cases[] = {
        {square(gk::CLOSED, 0), WHITE},
        {square(gk::CLOSED, 0, true), WHITE},
        {square(gk::CLOSED, 6, true), WHITE},
        {square(gk::FLAGGED, 0), {0, 0, 0}},
        {square(gk::FLAGGED, 3, true), {0, 0, 0}},
        {square(gk::OPENED, 0), {128, 128, 128}},
        {square(gk::OPENED, 0, true), {128, 128, 128}},
        {square(gk::OPENED, 1), {116, 164, 187}},
        {square(gk::OPENED, 2), {88, 117, 175}},
        {square(gk::OPENED, 3), {94, 171, 122}},
        {square(gk::OPENED, 4), {143, 123, 192}},
        {square(gk::OPENED, 5), {255, 95, 103}},
        {square(gk::OPENED, 7), {255, 95, 103}},
        {square(gk::OPENED, 8), {255, 95, 103}},
    };
    // One case per square, laid out along the first two rows.
    gk::Chunk chunk;
    int i = 0;
    for (const Case& c : cases) {
        chunk.get(i % 16, i / 16) = c.square;
        ++i;
    }
    // A lone chunk always starts at pixel (0, 0), even at (5, -9), so the formula that placed the
    // squares also finds their pixels.
    board_.add_chunk({5, -9}, chunk);
    gk::PictureWriter(board_).save(file_);

    const auto image = decode();
    i = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(rgb(image.get_pixel(static_cast<png::uint_32>(i % 16), static_cast<png::uint_32>(i / 16))),
                  c.colour)
            << "square byte " << int(gk::to_byte(c.square));
        ++i;
    }
}

TEST_F(PictureWriterTest, ASecondSaveOverwritesWithTheGrownBoard) {
    board_.add_chunk({0, 0}, gk::Chunk::CHUNK_EMPTY);
    // The writer is made once, before the board grows, so save has to look at the board as it is
    // at the time of the call.
    gk::PictureWriter writer(board_);
    writer.save(file_);
    ASSERT_EQ(decode().get_width(), 16u);

    gk::Chunk opened;
    opened.get(0, 0) = square(gk::OPENED, 1);
    board_.add_chunk({2, 1}, opened);
    writer.save(file_);
    const auto image = decode();
    // Chunks (0, 0) and (2, 1) span three columns and two rows, and the new chunk begins at pixel
    // (32, 16).
    EXPECT_EQ(image.get_width(), 48u);
    EXPECT_EQ(image.get_height(), 32u);
    EXPECT_EQ(rgb(image.get_pixel(32, 16)), (Rgb{116, 164, 187}));
}

TEST_F(PictureWriterTest, RefusesBoardsWithoutABuildableRectangle) {
    gk::PictureWriter writer(board_);
    // An empty board has no rectangle at all, which is reported with a different exception type
    // than one that is too large.
    EXPECT_THROW(writer.save(file_), std::invalid_argument);
    EXPECT_FALSE(fs::exists(file_));

    struct Case {
        gk::Coordinates a, b;
    };
    // In the third case the distance between the corners does not fit an int. In the last, 513
    // chunks a side make 8208 by 8208 pixels. Two chunks are enough for each, as the rectangle
    // counts and not the number of chunks.
    const Case cases[] = {
        {{0, 0}, {100000, 0}},             // far apart in x
        {{0, -100000}, {0, 0}},            // far apart in y
        {{INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}},  // would overflow int
        {{0, 0}, {512, 512}},              // just over the pixel bound
    };
    for (const Case& c : cases) {
        gk::Board board;
        board.add_chunk(c.a, gk::Chunk::CHUNK_EMPTY);
        board.add_chunk(c.b, gk::Chunk::CHUNK_EMPTY);
        EXPECT_THROW(gk::PictureWriter(board).save(file_), std::length_error) << c.b.x() << "," << c.b.y();
        // The size must be checked before the file is opened, or a refused save would leave an
        // empty file behind.
        EXPECT_FALSE(fs::exists(file_));
    }
}

TEST_F(PictureWriterTest, WriteErrorsReachTheCaller) {
    board_.add_chunk({0, 0}, gk::Chunk::CHUNK_EMPTY);
    const std::string missing = (dir_ / "no" / "board.png").string();
    try {
        gk::PictureWriter(board_).save(missing);
        ADD_FAILURE() << "no exception";
    } catch (const png::std_error& e) {
        // The message is the file name followed by the system's error text.
        EXPECT_EQ(std::string(e.what()), missing + ": No such file or directory");
    }
    // A small picture sits in the stream's buffer until the file is closed.
    if (::access("/dev/full", W_OK) == 0) {
        // /dev/full can be opened, but writing to it fails for lack of space. That failure appears
        // only when the buffer is flushed, so save must check the stream after that point too.
        // Systems without the device skip this part.
        try {
            gk::PictureWriter(board_).save("/dev/full");
            ADD_FAILURE() << "no exception";
        } catch (const png::std_error& e) {
            EXPECT_EQ(std::string(e.what()), "/dev/full: No space left on device");
        }
    }
}

}  // namespace

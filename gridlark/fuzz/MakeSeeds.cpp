// Writes the seed corpora of the gridlark fuzz targets from real inputs:
// save files written by Saver, and frame streams made of encode_frame of
// real messages.
//
//   gridlark_fuzz_seeds <corpus dir>
//
// fills <corpus dir>/save_file, <corpus dir>/client_stream and
// <corpus dir>/server_stream (which must exist).

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include <gk/Board.h>
#include <gk/Chunk.h>
#include <gk/FieldSeeder.h>
#include <gk/wire/Framing.h>
#include <gk/Game.h>
#include <gk/SaveLoad.h>
#include <gk/Square.h>

#include "gridlark.pb.h"

namespace {

using gk::message::MessageWrapper;

// Builds the 256 bytes of a chunk from a seed alone, so the same seed gives the same corpus bytes
// on every run. The squares are drawn one by one, so a number need not equal the mines around it.
std::string pattern_chunk(unsigned seed) {
    std::string bytes(gk::Chunk::BYTE_SIZE, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned arithmetic wraps by definition, so the sequence is well defined. From seed 1
        // the first step gives 1103527590: r is 6 and the number 5, so the first square is
        // flagged, holds no mine and shows 5.
        seed = seed * 1103515245u + 12345u;
        const unsigned r = (seed >> 16) % 16;
        gk::Square s{};
        // Of the 16 values of r, 0-5 open the square, 6-7 flag it and 8-15 leave it closed. Mines
        // fall on 0, 5, 10 and 15, so opened and closed squares can hold one but a flagged square
        // never does.
        s.state = r < 6 ? gk::OPENED : r < 8 ? gk::FLAGGED : gk::CLOSED;
        s.is_mine = r % 5 == 0;
        s.number = static_cast<std::uint8_t>((seed >> 8) % 9);
        bytes[i] = static_cast<char>(gk::to_byte(s));
    }
    return bytes;
}

// bytes must hold at least 256 bytes, because deserialize takes no length and reads that many.
gk::Chunk chunk_of(const std::string& bytes) {
    gk::Chunk chunk;
    chunk.deserialize(bytes.data());
    return chunk;
}

// Puts the given chunks on a fresh board, keyed by chunk coordinates, and moves it into a Game,
// which is what Saver takes. If a coordinate is repeated, the later chunk replaces the earlier
// one.
bool save(const std::string& file, const std::vector<std::pair<gk::Coordinates, std::string>>& chunks) {
    gk::Board board(gk::FieldSeeder(0.0, 0.0));
    for (const auto& [c, bytes] : chunks) board.add_chunk(c, chunk_of(bytes));
    gk::Game game(std::move(board));
    return gk::Saver::saveGame(game, file);
}

// Replaces any earlier content, so a rerun leaves no old tail behind. Binary mode keeps bytes such
// as 0x0a as they are.
void write(const std::string& file, const std::vector<char>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Collects frames back to back, as they would arrive on a connection. bytes is open to callers so
// that they can append raw bytes that encode_frame did not produce.
struct Stream {
    std::vector<char> bytes;
    Stream& operator<<(const MessageWrapper& m) {
        const std::vector<char> frame = gk::encode_frame(m);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        return *this;
    }
};

// Fills the submessage that matches type; any other type gets no submessage. An id of 0 leaves the
// id field unset for a join or a cursor move, which is how the client-to-server streams below send
// them, while a quit sets it regardless.
MessageWrapper xy(MessageWrapper::Type type, int x, int y, int id = 0) {
    MessageWrapper m;
    m.set_type(type);
    switch (type) {
    case MessageWrapper::CURSOR_MOVE:
        m.mutable_cursormove()->set_x(x), m.mutable_cursormove()->set_y(y);
        if (id) m.mutable_cursormove()->set_id(id);
        break;
    case MessageWrapper::SQUARE_FLAG: m.mutable_squareflag()->set_x(x), m.mutable_squareflag()->set_y(y); break;
    case MessageWrapper::SQUARE_OPEN: m.mutable_squareopen()->set_x(x), m.mutable_squareopen()->set_y(y); break;
    case MessageWrapper::PLAYER_JOIN:
        m.mutable_playerjoin()->set_x(x), m.mutable_playerjoin()->set_y(y);
        if (id) m.mutable_playerjoin()->set_id(id);
        break;
    case MessageWrapper::PLAYER_QUIT:
        m.mutable_playerquit()->set_x(x), m.mutable_playerquit()->set_y(y), m.mutable_playerquit()->set_id(id);
        break;
    case MessageWrapper::CHUNK_REQUEST: m.mutable_chunkrequest()->set_x(x), m.mutable_chunkrequest()->set_y(y); break;
    case MessageWrapper::CLEAR_AT: m.mutable_clearat()->set_x(x), m.mutable_clearat()->set_y(y); break;
    default: break;
    }
    return m;
}

// data goes in at whatever length it has, so callers can also build chunks that are not 256 bytes
// long.
MessageWrapper chunk_bytes(int x, int y, const std::string& data) {
    MessageWrapper m;
    m.set_type(MessageWrapper::CHUNK_BYTES);
    m.mutable_chunkbytes()->set_x(x);
    m.mutable_chunkbytes()->set_y(y);
    m.mutable_chunkbytes()->set_data(data);
    return m;
}

// Player i stands at (3i, -i) with id i: welcome(2) lists (3, -1) and (6, -2). With n = 0 the
// submessage is still present, with an empty player list.
MessageWrapper welcome(int n) {
    MessageWrapper m;
    m.set_type(MessageWrapper::WELCOME);
    m.mutable_welcome()->set_nplayers(n);
    for (int i = 1; i <= n; ++i) {
        gk::message::Player* p = m.mutable_welcome()->add_players();
        p->set_x(i * 3);
        p->set_y(-i);
        p->set_id(i);
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gridlark_fuzz_seeds <corpus dir>\n");
        return 2;
    }
    boost::log::core::get()->set_logging_enabled(false);
    const std::string dir = argv[1];
    // &= evaluates its right side even when ok is already false, so one failed save does not keep
    // the later files from being written.
    bool ok = true;

    // Save files.
    const std::string zero(gk::Chunk::BYTE_SIZE, '\0');
    ok &= save(dir + "/save_file/empty.json", {});
    ok &= save(dir + "/save_file/two_empty_chunks.json", {{{0, 0}, zero}, {{-1, 0}, zero}});
    ok &= save(dir + "/save_file/three_chunks.json",
               {{{-1, 0}, pattern_chunk(1)}, {{0, 0}, pattern_chunk(2)}, {{10, -3}, pattern_chunk(3)}});
    {
        // Flagged 2 (0x22), opened mine (0x09), opened 8 (0x81) and the
        // other escaped bytes.
        std::string special = pattern_chunk(4);
        // The cast is needed because 0x81 does not fit a signed char, and braces reject a
        // narrowing constant.
        const char odd[] = {0x22, 0x09, char(0x81), 0x08, 0x0a, 0x0c, 0x0d, 0x1a, 0x00, 0x12};
        // Only the first ten squares of row 0 change; the rest keep the pattern.
        for (std::size_t i = 0; i < sizeof odd; ++i) special[i] = odd[i];
        // The smallest int is written as a subtraction because 2147483648 does not fit an int, so
        // its negation would have a wider type and narrow inside the braces.
        ok &= save(dir + "/save_file/escapes.json", {{{7, 8}, special}, {{-2147483647 - 1, 2147483647}, special}});
    }
    {
        // A game played a little: opened, numbered squares.
        gk::Game game(gk::Board(gk::FieldSeeder(0.15, 0.05)));
        game.open_square_handler(3, 3, true);
        // (20, 20) lies in chunk (1, 1), while the square opened above lies in chunk (0, 0).
        game.flag_square_handler(20, 20);
        ok &= gk::Saver::saveGame(game, dir + "/save_file/played.json");
    }

    // Frame streams a server sends to a client.
    {
        Stream s;
        // Id 3 follows the two players of the welcome, and the player quits at the position of its
        // last cursor move.
        s << welcome(2) << xy(MessageWrapper::PLAYER_JOIN, 5, 6, 3) << xy(MessageWrapper::CURSOR_MOVE, 7, -8, 3)
          << chunk_bytes(0, 0, pattern_chunk(5)) << chunk_bytes(-1, -1, pattern_chunk(6))
          << xy(MessageWrapper::PLAYER_QUIT, 7, -8, 3);
        write(dir + "/client_stream/session.bin", s.bytes);
    }
    {
        Stream s;
        // Chunk data of 5 and of 260 bytes, on either side of the proper 256, then kinds that
        // clients send to a server.
        s << chunk_bytes(2, -3, "short") << chunk_bytes(0, 0, pattern_chunk(7) + "tail")
          << xy(MessageWrapper::SQUARE_OPEN, 1, 1) << xy(MessageWrapper::CHUNK_REQUEST, 0, 0)
          << xy(MessageWrapper::CLEAR_AT, 1, 1) << xy(MessageWrapper::SQUARE_FLAG, 2, 2);
        s.bytes.insert(s.bytes.end(), {0, 0, 0, 0});  // an empty body
        write(dir + "/client_stream/odd_frames.bin", s.bytes);
    }
    {
        // A body larger than the read-ahead buffer, only partly sent.
        Stream s;
        s << welcome(1);
        // The first four bytes are the length, high byte first: 0x00020000 is 131072, twice the
        // client's READ_AHEAD of 65536. Only two bytes of that body follow.
        const unsigned char big[] = {0x00, 0x02, 0x00, 0x00, 0x08, 0x07};
        s.bytes.insert(s.bytes.end(), big, big + sizeof big);
        write(dir + "/client_stream/large_partial_body.bin", s.bytes);
    }
    {
        Stream s;
        // Chunk coordinates at both ends of int: multiplied by 16 to get square positions, they no
        // longer fit an int.
        s << chunk_bytes(2147483647, -2147483647 - 1, pattern_chunk(8)) << welcome(0)
          << xy(MessageWrapper::CURSOR_MOVE, 2147483647, -2147483647 - 1, 9);
        write(dir + "/client_stream/extremes.bin", s.bytes);
    }

    // Frame streams a client sends to the server.
    {
        Stream s;
        // CLEAR_AT comes before the open of the same square (4, 4); the next stream opens its
        // square without one.
        s << xy(MessageWrapper::PLAYER_JOIN, 0, 0) << xy(MessageWrapper::CHUNK_REQUEST, 0, 0)
          << xy(MessageWrapper::CHUNK_REQUEST, -1, 0) << xy(MessageWrapper::CURSOR_MOVE, 4, 4)
          << xy(MessageWrapper::CLEAR_AT, 4, 4) << xy(MessageWrapper::SQUARE_OPEN, 4, 4)
          << xy(MessageWrapper::SQUARE_FLAG, 6, 6) << xy(MessageWrapper::SQUARE_OPEN, 8, 2);
        write(dir + "/server_stream/first_open.bin", s.bytes);
    }
    {
        Stream s;
        // Squares (-20, 13) and (-21, 13) lie in chunk (-2, 0), which spans x from -32 to -17 and
        // is requested last. The flag and the open are each sent twice for the same square.
        s << xy(MessageWrapper::PLAYER_JOIN, 0, 0) << xy(MessageWrapper::CURSOR_MOVE, -20, 13)
          << xy(MessageWrapper::SQUARE_OPEN, -20, 13) << xy(MessageWrapper::SQUARE_FLAG, -21, 13)
          << xy(MessageWrapper::SQUARE_FLAG, -21, 13) << xy(MessageWrapper::SQUARE_OPEN, -20, 13)
          << xy(MessageWrapper::CHUNK_REQUEST, -2, 0);
        write(dir + "/server_stream/open_without_clear.bin", s.bytes);
    }
    {
        Stream s;
        // Chunk 134217727 is the last one on each axis: 16 * 134217727 + 15 = 2147483647, so the
        // square is its local (15, 15) and has neighbours past the end of int.
        s << xy(MessageWrapper::PLAYER_JOIN, 2147483647, 2147483647)
          << xy(MessageWrapper::CLEAR_AT, 2147483647, 2147483647)
          << xy(MessageWrapper::SQUARE_OPEN, 2147483647, 2147483647)
          << xy(MessageWrapper::CHUNK_REQUEST, 134217727, 134217727);
        write(dir + "/server_stream/corner.bin", s.bytes);
    }
    {
        Stream s;
        // No PLAYER_JOIN is sent at all: an open comes first, then two kinds that a server sends,
        // then a frame with an empty body.
        s << xy(MessageWrapper::SQUARE_OPEN, 0, 0) << welcome(1) << chunk_bytes(0, 0, pattern_chunk(9));
        s.bytes.insert(s.bytes.end(), {0, 0, 0, 0});
        write(dir + "/server_stream/before_join.bin", s.bytes);
    }
    return ok ? 0 : 1;
}

/*
 * Drives a RemoteMatch through its handlers and signals and checks what it requests, announces,
 * logs and draws. Most tests join a real Client to a loopback peer on one io_service: the match's
 * handlers send messages, the peer collects the frames, and these become short text lines to
 * compare. The client's traffic advances only while the io_service runs, so tests wait with
 * test::run_until on a counter or list that a signal fills. Collecting the sent lines sends an end
 * marker itself, so tests do it after their other traffic. The remaining tests need no connection
 * and call the chunk handler or fire the client's signals directly.
 */
#include <gk/RemoteMatch.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png++/image.hpp>
#include <png++/rgb_pixel.hpp>

#include <gk/Square.h>

#include <gk/testing/NetTestSupport.h>

namespace gk {
namespace {

using message::MessageWrapper;
using namespace std::chrono_literals;
using test::LogCapture;
using test::LoopbackPeer;

std::string xy(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

// The messages a client sent, one short line each.
std::vector<std::string> describe(const std::vector<MessageWrapper>& frames) {
    std::vector<std::string> out;
    for (const MessageWrapper& m : frames) {
        // A type without its own case still yields a line, so a stray message makes a comparison
        // fail instead of vanishing.
        switch (m.type()) {
        case MessageWrapper::PLAYER_JOIN:
            // A join that carries an id gets a suffix and so no longer equals the "join 0,0" that
            // sent_since_join demands as the first frame.
            out.push_back("join " + xy(m.playerjoin().x(), m.playerjoin().y()) +
                          (m.playerjoin().has_id() ? " with id" : ""));
            break;
        case MessageWrapper::CHUNK_REQUEST:
            out.push_back("request " + xy(m.chunkrequest().x(), m.chunkrequest().y()));
            break;
        case MessageWrapper::CURSOR_MOVE:
            out.push_back("cursor " + xy(m.cursormove().x(), m.cursormove().y()));
            break;
        case MessageWrapper::SQUARE_OPEN:
            out.push_back("open " + xy(m.squareopen().x(), m.squareopen().y()));
            break;
        case MessageWrapper::SQUARE_FLAG:
            out.push_back("flag " + xy(m.squareflag().x(), m.squareflag().y()));
            break;
        case MessageWrapper::CLEAR_AT:
            out.push_back("clear " + xy(m.clearat().x(), m.clearat().y()));
            break;
        default:
            out.push_back("unexpected " + MessageWrapper::Type_Name(m.type()));
        }
    }
    return out;
}

MessageWrapper chunk_bytes(int x, int y, const std::string& data) {
    MessageWrapper m;
    m.set_type(MessageWrapper::CHUNK_BYTES);
    m.mutable_chunkbytes()->set_x(x);
    m.mutable_chunkbytes()->set_y(y);
    m.mutable_chunkbytes()->set_data(data);
    return m;
}

// A RemoteMatch over a Client connected to a loopback peer, wired the way
// the game program wires it.
struct ConnectedMatch {
    // Only the chunk signal is wired here; the match adds its own slots to ev_connected and
    // ev_welcome, as the lifetime test counts. Both lambdas capture this, so the object must stay
    // where it was built.
    ConnectedMatch() {
        client.ev_update_chunk.connect(
            [this](const message::ChunkBytes& msg) { match.chunk_update_handler(msg); });
        match.ev_board_update.connect([this] { ++board_updates; });
    }

    // Connects and waits for the board update that follows the join.
    bool start() {
        // The kernel completes a TCP connection to a listening socket before accept is called, so
        // the client can connect, join and report its board update first. If that update does not
        // come, the && skips the accept and start fails.
        client.connect("127.0.0.1", peer.port_text());
        return test::run_until(io, [&] { return board_updates > 0; }) && peer.accept();
    }

    // Everything the client sent after its join, up to a cursor move to
    // (INT_MIN, INT_MIN) sent now as an end marker. Frames are written in
    // order, so nothing sent before the marker can arrive after it.
    std::vector<std::string> sent_since_join() {
        match.cursor_move_handler(INT_MIN, INT_MIN);
        const std::string marker = "cursor " + xy(INT_MIN, INT_MIN);
        std::vector<std::string> got;
        // The whole list is rebuilt on each poll rather than appended to, so it starts with the
        // join every time.
        test::run_until(io, [&] {
            got = describe(peer.frames());
            return !got.empty() && got.back() == marker;
        });
        // Waiting may end without the marker, so the condition is tested again. The text returned
        // on failure matches no test's expectation, which makes the caller's comparison fail.
        if (got.empty() || got.front() != "join 0,0" || got.back() != marker)
            return {"no join or no marker"};
        // The join and the marker are different strings, so at least two entries exist and the
        // range is valid. With just those two the result is an empty vector.
        return std::vector<std::string>(got.begin() + 1, got.end() - 1);
    }

    // Declaration order matters: members are destroyed in reverse, so the match goes before the
    // client it was built on, and the client before its io_service.
    boost::asio::io_service io;
    LoopbackPeer peer;
    Client client{io};
    RemoteMatch match{client};
    int board_updates = 0;
};

// Inheriting ConnectedMatch lets test bodies use io, peer, client and match directly. A fatal
// failure in SetUp makes gtest skip the body, so tests may rely on the connection.
class RemoteMatchTest : public ::testing::Test, public ConnectedMatch {
protected:
    void SetUp() override { ASSERT_TRUE(start()); }
};

TEST_F(RemoteMatchTest, ConnectedSendsJoinThenOneBoardUpdate) {
    EXPECT_EQ(board_updates, 1);
    EXPECT_EQ(sent_since_join(), std::vector<std::string>{});
    // Collecting the frames ran the io_service again and sent a cursor move; neither may add a
    // board update.
    EXPECT_EQ(board_updates, 1);
}

// Squares read in order, and the chunk requests they must cause.
struct ReadCase {
    std::vector<std::pair<int, int>> squares;
    std::vector<std::string> requests;
};

// Chunk coordinates are square coordinates divided by 16 and rounded down: -1 and -16 lie in chunk
// -1, and -17 in chunk -2. Truncating would put -1 into chunk 0. In the last case INT_MIN is a
// multiple of 16 and INT_MAX is 15 above one, so both squares are opposite corners of one chunk,
// and plain division gives its coordinates.
TEST(RemoteMatchReads, RequestEachChunkOnce) {
    const ReadCase cases[] = {
        {{{0, 0}, {15, 15}, {7, 3}}, {"request 0,0"}},
        {{{0, 0}, {15, 15}, {16, 0}, {31, 15}}, {"request 0,0", "request 1,0"}},
        {{{-1, -1}, {-16, 0}, {-16, -16}, {-17, 0}},
         {"request -1,-1", "request -1,0", "request -2,0"}},
        {{{0, -1}, {-1, 0}, {0, 0}, {-1, -1}},
         {"request 0,-1", "request -1,0", "request 0,0", "request -1,-1"}},
        {{{INT_MIN, INT_MAX}, {INT_MIN + 15, INT_MAX - 15}},
         {"request " + xy(INT_MIN / 16, INT_MAX / 16)}},
    };
    for (const ReadCase& c : cases) {
        ConnectedMatch f;
        ASSERT_TRUE(f.start());
        LogCapture log;
        for (const auto& [x, y] : c.squares) f.match.get(x, y);
        // Reading them all again asks for nothing.
        for (const auto& [x, y] : c.squares) f.match.get(Coordinates(x, y));
        EXPECT_EQ(f.sent_since_join(), c.requests);
        for (const std::string& r : c.requests) {
            const std::string coords = r.substr(r.find(' ') + 1);
            // Rewrites the expected request as its log line: "request -1,0" becomes "Requesting
            // chunk at (-1, 0)" with a line end.
            const std::string line =
                "Requesting chunk at (" + coords.substr(0, coords.find(',')) + ", " +
                coords.substr(coords.find(',') + 1) + ")\n";
            EXPECT_EQ(log.count(line), 1u) << line;
        }
        // The loop finds each expected line once; the total then rules out log lines for other
        // chunks.
        EXPECT_EQ(log.count("Requesting chunk at ("), c.requests.size());
    }
}

TEST_F(RemoteMatchTest, ChunkArrivingUnrequestedIsStoredAndNeverRequested) {
    std::string data(256, '\0');
    // Chunk data runs row by row, so a square's index is 16 * y + x, here 33.
    data[16 * 2 + 1] = static_cast<char>(0x21);  // local (1, 2): opened, number 2
    peer.send_frame(chunk_bytes(3, 4, data));
    // The join caused the first update, so the second one means the chunk has arrived. Reading any
    // of its squares earlier would send a request and spoil the final check.
    ASSERT_TRUE(test::run_until(io, [&] { return board_updates == 2; }));

    // Square (49, 66) is local (1, 2) of chunk (3, 4).
    const Square& s = match.get(3 * 16 + 1, 4 * 16 + 2);
    EXPECT_EQ(to_byte(s), 0x21);
    EXPECT_EQ(to_byte(match.get(3 * 16, 4 * 16)), 0);
    EXPECT_EQ(sent_since_join(), std::vector<std::string>{});
}

TEST_F(RemoteMatchTest, NewContentReplacesOldWithoutNewRequest) {
    // This read, made before any data is there, causes the single request expected at the end.
    match.get(5, 5);
    peer.send_frame(chunk_bytes(0, 0, std::string(256, '\x01')));
    ASSERT_TRUE(test::run_until(io, [&] { return board_updates == 2; }));
    EXPECT_EQ(to_byte(match.get(5, 5)), 0x01);

    peer.send_frame(chunk_bytes(0, 0, std::string(256, '\x02')));
    // Three updates: one for the join and one for each of the two chunks.
    ASSERT_TRUE(test::run_until(io, [&] { return board_updates == 3; }));
    EXPECT_EQ(to_byte(match.get(5, 5)), 0x02);
    EXPECT_EQ(sent_since_join(), std::vector<std::string>{"request 0,0"});
}

// Chunk data of every length: the first min(length, 256) bytes are used,
// missing bytes read as zero and nothing is read past the end.
TEST_F(RemoteMatchTest, ChunkDataOfAnyLength) {
    const std::size_t lengths[] = {0, 1, 10, 255, 256, 300};
    int chunk_x = 0;
    for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        std::string data(length, '\0');
        // The bytes cycle through 0x10, 0x11 and 0x12. None is zero or 0x42, so a copied byte
        // can't be confused with zero fill or with the earlier content.
        for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>(0x10 | (i % 3));
        // Squares first turned into something else, to see them replaced.
        match.chunk_update_handler(chunk_bytes(chunk_x, 0, std::string(256, '\x42')).chunkbytes());
        // Calling the handler directly needs no run of the io_service. The temporary message lives
        // until the end of the full expression, so the reference from chunkbytes() holds for the
        // call.
        match.chunk_update_handler(chunk_bytes(chunk_x, 0, data).chunkbytes());
        for (int i = 0; i < 256; ++i) {
            const int expected = i < static_cast<int>(length) ? (0x10 | (i % 3)) : 0;
            // Each length has its own chunk along x. Length 10 uses chunk 2: i = 9 reads square
            // (41, 0) and expects 0x10, while i = 10 reads (42, 0) and expects zero. For length
            // 300 the loop ends at 255, so the surplus bytes must simply do no harm.
            ASSERT_EQ(to_byte(match.get(chunk_x * 16 + i % 16, i / 16)), expected) << i;
        }
        ++chunk_x;
    }
    EXPECT_EQ(sent_since_join(), std::vector<std::string>{});
}

// The clear message goes out once, with the coordinates of the first opened square and directly
// before its open. Flags and cursor moves don't trigger it, and opening (5, 7) a second time is
// sent again as a plain open. None of the handlers causes a board update by itself.
TEST_F(RemoteMatchTest, FirstOpenIsPrecededByClearAt) {
    match.flag_square_handler(1, 1);
    match.cursor_move_handler(2, -2);
    match.open_square_handler(5, 7);
    match.open_square_handler(6, 8);
    match.open_square_handler(5, 7);
    EXPECT_EQ(sent_since_join(),
              (std::vector<std::string>{"flag 1,1", "cursor 2,-2", "clear 5,7", "open 5,7",
                                        "open 6,8", "open 5,7"}));
    EXPECT_EQ(board_updates, 1);
}

TEST_F(RemoteMatchTest, WelcomeFromServerAnnouncesPlayers) {
    LogCapture log;
    std::vector<int> announced;
    match.ev_new_player.connect([&](message::Player& p) { announced.push_back(p.id()); });
    MessageWrapper m;
    m.set_type(MessageWrapper::WELCOME);
    m.mutable_welcome()->set_nplayers(2);
    m.mutable_welcome()->add_players()->set_id(7);
    m.mutable_welcome()->add_players()->set_id(9);
    peer.send_frame(m);
    ASSERT_TRUE(test::run_until(io, [&] { return announced.size() == 2; }));
    EXPECT_EQ(announced, (std::vector<int>{7, 9}));
    const std::string text = log.text();
    const auto first = text.find("Adding player with ID 7\n");
    ASSERT_NE(first, std::string::npos);
    // The search starts at the first match, so this checks the order of the two lines as well.
    EXPECT_NE(text.find("Adding player with ID 9\n", first), std::string::npos);
    EXPECT_EQ(board_updates, 1);
}

// The count and the entries are set independently. The announced ids are the first min(nplayers,
// number of ids), with a negative count taken as zero: a count of 5 with two ids announces two.
struct WelcomeCase {
    int nplayers;
    std::vector<int> ids;
    std::vector<int> announced;
};

TEST(RemoteMatchWelcome, AnnouncesOnlyEntriesPresentUpToTheCount) {
    const WelcomeCase cases[] = {
        {2, {7, 9}, {7, 9}},
        {0, {7, 9}, {}},
        {1, {7, 9}, {7}},
        {5, {7, 9}, {7, 9}},
        {3, {}, {}},
        {-1, {7}, {}},
    };
    for (const WelcomeCase& c : cases) {
        boost::asio::io_service io;
        Client client(io);
        RemoteMatch match(client);
        LogCapture log;
        std::vector<int> announced;
        match.ev_new_player.connect([&](message::Player& p) {
            announced.push_back(p.id());
            p.set_id(-5);  // the slot's copy; must not leak into the next one
        });
        message::Welcome welcome;
        welcome.set_nplayers(c.nplayers);
        for (int id : c.ids) welcome.add_players()->set_id(id);
        // Firing the signal by hand reaches the match's own slot without a connection.
        client.ev_welcome(welcome);
        EXPECT_EQ(announced, c.announced) << c.nplayers;
        EXPECT_EQ(log.count("Adding player with ID "), c.announced.size());
        EXPECT_EQ(welcome.players_size(), static_cast<int>(c.ids.size()));
    }
}

// The client outlives the match here. A slot left connected would run on a destroyed object at the
// next signal, so the counts must fall to zero before both signals are fired.
TEST(RemoteMatchLifetime, DestroyedMatchLeavesNoSlotsBehind) {
    boost::asio::io_service io;
    Client client(io);
    {
        RemoteMatch match(client);
        EXPECT_EQ(client.ev_connected.num_slots(), 1u);
        EXPECT_EQ(client.ev_welcome.num_slots(), 1u);
    }
    EXPECT_EQ(client.ev_connected.num_slots(), 0u);
    EXPECT_EQ(client.ev_welcome.num_slots(), 0u);
    client.ev_connected();  // reaches nothing
    client.ev_welcome(message::Welcome());
}

// Runs in a fresh temporary directory and returns to the old one.
class TempWorkingDir {
public:
    TempWorkingDir() {
        // mkdtemp writes the generated name over the X characters, so the template must be a
        // writable array.
        char tmpl[] = "/tmp/gridlark-net-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        char old[4096];
        // The old directory has to be read before chdir, as getcwd would report the new one
        // afterwards.
        if (!::getcwd(old, sizeof old)) throw std::runtime_error("getcwd");
        old_ = old;
        if (::chdir(dir_.c_str()) != 0) throw std::runtime_error("chdir");
    }
    // rmdir removes only an empty directory, so the picture is deleted first. If the way back
    // fails, the directory is left in place.
    ~TempWorkingDir() {
        ::unlink((dir_ + "/board.png").c_str());
        if (::chdir(old_.c_str()) == 0) ::rmdir(dir_.c_str());
    }

private:
    std::string dir_, old_;
};

TEST(RemoteMatchPicture, SaveWritesBoardPngEachTime) {
    // save_image_handler takes no path and writes to the relative name board.png, so the working
    // directory decides where the picture lands.
    TempWorkingDir dir;
    boost::asio::io_service io;
    Client client(io);
    RemoteMatch match(client);

    match.chunk_update_handler(chunk_bytes(0, 0, std::string(256, '\0')).chunkbytes());
    match.save_image_handler();
    {
        png::image<png::rgb_pixel> first("board.png");
        EXPECT_EQ(first.get_width(), 16u);
        EXPECT_EQ(first.get_height(), 16u);
    }
    // Chunk (1, 0) lies to the right of the first: the width doubles to 32, the height stays 16,
    // and its first square is pixel (16, 0).
    match.chunk_update_handler(chunk_bytes(1, 0, std::string(256, '\x01')).chunkbytes());
    match.save_image_handler();
    png::image<png::rgb_pixel> second("board.png");
    EXPECT_EQ(second.get_width(), 32u);
    EXPECT_EQ(second.get_height(), 16u);
    // Opened and closed squares look different, so the new chunk was drawn.
    const png::rgb_pixel closed = second.get_pixel(0, 0), opened = second.get_pixel(16, 0);
    EXPECT_FALSE(closed.red == opened.red && closed.green == opened.green &&
                 closed.blue == opened.blue);
}

}  // namespace
}  // namespace gk

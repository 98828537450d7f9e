/*
 * Drives a real Client over loopback TCP in both directions: bytes from a peer must come out as
 * the matching signals in order, and sent messages must reach the peer as whole frames. A recorder
 * turns signals into text lines, so a test can compare a whole history at once. The client makes
 * progress only while the test runs the io_service through run_until or run_for, so results are
 * checked after such a wait. The last group covers failures that end the process; it runs in child
 * processes and is judged by exit status and logged error lines.
 */
#include <gk/Client.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gk/wire/Framing.h>

#include <gk/testing/NetTestSupport.h>

namespace gk {

// Hands a fixed endpoint list to the connect logic, as a resolver would.
struct ClientTestAccess {
    // Enters the client at the point where name resolution has succeeded, so a test decides the
    // endpoints and their order. The strings "test" and "0" merely label the results; connecting
    // uses the endpoints.
    static void connect_to(Client& client, const std::vector<boost::asio::ip::tcp::endpoint>& eps) {
        using results = boost::asio::ip::tcp::resolver::results_type;
        client.handle_resolve(boost::system::error_code(),
                              results::create(eps.begin(), eps.end(), "test", "0"));
    }
};

namespace {

using message::MessageWrapper;
using namespace std::chrono_literals;
using test::LogCapture;
using test::LoopbackPeer;

// Records every signal of a Client as one line of text, in order.
struct SignalLog {
    std::vector<std::string> events;

    // The slots keep a pointer to this log, so it must stay alive and in place while the client's
    // loop runs. Attaching twice would record each signal twice.
    void attach(Client& client) {
        client.ev_connected.connect([this] { events.push_back("connected"); });
        client.ev_cursor_move.connect([this](const message::CursorMove& m) {
            events.push_back("cursor_move " + xy(m.x(), m.y()) + " " + std::to_string(m.id()));
        });
        client.ev_player_join.connect([this](const message::Player& p) {
            events.push_back("player_join " + xy(p.x(), p.y()) + " " + std::to_string(p.id()));
        });
        client.ev_player_quit.connect([this](const message::Player& p) {
            events.push_back("player_quit " + xy(p.x(), p.y()) + " " + std::to_string(p.id()));
        });
        // Records the nplayers field and the length of the player list separately, since a message
        // can carry values that disagree.
        client.ev_welcome.connect([this](const message::Welcome& w) {
            events.push_back("welcome " + std::to_string(w.nplayers()) + " " +
                             std::to_string(w.players_size()));
        });
        client.ev_update_chunk.connect([this](const message::ChunkBytes& c) {
            events.push_back("chunk " + xy(c.x(), c.y()) + " " + std::to_string(c.data().size()));
        });
    }
    static std::string xy(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }
};

MessageWrapper cursor_move(int x, int y, int id) {
    MessageWrapper m;
    m.set_type(MessageWrapper::CURSOR_MOVE);
    m.mutable_cursormove()->set_x(x);
    m.mutable_cursormove()->set_y(y);
    m.mutable_cursormove()->set_id(id);
    return m;
}

// One client connected to one loopback peer, with every signal recorded.
class ClientTest : public ::testing::Test {
protected:
    // The recorder is attached before connecting, so "connected" cannot be missed and stands first
    // in events. A failed ASSERT leaves just this function; the calling test goes on.
    void connect_client() {
        signals.attach(client);
        client.connect("127.0.0.1", peer.port_text());
        ASSERT_TRUE(test::run_until(io, [&] { return !signals.events.empty(); }));
        // Accepting can come after the client's signal, because the system completes a TCP
        // connection while it still waits in the listener's queue.
        ASSERT_TRUE(peer.accept());
    }
    // Counts "connected" too, so waiting for one message after connecting takes n = 2. It returns
    // at n or more; surplus events show up only in a later comparison.
    bool wait_events(std::size_t n) {
        return test::run_until(io, [&] { return signals.events.size() >= n; });
    }

    // Members are built in this order and destroyed in reverse, so the loop exists before the
    // client that uses it and outlives it.
    boost::asio::io_service io;
    LoopbackPeer peer;
    Client client{io};
    SignalLog signals;
};

TEST_F(ClientTest, ConnectedIsRaisedBeforeAnythingIsRead) {
    LogCapture log;
    // The slot of ev_connected may already send.
    client.ev_connected.connect([&] { client.send_message(cursor_move(1, 2, 0)); });
    signals.attach(client);
    client.connect("127.0.0.1", peer.port_text());
    ASSERT_TRUE(wait_events(1));
    ASSERT_TRUE(peer.accept());
    MessageWrapper welcome;
    welcome.set_type(MessageWrapper::WELCOME);
    welcome.mutable_welcome()->set_nplayers(0);
    peer.send_frame(welcome);

    ASSERT_TRUE(wait_events(2));
    // The client's own write also needs the loop to run, and it may finish later than the arrival
    // of the welcome.
    ASSERT_TRUE(test::run_until(io, [&] { return peer.frame_count() == 1; }));
    EXPECT_EQ(signals.events, (std::vector<std::string>{"connected", "welcome 0 0"}));
    EXPECT_EQ(peer.frames()[0].cursormove().x(), 1);
    // The log must hold the message in its DebugString form exactly once for each direction.
    EXPECT_EQ(log.count("Sending message: " + cursor_move(1, 2, 0).DebugString()), 1u);
    EXPECT_EQ(log.count("Message received: " + welcome.DebugString()), 1u);
}

TEST_F(ClientTest, ResolvesHostNames) {
    signals.attach(client);
    client.connect("localhost", peer.port_text());
    ASSERT_TRUE(wait_events(1));
    EXPECT_TRUE(peer.accept());
    EXPECT_EQ(signals.events, std::vector<std::string>{"connected"});
}

// Frame bodies and the signal each must raise ("" for none).
struct DispatchCase {
    std::string name;
    std::string body;
    std::string expected;
};

// Most bodies are serialized from real messages; the last ones are raw bytes, for input that the
// setters would not produce.
std::vector<DispatchCase> dispatch_cases() {
    std::vector<DispatchCase> cases;
    auto add = [&](const std::string& name, const MessageWrapper& m, const std::string& expected) {
        cases.push_back({name, m.SerializeAsString(), expected});
    };
    add("cursor move", cursor_move(3, -4, 7), "cursor_move 3 -4 7");
    {
        MessageWrapper m;
        m.set_type(MessageWrapper::PLAYER_JOIN);
        m.mutable_playerjoin()->set_x(-100);
        m.mutable_playerjoin()->set_y(5);
        m.mutable_playerjoin()->set_id(2);
        add("player join", m, "player_join -100 5 2");
    }
    {
        MessageWrapper m;
        m.set_type(MessageWrapper::PLAYER_QUIT);
        // Position is left unset, and unset protobuf numbers read as 0, hence "0 0 9".
        m.mutable_playerquit()->set_id(9);
        add("player quit", m, "player_quit 0 0 9");
    }
    {
        MessageWrapper m;
        m.set_type(MessageWrapper::WELCOME);
        m.mutable_welcome()->set_nplayers(1);
        m.mutable_welcome()->add_players()->set_id(4);
        add("welcome", m, "welcome 1 1");
    }
    {
        MessageWrapper m;
        m.set_type(MessageWrapper::CHUNK_BYTES);
        m.mutable_chunkbytes()->set_x(2);
        m.mutable_chunkbytes()->set_y(-3);
        m.mutable_chunkbytes()->set_data(std::string(256, '\x21'));
        add("chunk bytes", m, "chunk 2 -3 256");
    }
    {
        // The sub-message paired with the type is passed, not another one.
        MessageWrapper m;
        // The join record is absent, so its getter gives a default one with zeros; seeing the 5 in
        // the signal would mean that the quit record was passed.
        m.set_type(MessageWrapper::PLAYER_JOIN);
        m.mutable_playerquit()->set_id(5);
        add("join without its record", m, "player_join 0 0 0");
    }
    // All four records are filled in at once, so no signal may come from the mere presence of
    // data. Such a frame still has to be read, logged and passed over.
    for (auto type : {MessageWrapper::SQUARE_FLAG, MessageWrapper::SQUARE_OPEN,
                      MessageWrapper::CHUNK_REQUEST, MessageWrapper::CLEAR_AT}) {
        MessageWrapper m;
        m.set_type(type);
        m.mutable_squareopen()->set_x(1);
        m.mutable_squareflag()->set_x(1);
        m.mutable_chunkrequest()->set_x(1);
        m.mutable_clearat()->set_x(1);
        add(MessageWrapper::Type_Name(type), m, "");
    }
    // Without a known type the field's default, CURSOR_MOVE, applies.
    cases.push_back({"empty body", "", "cursor_move 0 0 0"});
    cases.push_back({"type 42", std::string("\x08\x2a", 2), "cursor_move 0 0 0"});
    // The explicit length is needed because a plain C string would end at the zero byte.
    cases.push_back({"type 0 with a join", std::string("\x08\x00\x32\x02\x18\x05", 6),
                     "cursor_move 0 0 0"});
    return cases;
}

TEST_F(ClientTest, EachKindRaisesItsSignal) {
    LogCapture log;
    connect_client();
    const std::vector<DispatchCase> cases = dispatch_cases();
    std::vector<std::string> expected{"connected"};
    std::string stream;
    for (const DispatchCase& c : cases) {
        stream += test::frame_of_body(c.body);
        // Silent cases add nothing here, yet their frames stay in the stream, so a client that
        // lost its place after one would miss the signals that follow.
        if (!c.expected.empty()) expected.push_back(c.expected);
    }
    // All frames back to back, cut into 3-byte writes: frame boundaries
    // never line up with segment boundaries.
    peer.send(stream, 3);
    ASSERT_TRUE(wait_events(expected.size()));
    // Runs the loop a little longer, so that a surplus signal would be recorded before the
    // comparison.
    test::run_for(io, 50ms);
    EXPECT_EQ(signals.events, expected);
    // Frames that raise no signal are logged as well, so the count covers all cases.
    EXPECT_EQ(log.count("Message received: "), cases.size());
    for (const DispatchCase& c : cases) {
        MessageWrapper m;
        m.ParseFromString(c.body);
        // The sink ends a record with a line break unless it already has one.
        const std::string text = m.DebugString();
        // An empty message has an empty DebugString. The bare prefix would then match every
        // record, so the line break is added to pick out the empty one.
        EXPECT_EQ(log.count("Message received: " + (text.empty() ? "\n" : text)), 1u) << c.name;
    }
}

TEST_F(ClientTest, LargeFrameInOddPieces) {
    connect_client();
    MessageWrapper welcome;
    welcome.set_type(MessageWrapper::WELCOME);
    // Far larger than what the client reads ahead in one go.
    for (int i = 0; i < 40000; ++i) welcome.mutable_welcome()->add_players()->set_id(i);
    welcome.mutable_welcome()->set_nplayers(40000);
    // Guards the premise of the test: with a small body it would no longer show that a frame is
    // put together from many reads.
    ASSERT_GT(welcome.ByteSizeLong(), 200000u);
    // The small frame directly in front makes the large one begin in the middle of received data.
    peer.send(test::frame_of(cursor_move(2, 2, 2)) + test::frame_of(welcome), 1021);
    // One byte per write, so even the length header may arrive in pieces.
    peer.send_frame(cursor_move(1, 1, 1), 1);
    ASSERT_TRUE(wait_events(4));
    EXPECT_EQ(signals.events,
              (std::vector<std::string>{"connected", "cursor_move 2 2 2", "welcome 40000 40000",
                                        "cursor_move 1 1 1"}));
}

TEST_F(ClientTest, ManyFramesArriveIntactAndInOrder) {
    std::vector<std::string> received;
    // Keeps the payload itself, which the shared recorder reduces to its size, so damaged content
    // is noticed too.
    client.ev_update_chunk.connect([&](const message::ChunkBytes& c) {
        received.push_back(std::to_string(c.x()) + ":" + c.data());
    });
    connect_client();
    std::vector<std::string> expected;
    std::string stream;
    // The size i * 37 % 301 passes through all values from 0 to 300, since 37 and 301 share no
    // factor: i = 10 gives 69 bytes of 'k'. Number and letter change from frame to frame, so a
    // lost, swapped or torn frame shows.
    for (int i = 0; i < 3000; ++i) {
        // Sizes vary so frame ends fall everywhere in the client's buffer.
        const std::string data(static_cast<std::size_t>(i * 37 % 301), static_cast<char>('a' + i % 26));
        MessageWrapper m;
        m.set_type(MessageWrapper::CHUNK_BYTES);
        m.mutable_chunkbytes()->set_x(i);
        m.mutable_chunkbytes()->set_data(data);
        stream += test::frame_of(m);
        expected.push_back(std::to_string(i) + ":" + data);
    }
    peer.send(stream, 4093);
    ASSERT_TRUE(test::run_until(io, [&] { return received.size() >= expected.size(); }));
    EXPECT_TRUE(received == expected);
}

TEST_F(ClientTest, OtherHandlersRunBetweenBatchesOfFrames) {
    connect_client();
    std::size_t events_when_posted_ran = 0;
    // Connected after the recorder, and it posts once, for the frame with x 0. The posted handler
    // notes how many events had been recorded when the loop got round to it; if it never ran, the
    // value stays 0 and the lower bound fails.
    client.ev_cursor_move.connect([&](const message::CursorMove& m) {
        if (m.x() == 0)
            boost::asio::post(io, [&] { events_when_posted_ran = signals.events.size(); });
    });
    std::string stream;
    for (int i = 0; i < 1000; ++i) stream += test::frame_of(cursor_move(i, 0, 0));
    // A single write makes it likely that many frames are waiting when the client reads.
    peer.send(stream, stream.size());
    ASSERT_TRUE(wait_events(1001));
    // Posted while the first frame was handled; it must not wait for all
    // 1000 frames that were already received.
    EXPECT_GT(events_when_posted_ran, 1u);
    // 1001 is "connected" plus all 1000 moves, which would mean that the client handled everything
    // before the loop could run other work.
    EXPECT_LT(events_when_posted_ran, 1001u);
}

TEST_F(ClientTest, ThreeSendsInOneHandlerArriveWholeAndInOrder) {
    std::vector<MessageWrapper> sent;
    sent.push_back(cursor_move(1, 2, 0));
    MessageWrapper open;
    open.set_type(MessageWrapper::SQUARE_OPEN);
    open.mutable_squareopen()->set_x(-5);
    // 70000 does not fit in 16 bits and -5 is negative, so a narrowed or unsigned coordinate would
    // change the bytes.
    open.mutable_squareopen()->set_y(70000);
    sent.push_back(open);
    MessageWrapper request;
    request.set_type(MessageWrapper::CHUNK_REQUEST);
    request.mutable_chunkrequest()->set_x(-1);
    request.mutable_chunkrequest()->set_y(2);
    sent.push_back(request);

    // All three sends happen inside one handler, before the loop can report the first write as
    // finished, so the client has to hold the later messages until their turn. The slot is
    // connected before connect_client, or it would miss the signal.
    client.ev_connected.connect([&] {
        for (const MessageWrapper& m : sent) client.send_message(m);
    });
    connect_client();
    const std::string expected =
        test::frame_of(sent[0]) + test::frame_of(sent[1]) + test::frame_of(sent[2]);
    // Compares raw bytes rather than parsed frames, so stray bytes between frames are caught as
    // well.
    ASSERT_TRUE(test::run_until(io, [&] { return peer.received().size() >= expected.size(); }));
    EXPECT_EQ(peer.received(), expected);
}

TEST_F(ClientTest, LargeFramesDoNotInterleave) {
    // Each frame is larger than the socket buffers, so each write takes
    // several system calls.
    std::vector<MessageWrapper> sent;
    // A fill of 3 << 20 is 3145728 bytes, below the 0x400000 limit on a frame body. A different
    // letter per message makes any mixing of the writes visible.
    for (char fill : {'a', 'b', 'c'}) {
        MessageWrapper m;
        m.set_type(MessageWrapper::CHUNK_BYTES);
        m.mutable_chunkbytes()->set_data(std::string(3u << 20, fill));
        sent.push_back(m);
    }
    client.ev_connected.connect([&] {
        for (const MessageWrapper& m : sent) client.send_message(m);
    });
    connect_client();
    const std::string expected =
        test::frame_of(sent[0]) + test::frame_of(sent[1]) + test::frame_of(sent[2]);
    // Over 9 million bytes have to pass through the loop, so the wait gets an explicit limit of 10
    // seconds.
    ASSERT_TRUE(test::run_until(
        io, [&] { return peer.received().size() >= expected.size(); }, 10000ms));
    // EXPECT_EQ would print both huge strings on a mismatch.
    EXPECT_TRUE(peer.received() == expected);
}

TEST_F(ClientTest, SendBeforeConnectIsDropped) {
    // There is no connection yet; the message must neither fail nor be kept for sending later.
    client.send_message(cursor_move(9, 9, 0));
    client.ev_connected.connect([&] { client.send_message(cursor_move(1, 1, 0)); });
    connect_client();
    ASSERT_TRUE(test::run_until(io, [&] { return peer.frame_count() >= 1; }));
    // Gives a wrongly kept message time to arrive, since the wait above ends at the first frame.
    test::run_for(io, 50ms);
    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 1u);
    // x is 1 for the message sent after connecting and 9 for the early one, which tells them
    // apart.
    EXPECT_EQ(frames[0].cursormove().x(), 1);
}

// Endpoint lists where only the last one listens.
struct FallbackCase {
    std::string name;
    std::vector<bool> refusing_ipv6;  // one refusing endpoint each, in order
    bool listener_ipv6;
};

TEST(ClientConnect, TriesEndpointsInOrderUntilOneAccepts) {
    const FallbackCase cases[] = {
        {"v4 refuses, v4 accepts", {false}, false},
        {"v6 refuses, v4 accepts", {true}, false},
        {"v4 refuses, v6 accepts", {false}, true},
        {"three refuse, then accept", {false, true, false}, false},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_service io;
        // Holding these sockets for the whole case keeps their ports taken, so no other program
        // can start listening there.
        std::vector<std::unique_ptr<test::BoundSocket>> refusing;
        std::vector<boost::asio::ip::tcp::endpoint> endpoints;
        for (bool v6 : c.refusing_ipv6) {
            refusing.push_back(std::make_unique<test::BoundSocket>(v6));
            endpoints.emplace_back(boost::asio::ip::make_address(v6 ? "::1" : "127.0.0.1"),
                                   refusing.back()->port());
        }
        LoopbackPeer peer(c.listener_ipv6);
        // The listener goes last, so the client reaches it only after each refusing endpoint has
        // failed.
        endpoints.emplace_back(boost::asio::ip::make_address(c.listener_ipv6 ? "::1" : "127.0.0.1"),
                               peer.port());
        Client client(io);
        int connected = 0;
        client.ev_connected.connect([&] { ++connected; });
        ClientTestAccess::connect_to(client, endpoints);
        ASSERT_TRUE(test::run_until(io, [&] { return connected > 0; }));
        // Leaves time for a second signal, which would show that the client went on trying after
        // its success.
        test::run_for(io, 30ms);
        EXPECT_EQ(connected, 1);
        // Needs no waiting: the client has reported a connection, so it must already be queued at
        // this listener.
        EXPECT_TRUE(peer.accept(0ms));
    }
}

// Connection failures end the process with status 1; these run in a child.
class ClientExit : public ::testing::Test {
protected:
    // In this style gtest starts the test program anew for the child instead of going on in a bare
    // fork, so threads in the parent do no harm. Code ahead of EXPECT_EXIT therefore runs again in
    // the child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs the loop for at most 5 s; a child that gets past it exits with 2.
void run_then_fail(boost::asio::io_service& io) {
    test::run_for(io, 5000ms);
    // Status 2 tells a client that never gave up from one that ended the process itself with 1.
    std::exit(2);
}

// EXPECT_EXIT applies this to what the child wrote to stderr, which is why each child hands
// std::cerr to its LogCapture.
MATCHER_P(HasErrorLines, n, "") {
    return LogCapture::count_in(arg, "Error: ") == static_cast<std::size_t>(n);
}

TEST_F(ClientExit, ResolveFailureLogsOneError) {
    // The address is valid and only the service name is unknown, so the failure comes from
    // resolving and not from connecting.
    EXPECT_EXIT(
        {
            LogCapture log(&std::cerr);
            boost::asio::io_service io;
            Client client(io);
            client.connect("127.0.0.1", "no-such-service-gridlark");
            run_then_fail(io);
        },
        ::testing::ExitedWithCode(1), HasErrorLines(1));
}

TEST_F(ClientExit, AllEndpointsRefusedLogsOneError) {
    // The bound socket keeps its port without accepting, so the single endpoint is refused. The
    // reason for the refusal must appear in the one error line.
    EXPECT_EXIT(
        {
            LogCapture log(&std::cerr);
            test::BoundSocket closed;
            boost::asio::io_service io;
            Client client(io);
            client.connect("127.0.0.1", closed.port_text());
            run_then_fail(io);
        },
        ::testing::ExitedWithCode(1),
        ::testing::AllOf(HasErrorLines(1), ::testing::HasSubstr("Error: Connection refused")));
}

// What the peer sends before it closes; the client must exit silently.
struct BrokenStreamCase {
    std::string name;
    std::string bytes;
    // False for rows where the client must give up on the announced length alone, while the
    // connection is still open.
    bool close;
};

TEST_F(ClientExit, BrokenStreamsExitSilently) {
    // A valid frame ahead of the break shows that the client still exits after it has been reading
    // normally.
    const std::string one_frame = test::frame_of(cursor_move(1, 2, 3));
    const BrokenStreamCase cases[] = {
        {"closed between frames", one_frame, true},
        {"closed inside a header", one_frame + std::string("\0\0", 2), true},
        {"closed inside a body", one_frame + test::frame_of_body("\x08\x01\x12").substr(0, 6), true},
        {"closed inside a large body", std::string("\x00\x01\x86\xa0", 4) + std::string(70000, 'x'), true},
        {"body one over the bound", std::string("\x00\x40\x00\x01", 4), false},
        {"largest length", std::string("\xff\xff\xff\xff", 4), false},
    };
    // The row "body one over the bound" spells out this limit plus one as header bytes, 00 40 00
    // 01, so a new limit needs a new row.
    ASSERT_EQ(MAX_FRAME_BODY, 0x400000u);
    for (const BrokenStreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Status 3 marks a failed setup, so it cannot pass for the client's own exit with 1. Both
        // ends confirm the connection before any bytes go out. A client that kept waiting for the
        // rest of an oversized body would end with 2 and fail the row.
        EXPECT_EXIT(
            {
                LogCapture log(&std::cerr);
                LoopbackPeer peer;
                boost::asio::io_service io;
                Client client(io);
                bool connected = false;
                client.ev_connected.connect([&] { connected = true; });
                client.connect("127.0.0.1", peer.port_text());
                if (!test::run_until(io, [&] { return connected; }) || !peer.accept()) std::exit(3);
                peer.send(c.bytes, 5);
                if (c.close) peer.close_connection();
                run_then_fail(io);
            },
            ::testing::ExitedWithCode(1), HasErrorLines(0));
    }
}

}  // namespace
}  // namespace gk

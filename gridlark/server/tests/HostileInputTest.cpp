/*
 * Sends a running server malformed, forbidden, far-off and excessive input, and checks that the
 * sender alone pays for it. Three of the four tests keep a Bystander connected: it joins first,
 * has to see the offender's join, and after the offence has to see its quit and still get an
 * unchanged chunk (0, 0). The flood test has one player and counts its answers instead. Cases
 * within a test share one server, so damage left by one case can show in the next.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include <gk/testing/ServerTestSupport.h>

namespace gk::server::test {
namespace {

// Only the type is set, so a case built from this tests the type itself and not the fields that go
// with it.
std::string body_of_type(MessageWrapper::Type type) {
    MessageWrapper m;
    m.set_type(type);
    return m.SerializeAsString();
}

// A joined bystander holding chunk (0, 0), to show that the others go on.
struct Bystander {
    // Throws instead of using ASSERT_TRUE, which returns from the enclosing function and so cannot
    // be used in a constructor.
    explicit Bystander(RunningServer& server) : player(server.port()) {
        player.join();
        if (!player.fetch_chunk(0, 0)) throw std::runtime_error("bystander got no chunk");
        chunk = player.chunks.at({0, 0});
    }
    // Told of `other`: so it will be told of its quit too.
    void meets(const TestPlayer& other) {
        ASSERT_TRUE(player.receive_until(join_of(other.id()))) << "no join of " << other.id();
    }
    // Still served, and chunk (0, 0) as it was.
    void still_works(const char* what) {
        // The request brings a fresh copy, so the comparison is with the server's present state.
        // The copy stays equal even after the accepted clear_at(0, 0) below, as clearing mines
        // under closed squares changes nothing visible.
        auto got = player.fetch_chunk(0, 0);
        ASSERT_TRUE(got) << what;
        EXPECT_EQ(player.chunks.at({0, 0}), chunk) << what;
    }
    TestPlayer player;
    std::string chunk;
};

TEST(HostileInput, EachKindClosesOnlyItsOwnConnection) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The first two cases are bare four-byte lengths, high byte first: 00 00 04 01 is 1025, one
    // over 1024. Their explicit size 4 is needed because a literal starting with a zero byte would
    // otherwise give an empty string. In the third, field 1 announces 5 bytes and only 2 follow;
    // the literal is split so that "ab" is not read as more hex digits of \x05.
    const Case cases[] = {
        {"announced body one over the bound", std::string("\x00\x00\x04\x01", 4)},
        {"announced body of 4 GiB", std::string("\xff\xff\xff\xff", 4)},
        {"body that does not parse", frame_of_body(std::string("\x0a\x05" "ab", 4))},
        {"empty body without a type", frame_of_body("")},
        {"unknown type 42", frame_of_body(std::string("\x08\x2a", 2))},
        {"WELCOME from a client", frame_of_body(body_of_type(MessageWrapper::WELCOME))},
        {"CHUNK_BYTES from a client", frame_of_body(body_of_type(MessageWrapper::CHUNK_BYTES))},
        {"PLAYER_QUIT from a client", frame_of_body(body_of_type(MessageWrapper::PLAYER_QUIT))},
    };
    // Declared before the server, so it is destroyed after it and captures its log to the end.
    LogCapture log;
    RunningServer server(test_options(), 0.3);
    Bystander bystander(server);
    for (const auto& c : cases) {
        TestPlayer hostile(server.port());
        hostile.join();
        bystander.meets(hostile);
        ASSERT_TRUE(hostile.send_raw(c.bytes)) << c.what;
        EXPECT_TRUE(hostile.closed_by_server()) << c.what;
        EXPECT_TRUE(bystander.player.receive_until(quit_of(hostile.id()))) << c.what;
        bystander.still_works(c.what);
        EXPECT_NE(log.text().find("warning|Closing connection of player " + std::to_string(hostile.id())),
                  std::string::npos)
            << c.what;
    }
}

TEST(HostileInput, FarAndOutOfOrderRequestsAreDroppedThenTheConnectionClosed) {
    struct Case {
        const char* what;
        std::vector<MessageWrapper> setup;
        MessageWrapper bad;
        bool join_first;
        // What keeps being dropped after the first.
        MessageWrapper again;
    };
    // A second CLEAR_AT is out of order only once setup has used up the first. The last case
    // repeats with chunk (40, 0), because after the join its original request for (0, 0) would be
    // valid.
    const Case cases[] = {
        {"chunk 33 chunks away", {}, chunk_request(33, 0), true, chunk_request(33, 0)},
        {"chunk far on the diagonal", {}, chunk_request(-40, 40), true, chunk_request(-40, 40)},
        {"open 33 squares away", {}, open_at(33, 0), true, open_at(33, 0)},
        {"flag far away", {}, flag_at(0, -1000), true, flag_at(0, -1000)},
        {"clear far away", {}, clear_at(500, 500), true, clear_at(500, 500)},
        {"second CLEAR_AT", {clear_at(0, 0)}, clear_at(1, 1), true, clear_at(1, 1)},
        {"second PLAYER_JOIN", {}, join_at(0, 0), true, join_at(0, 0)},
        {"request before PLAYER_JOIN", {}, chunk_request(0, 0), false, chunk_request(40, 0)},
    };
    ServerOptions options = test_options();
    // The bad request is the first drop and has to be survived; the two repeats make three, by
    // which time the connection has to be closed.
    options.limits.max_dropped_requests = 2;
    LogCapture log;
    RunningServer server(options, 0.3);
    Bystander bystander(server);
    for (const auto& c : cases) {
        TestPlayer hostile(server.port());
        if (!c.join_first) {
            hostile.send(c.bad);
            hostile.join();
        } else {
            hostile.join();
            for (const auto& m : c.setup) hostile.send(m);
            hostile.send(c.bad);
        }
        bystander.meets(hostile);
        // Nothing comes back for the dropped request: the fence is first.
        auto got = hostile.fetch_chunk(0, 0);
        ASSERT_TRUE(got) << c.what;
        // A reply to the dropped request, such as a second WELCOME, would arrive before the
        // fence's answer and make this 2.
        EXPECT_EQ(got->size(), 1u) << c.what;
        EXPECT_NE(log.text().find("Dropped request of player " + std::to_string(hostile.id())), std::string::npos)
            << c.what;
        // Going on with it is abuse.
        hostile.send(c.again);
        hostile.send(c.again);
        EXPECT_TRUE(hostile.closed_by_server()) << c.what;
        EXPECT_TRUE(bystander.player.receive_until(quit_of(hostile.id()))) << c.what;
        bystander.still_works(c.what);
    }
    // Nothing far away changed.
    for (const auto& [cx, cy] : std::vector<std::pair<int, int>>{{33, 0}, {2, 0}, {31, 31}, {-3, 62}, {31, 0}}) {
        const std::string raw = server.raw_chunk(cx, cy);
        // The low three bits are zero for a square neither opened nor flagged. Square (33, 0), for
        // one, lies in chunk (2, 0), as 33 / 16 is 2.
        EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](char b) { return (b & 0x07) == 0; })) << cx << ", " << cy;
    }
}

TEST(HostileInput, ChunkRequestFloodIsCutToTheBudget) {
    ServerOptions options = test_options();
    options.limits.chunk_request_burst = 5;
    // Practically no refill during the test, so the burst of 5 is the whole budget.
    options.limits.chunk_request_rate = 0.001;
    RunningServer server(options);
    TestPlayer flooder(server.port());
    flooder.join();
    for (int i = 0; i < 8; ++i) flooder.send(chunk_request(0, i));
    // A flag in chunk (0, 0) updates it: everything answered before is in
    // front of that update.
    flooder.send(flag_at(1, 1));
    // Byte 17 is 16 * 1 + 1, square (1, 1), and 0x02 means flagged. The first answer for chunk (0,
    // 0) was made before the flag, so it does not end the wait.
    auto got = flooder.receive_until([](const MessageWrapper& m) {
        return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().x() == 0 && m.chunkbytes().y() == 0 &&
               static_cast<unsigned char>(m.chunkbytes().data()[17]) == 0x02;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 6u) << "five answers and the update";
    EXPECT_EQ(flooder.chunks.count({0, 5}), 0u);
}

TEST(HostileInput, AClientThatDoesNotReadIsClosedWhenItsQueueIsFull) {
    ServerOptions options = test_options();
    options.limits.max_outgoing_bytes = 64 * 1024;
    // Lifts the request budget out of the way, so that the full queue is what closes the
    // connection.
    options.limits.chunk_request_burst = 1e9;
    options.limits.chunk_request_rate = 1e9;
    RunningServer server(options);
    Bystander bystander(server);
    TestPlayer sleeper(server.port(), 4096);
    sleeper.join();
    bystander.meets(sleeper);
    // About 11 MB of answers: more than the socket buffers and the queue.
    std::string requests;
    for (int i = 0; i < 40000; ++i) requests += frame_of_body(chunk_request(0, 0).SerializeAsString());
    // The result is not checked, since the server may close the connection while requests are
    // still being written.
    sleeper.send_raw(requests);
    // Watched from the bystander's side: reading on the sleeper's connection would drain what has
    // to pile up.
    EXPECT_TRUE(bystander.player.receive_until(quit_of(sleeper.id()), 10000ms));
    bystander.still_works("after the sleeper");
}

}  // namespace
}  // namespace gk::server::test

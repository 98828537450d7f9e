// What one address may take of the server (connections at once and a
// minute, new ground a minute, an IPv6 /64 as one address), seats held by
// players who send nothing, and the warnings as the world fills up.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <gk/server/AddressLimits.h>
#include <gk/server/FillGauge.h>
#include <gk/testing/ServerTestSupport.h>

namespace gk::server::test {
namespace {

using Address = AddressLimits::Address;
using Clock = AddressLimits::Clock;

const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);

// Flags a square in each of `chunks` chunks along y = 0, the cursor taken
// there first; true once the server has handled them all.
bool flag_in_new_chunks(TestPlayer& player, int chunks) {
    for (int i = 0; i < chunks; ++i) {
        player.send(move_to(i * 16 + 3, 3));
        player.send(flag_at(i * 16 + 3, 3));
    }
    return static_cast<bool>(player.fetch_chunk(0, 0));  // a fence: requests are handled in order
}

TEST(AddressLimits, AnIpv6AddressCountsWithItsSlash64) {
    struct Case {
        const char* address;
        const char* group;
    };
    const std::vector<Case> cases{
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
        {"2001:db8:1:3::1", "2001:db8:1:3::"},
        {"::1", "::"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddressLimits::group_of(boost::asio::ip::make_address(c.address)),
                  boost::asio::ip::make_address(c.group))
            << c.address;
}

// Connections at once and a minute are counted per group: addresses of one
// /64 share them, another /64 has its own.
TEST(AddressLimits, ConnectionsAreCountedPerGroup) {
    ServerOptions options;
    options.max_per_address = 2;
    options.connections_per_minute = 3;
    AddressLimits limits(options);
    const Address a1 = boost::asio::ip::make_address("2001:db8::1");
    const Address a2 = boost::asio::ip::make_address("2001:db8::2:2");
    const Address other = boost::asio::ip::make_address("2001:db8:0:1::1");
    AddressLimits::Refusal why;

    EXPECT_TRUE(limits.admit(a1, T0, why));
    EXPECT_TRUE(limits.admit(a2, T0, why));
    EXPECT_FALSE(limits.admit(a1, T0, why)) << "two from the /64 already";
    EXPECT_EQ(why.why, "2 connections from there already (the limit is 2)");
    EXPECT_EQ(why.limit, AddressLimits::Refusal::Limit::connections);
    EXPECT_TRUE(limits.admit(other, T0, why)) << "another /64";

    limits.release(a2, T0);
    EXPECT_TRUE(limits.admit(a2, T0, why)) << "the third new connection of the minute";
    limits.release(a2, T0);
    EXPECT_FALSE(limits.admit(a2, T0 + std::chrono::seconds(10), why)) << "a fourth within the minute";
    EXPECT_EQ(why.why, "more than 3 new connections a minute from there");
    EXPECT_EQ(why.limit, AddressLimits::Refusal::Limit::connections_per_minute);
    EXPECT_TRUE(limits.admit(a2, T0 + std::chrono::seconds(21), why)) << "a minute's worth refills at 3 a minute";
}

// New ground is paid in chunks after the action that stored them: one
// action may overdraw the budget, and the address then waits until the
// budget has refilled past one chunk.
TEST(AddressLimits, NewGroundIsABudgetOfChunksPerGroupThatRefills) {
    ServerOptions options;
    options.new_chunks_per_minute = 6;  // one every 10 s
    AddressLimits limits(options);
    const Address a = boost::asio::ip::make_address("198.51.100.1");
    const Address b = boost::asio::ip::make_address("198.51.100.2");
    AddressLimits::Refusal why;
    ASSERT_TRUE(limits.admit(a, T0, why));
    ASSERT_TRUE(limits.admit(b, T0, why));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(limits.has_new_ground(a, T0)) << i;
        limits.spend_new_ground(a, 1, T0);
    }
    ASSERT_TRUE(limits.has_new_ground(a, T0)) << "one chunk left";
    limits.spend_new_ground(a, 4, T0);  // a flood: 4 chunks for the last one
    const struct {
        int seconds;
        bool has;
    } after[] = {{0, false}, {29, false}, {31, false}, {39, false}, {40, true}};
    for (const auto& t : after)
        EXPECT_EQ(limits.has_new_ground(a, T0 + std::chrono::seconds(t.seconds)), t.has) << t.seconds << " s";
    EXPECT_TRUE(limits.has_new_ground(b, T0)) << "b has its own";

    // Hanging up neither refills it nor forgets a debt.
    limits.spend_new_ground(a, 100, T0 + std::chrono::seconds(40));
    limits.release(a, T0 + std::chrono::seconds(40));
    limits.forget_idle(T0 + std::chrono::seconds(400));
    ASSERT_TRUE(limits.admit(a, T0 + std::chrono::seconds(400), why));
    EXPECT_FALSE(limits.has_new_ground(a, T0 + std::chrono::seconds(400))) << "a debt of 99 chunks pays back in 990 s";
    EXPECT_TRUE(limits.has_new_ground(a, T0 + std::chrono::seconds(1040)));
}

TEST(FillGauge, EachStepIsToldOnceOnTheWayUp) {
    FillGauge gauge(1000);
    struct Step {
        std::uint64_t stored;
        int told;
    };
    const std::vector<Step> steps{{0, 0},   {799, 0},  {800, 80}, {850, 0}, {960, 95},
                                  {999, 0}, {1000, 100}, {1200, 0}, {700, 0}, {900, 90}};
    for (const Step& s : steps) EXPECT_EQ(gauge.passed(s.stored), s.told) << s.stored << " stored";
}

// A player flags squares in chunks nobody changed yet, one after another:
// past the address's budget the flags are dropped and nothing more is
// stored. Ground already stored costs nothing, and another address has a
// budget of its own.
TEST(NewGroundBudget, OneAddressCannotStoreMoreThanItsBudget) {
    ServerOptions options = test_options();
    options.new_chunks_per_minute = 5;
    RunningServer server(options);
    TestPlayer player(server.port());
    player.join();
    ASSERT_TRUE(flag_in_new_chunks(player, 8));
    EXPECT_EQ(server.call([](GameServer& s) { return s.world().stored_chunks(); }), 5u);

    // The chunk it holds shows its flag: stored ground, no budget needed.
    player.send(move_to(3, 3));
    player.send(flag_at(5, 5));
    ASSERT_TRUE(player.receive_until(
        [](const MessageWrapper& m) {
            return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().data()[16 * 5 + 5] == 0x02;
        },
        3000ms))
        << "a flag on stored ground was dropped";

    TestPlayer elsewhere(server.port(), 0, "127.0.0.2");
    elsewhere.join(16 * 20, 0);
    elsewhere.send(flag_at(16 * 20 + 1, 1));
    ASSERT_TRUE(elsewhere.fetch_chunk(20, 0));
    EXPECT_EQ(elsewhere.chunks.at({20, 0})[16 * 1 + 1], 0x02) << "another address's budget";
    EXPECT_EQ(server.call([](GameServer& s) { return s.world().stored_chunks(); }), 6u);
}

// On ground without mines one open floods as far as a flood goes: every
// chunk it stores is paid from the address's budget, which that one open
// overdraws; the address's next actions on new ground are dropped, and so
// are its opens anywhere (they may flood onto new ground), while another
// address plays on.
TEST(NewGroundBudget, AFloodPaysForEveryChunkItStores) {
    LogCapture log;
    ServerOptions options = test_options();
    options.new_chunks_per_minute = 10;
    RunningServer server(options, 0.0);
    auto stored = [&] { return server.call([](GameServer& s) { return s.world().stored_chunks(); }); };
    TestPlayer player(server.port());
    player.join();
    player.send(open_at(3, 3));
    ASSERT_TRUE(player.fetch_chunk(0, 0));
    const std::uint64_t flooded = stored();
    EXPECT_GT(flooded, 10u) << "the flood was meant to store more chunks than the budget";

    // New ground beyond the flood on either side, and ground the flood
    // opened.
    for (const auto& [x, y] : {std::pair(5 * 16 + 3, 3), std::pair(-5 * 16 + 3, 3), std::pair(3, 3)}) {
        player.send(move_to(x, y));
        player.send(x > 0 ? flag_at(x, y) : open_at(x, y));
        player.send(open_at(x, y + 1));
    }
    ASSERT_TRUE(player.fetch_chunk(0, 0));  // a fence
    EXPECT_EQ(stored(), flooded) << "an address in debt stored new ground";
    std::size_t drops = 0;
    for (std::size_t at = 0; (at = log.text().find("over its address's budget of new ground", at)) != std::string::npos;
         ++at)
        ++drops;
    EXPECT_EQ(drops, 5u) << log.text();

    TestPlayer elsewhere(server.port(), 0, "127.0.0.2");
    elsewhere.join(16 * 40, 0);
    elsewhere.send(flag_at(16 * 40 + 1, 1));
    ASSERT_TRUE(elsewhere.fetch_chunk(40, 0));
    EXPECT_EQ(elsewhere.chunks.at({40, 0})[16 * 1 + 1], 0x02) << "another address's budget";
    EXPECT_EQ(stored(), flooded + 1);
}

TEST(IdleSeats, APlayerThatSendsNothingIsClosed) {
    ServerOptions options = test_options();
    options.limits.idle_seconds = 1;
    RunningServer server(options);
    TestPlayer silent(server.port()), playing(server.port());
    silent.join();
    playing.join();
    const auto until = std::chrono::steady_clock::now() + 4s;
    bool closed = false;
    for (int step = 0; std::chrono::steady_clock::now() < until && !closed; ++step) {
        ASSERT_TRUE(playing.send(move_to(step, 0)));
        closed = silent.closed_by_server(250ms);
    }
    EXPECT_TRUE(closed) << "a player silent for more than 1 s kept its seat";
    EXPECT_TRUE(playing.fetch_chunk(0, 0)) << "a playing player was closed";
    EXPECT_EQ(server.call([](GameServer& s) { return s.connection_count(); }), 1u);
}

// Past its connections a minute an address is refused at once; another
// address is not.
TEST(ConnectionRate, AnAddressThatConnectsTooOftenIsRefused) {
    LogCapture log;
    ServerOptions options = test_options();
    options.connections_per_minute = 4;
    RunningServer server(options);
    for (int i = 0; i < 4; ++i) {
        TestPlayer p(server.port());
        p.join();
    }
    TestPlayer refused(server.port());
    refused.send(join_at(0, 0));
    EXPECT_TRUE(refused.closed_by_server());
    TestPlayer other(server.port(), 0, "127.0.0.2");
    other.join();
    EXPECT_NE(log.text().find("Refused a connection from 127.0.0.1: more than 4 new connections a minute from there"),
              std::string::npos)
        << log.text();
}

// The operator hears how full the world is at start and as it passes 80,
// 90, 95 and 100 percent of --max-chunks.
TEST(FillGauge, TheServerWarnsAsTheWorldFillsUp) {
    LogCapture log;
    ServerOptions options = test_options();
    options.max_chunks = 10;
    RunningServer server(options);
    TestPlayer player(server.port());
    player.join();
    ASSERT_TRUE(flag_in_new_chunks(player, 9));
    const std::string warning = "The world stores 9 changed chunks, 90% of its limit of 10 (--max-chunks)";
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (log.text().find(warning) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(log.text().find("The world stores 0 changed chunks of at most 10 (--max-chunks)"), std::string::npos);
    EXPECT_NE(log.text().find(warning), std::string::npos) << log.text();
}

}  // namespace
}  // namespace gk::server::test

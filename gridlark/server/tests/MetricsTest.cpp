// The metrics endpoint of a gridlark-server process with --metrics: what a
// player does shows in the counters and gauges, so do the world's store
// (a world file, a Redis server of the test's own), the send queues and
// the limits of an address, and nothing but /metrics is served.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gk/testing/ChildServer.h>
#include <gk/testing/RedisProcess.h>
#include <gk/testing/ServerTestSupport.h>
#include <gk/testing/WorldTestSupport.h>

namespace gk::server::test {
namespace {

using namespace std::chrono_literals;

// The whole response to "GET path" on 127.0.0.1:port, or "" when there is
// none within a few seconds.
std::string http_get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            char buffer[4096];
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                response.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return response;
}

// The value of the sample `series` (name and labels as exposed) in a
// scrape, or -1 when it is missing.
double sample(const std::string& scrape, const std::string& series) {
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(series + " ", 0) == 0) return std::strtod(line.c_str() + series.size() + 1, nullptr);
    return -1;
}

// The port from "metrics on 127.0.0.1:PORT/metrics".
int metrics_port_of(ChildServer& child) {
    const std::string prefix = "metrics on 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string& out = child.output();
        const std::size_t at = out.find(prefix);
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            return std::atoi(out.c_str() + at + prefix.size());
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("no metrics line in: " + child.output());
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A server with metrics on any free port (and `more` arguments), and the
// two ports.
struct MeteredServer {
    explicit MeteredServer(const std::vector<std::string>& more = {})
        : child(with({"--port", "0", "--density", "0.2", "--metrics", "127.0.0.1:0"}, more)) {}

    ChildServer child;
    std::uint16_t game_port = child.port();
    int metrics_port = metrics_port_of(child);

    std::string scrape() { return http_get(metrics_port, "/metrics"); }

    // Scrapes until `series` has `value` (with `at_least`: `value` or
    // more), for at most 10 s (what is sampled changes once a second); the
    // last scrape.
    std::string scrape_until(const std::string& series, double value, bool at_least = false) {
        std::string last;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            last = scrape();
            const double now = sample(last, series);
            if (now == value || (at_least && now > value)) break;
            std::this_thread::sleep_for(50ms);
        }
        return last;
    }
};

TEST(Metrics, FollowAPlayer) {
    MeteredServer server;
    ASSERT_GT(server.metrics_port, 0);
    const std::string before = server.scrape();
    ASSERT_NE(before.find("HTTP/1.1 200"), std::string::npos) << before;
    EXPECT_EQ(sample(before, "gridlark_players_connected"), 0);
    EXPECT_EQ(sample(before, "gridlark_players_joined"), 0);
    EXPECT_EQ(sample(before, "gridlark_actions_total{kind=\"open\"}"), 0);
    EXPECT_EQ(sample(before, "gridlark_sent_bytes_total"), 0);

    {
        TestPlayer player(server.game_port);
        // Connected, not joined yet.
        const std::string waiting = server.scrape_until("gridlark_players_connected", 1);
        EXPECT_EQ(sample(waiting, "gridlark_players_connected"), 1);
        EXPECT_EQ(sample(waiting, "gridlark_players_joined"), 0);

        player.join();
        ASSERT_TRUE(player.fetch_chunk(0, 0));
        player.send(clear_at(4, 4));
        player.send(open_at(4, 4));
        player.send(flag_at(8, 12));
        player.send(flag_at(1000, 1000));  // too far from the cursor
        player.send(clear_at(5, 5));       // a second one
        // Answered after everything sent before it.
        ASSERT_TRUE(player.fetch_chunk(0, 1));
        // The gauges are set at a tick: a move asks for one after both
        // chunks are held (a slow machine may have ticked between them).
        player.send(move_to(8, 8));

        const std::string playing = server.scrape_until("gridlark_held_chunks", 2, true);
        EXPECT_EQ(sample(playing, "gridlark_players_connected"), 1);
        EXPECT_EQ(sample(playing, "gridlark_players_joined"), 1);
        EXPECT_EQ(sample(playing, "gridlark_actions_total{kind=\"open\"}"), 1);
        EXPECT_EQ(sample(playing, "gridlark_actions_total{kind=\"flag\"}"), 1);
        EXPECT_EQ(sample(playing, "gridlark_actions_total{kind=\"clear_at\"}"), 1);
        EXPECT_EQ(sample(playing, "gridlark_dropped_requests_total{reason=\"too_far\"}"), 1);
        EXPECT_EQ(sample(playing, "gridlark_dropped_requests_total{reason=\"out_of_order\"}"), 1);
        EXPECT_EQ(sample(playing, "gridlark_dropped_requests_total{reason=\"over_budget\"}"), 0);
        // WELCOME and two chunks at least, each a frame of its own.
        EXPECT_GE(sample(playing, "gridlark_sent_messages_total"), 3);
        EXPECT_GT(sample(playing, "gridlark_sent_bytes_total"), 2 * 256);
        EXPECT_GE(sample(playing, "gridlark_tick_duration_seconds_count"), 1);
        EXPECT_GE(sample(playing, "gridlark_held_chunks"), 2);
        EXPECT_GE(sample(playing, "gridlark_loop_stall_seconds_count"), 0);
    }

    const std::string after = server.scrape_until("gridlark_players_connected", 0);
    EXPECT_EQ(sample(after, "gridlark_players_connected"), 0);
    EXPECT_EQ(sample(after, "gridlark_players_joined"), 0);
    EXPECT_EQ(sample(after, "gridlark_actions_total{kind=\"open\"}"), 1);
}

// Each limit of an address counts under a reason of its own.
TEST(Metrics, AddressLimitsByReason) {
    MeteredServer server({"--max-per-address", "1", "--connections-per-minute", "2", "--new-chunks-per-minute", "1"});
    const auto refused = [](const char* reason) {
        return std::string("gridlark_connections_refused_total{reason=\"") + reason + "\"}";
    };
    {
        TestPlayer first(server.game_port);
        first.join();
        ASSERT_TRUE(first.fetch_chunk(0, 0));
        TestPlayer second(server.game_port);
        EXPECT_TRUE(second.closed_by_server());
        // New ground: the first chunk flagged spends the address's budget.
        first.send(flag_at(2, 2));
        first.send(flag_at(-14, 2));
        ASSERT_TRUE(first.fetch_chunk(0, 1));
        const std::string scrape = server.scrape();
        EXPECT_EQ(sample(scrape, refused("max_per_address")), 1);
        EXPECT_EQ(sample(scrape, refused("connections_per_minute")), 0);
        EXPECT_EQ(sample(scrape, refused("max_players")), 0);
        EXPECT_EQ(sample(scrape, "gridlark_actions_total{kind=\"flag\"}"), 1);
        EXPECT_EQ(sample(scrape, "gridlark_dropped_requests_total{reason=\"new_ground_budget\"}"), 1);
        EXPECT_EQ(sample(scrape, "gridlark_dropped_requests_total{reason=\"over_budget\"}"), 0);
    }
    // Two new connections a minute: the first player's and the next one's
    // (the one refused above spent none); a third within the minute is
    // refused.
    server.scrape_until("gridlark_players_connected", 0);
    {
        TestPlayer second_of_minute(server.game_port);
        second_of_minute.join();
    }
    server.scrape_until("gridlark_players_connected", 0);
    TestPlayer third_of_minute(server.game_port);
    EXPECT_TRUE(third_of_minute.closed_by_server());
    const std::string scrape = server.scrape();
    EXPECT_EQ(sample(scrape, refused("connections_per_minute")), 1);
    EXPECT_EQ(sample(scrape, refused("max_per_address")), 1);
}

// Checks each series' value in `scrape` (-1: the series is missing).
void expect_samples(const std::string& scrape, const std::vector<std::pair<std::string, double>>& expected) {
    for (const auto& [series, value] : expected) EXPECT_EQ(sample(scrape, series), value) << series;
}

// Joins, holds chunk (0, 0), and sets a flag in it and one in chunk
// (1, 0): two chunks for the world to store.
void flag_two_chunks(TestPlayer& player) {
    player.join();
    ASSERT_TRUE(player.fetch_chunk(0, 0));
    player.send(flag_at(2, 2));
    player.send(flag_at(18, 2));
}

// A world file: the writer's work shows, and the stored chunks count on
// across a restart.
TEST(Metrics, FollowTheStoreOfAWorldFile) {
    TempDir dir;
    const std::vector<std::string> world{"--world", dir.path + "/world.db"};
    {
        MeteredServer server(world);
        const std::string before = server.scrape();
        expect_samples(before, {{"gridlark_stored_chunks", 0},
                                {"gridlark_store_write_batches_total", 0},
                                {"gridlark_store_written_rows_total", 0},
                                {"gridlark_store_write_failures_total", 0},
                                {"gridlark_store_unwritten_chunks", 0},
                                {"gridlark_store_oldest_unwritten_seconds", 0},
                                {"gridlark_redis_up", -1}});

        TestPlayer player(server.game_port);
        flag_two_chunks(player);
        ASSERT_TRUE(player.fetch_chunk(0, 1));
        const std::string written = server.scrape_until("gridlark_store_written_rows_total", 2);
        expect_samples(written, {{"gridlark_store_written_rows_total", 2},
                                 {"gridlark_store_write_failures_total", 0},
                                 {"gridlark_stored_chunks", 2}});
        EXPECT_GE(sample(written, "gridlark_store_write_batches_total"), 1);
        EXPECT_LE(sample(written, "gridlark_store_write_batches_total"), 2);
        EXPECT_GE(sample(written, "gridlark_cached_chunks"), 2);
        const std::string caught_up = server.scrape_until("gridlark_store_unwritten_chunks", 0);
        expect_samples(caught_up,
                       {{"gridlark_store_unwritten_chunks", 0}, {"gridlark_store_oldest_unwritten_seconds", 0}});
    }
    MeteredServer again(world);
    const std::string reopened = again.scrape();
    EXPECT_EQ(sample(reopened, "gridlark_stored_chunks"), 2);
    EXPECT_EQ(sample(reopened, "gridlark_store_written_rows_total"), 0) << "counted from the start of the process";
}

// A Redis world: the connection's state, transactions and dropped actions;
// up until the test stops Redis, down after.
TEST(Metrics, FollowARedisWorld) {
    RedisProcess redis;
    MeteredServer server({"--world", redis.url("metered")});
    const std::string up = server.scrape_until("gridlark_redis_up", 1);
    expect_samples(up, {{"gridlark_redis_up", 1},
                        {"gridlark_redis_transactions_total", 0},
                        {"gridlark_redis_conflicts_total", 0},
                        {"gridlark_redis_dropped_actions_total", 0},
                        {"gridlark_stored_chunks", 0},
                        {"gridlark_store_written_rows_total", -1}});

    TestPlayer player(server.game_port);
    flag_two_chunks(player);
    const std::string played = server.scrape_until("gridlark_stored_chunks", 2);
    EXPECT_EQ(sample(played, "gridlark_stored_chunks"), 2);
    EXPECT_GE(sample(played, "gridlark_redis_transactions_total"), 1);
    EXPECT_LE(sample(played, "gridlark_redis_transactions_total"), 2);
    EXPECT_EQ(sample(played, "gridlark_redis_conflicts_total"), 0) << "no other server changes its chunks";
    EXPECT_EQ(sample(played, "gridlark_redis_dropped_actions_total"), 0);
    EXPECT_GE(sample(played, "gridlark_cached_chunks"), 1);

    redis.stop();
    const std::string down = server.scrape_until("gridlark_redis_up", 0);
    EXPECT_EQ(sample(down, "gridlark_redis_up"), 0);
    player.send(flag_at(4, 4));
    const std::string dropped = server.scrape_until("gridlark_redis_dropped_actions_total", 1);
    EXPECT_EQ(sample(dropped, "gridlark_redis_dropped_actions_total"), 1);
    EXPECT_EQ(sample(dropped, "gridlark_redis_transactions_total"), sample(played, "gridlark_redis_transactions_total"));
}

// A client that joins, asks for `chunks` chunks and reads nothing. Its
// small receive buffer and segments keep the kernel from taking much of
// what it is sent (on loopback, with segments of 64 KB, it takes over a
// megabyte): the rest waits in the server's send queue.
class Sleeper {
public:
    Sleeper(std::uint16_t port, int chunks) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        const int segment = 536;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
        std::string requests = frame_of_body(join_at(0, 0).SerializeAsString());
        for (int i = 0; i < chunks; ++i) requests += frame_of_body(chunk_request(0, 0).SerializeAsString());
        if (::send(fd_, requests.data(), requests.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(requests.size()))
            throw std::runtime_error("send failed");
    }
    ~Sleeper() { ::close(fd_); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

private:
    int fd_ = -1;
};

// What waits for a client that does not read shows in the send queues, and
// goes with it.
TEST(Metrics, SendQueues) {
    MeteredServer server;
    TestPlayer reader(server.game_port);
    reader.join();
    {
        // A thousand chunks: 288 KB.
        Sleeper sleeper(server.game_port, 1000);
        const std::string waiting = server.scrape_until("gridlark_largest_send_queue_bytes", 100000, true);
        const double largest = sample(waiting, "gridlark_largest_send_queue_bytes");
        EXPECT_GT(largest, 100000);
        EXPECT_LE(largest, 1000 * 300);
        EXPECT_GE(sample(waiting, "gridlark_send_queue_bytes"), largest);
        ASSERT_TRUE(reader.fetch_chunk(0, 0)) << "a reader is not held up";
    }
    const std::string gone = server.scrape_until("gridlark_send_queue_bytes", 0);
    EXPECT_EQ(sample(gone, "gridlark_send_queue_bytes"), 0);
    EXPECT_EQ(sample(gone, "gridlark_largest_send_queue_bytes"), 0);
}

// Only /metrics is served.
TEST(Metrics, OtherPathsAreNotFound) {
    MeteredServer server;
    for (const char* path : {"/", "/metric", "/metricsx", "/metrics/x", "/index.html", "/../etc/passwd"}) {
        SCOPED_TRACE(path);
        const std::string response = http_get(server.metrics_port, path);
        EXPECT_EQ(response.rfind("HTTP/1.1 404", 0), 0u) << response;
        EXPECT_EQ(response.find("gridlark_"), std::string::npos);
    }
}

}  // namespace
}  // namespace gk::server::test

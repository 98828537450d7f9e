// The metrics endpoint of a gridlark-server process with --metrics: what a
// player does shows in the counters and gauges, and nothing but /metrics
// is served.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <gk/testing/ChildServer.h>
#include <gk/testing/ServerTestSupport.h>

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

// A server with metrics on any free port, and the two ports.
struct MeteredServer {
    ChildServer child{{"--port", "0", "--density", "0.2", "--metrics", "127.0.0.1:0"}};
    std::uint16_t game_port = child.port();
    int metrics_port = metrics_port_of(child);

    std::string scrape() { return http_get(metrics_port, "/metrics"); }

    // Scrapes until `series` has `value` (with `at_least`: `value` or
    // more); the last scrape.
    std::string scrape_until(const std::string& series, double value, bool at_least = false) {
        std::string last;
        for (int i = 0; i < 100; ++i) {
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

TEST(Metrics, RefusalsByReason) {
    ChildServer child({"--port", "0", "--max-per-address", "1", "--metrics", "127.0.0.1:0"});
    const std::uint16_t port = child.port();
    TestPlayer first(port);
    first.join();
    ASSERT_TRUE(first.fetch_chunk(0, 0));
    TestPlayer second(port);
    EXPECT_TRUE(second.closed_by_server());
    const std::string scrape = http_get(metrics_port_of(child), "/metrics");
    EXPECT_EQ(sample(scrape, "gridlark_connections_refused_total{reason=\"max_per_address\"}"), 1);
    EXPECT_EQ(sample(scrape, "gridlark_connections_refused_total{reason=\"max_players\"}"), 0);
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

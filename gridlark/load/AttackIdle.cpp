// idle and per-address: connections that hold a place at the server
// without playing. idle opens connections that never send anything and
// connections that stop half-way through their first frame, and counts how
// many the server still holds as time goes by; per-address opens many
// connections from one address and counts how many are let in.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Attacks.h"
#include "Report.h"
#include "Runs.h"

namespace gk::load {

namespace {

// True while the connection is open: reading sees neither the end of the
// stream nor a reset. Whatever the server sent is read and dropped.
bool still_open(int fd) {
    char buffer[4096];
    for (;;) {
        // MSG_DONTWAIT returns at once even on a blocking socket, so a quiet connection gives
        // EAGAIN instead of holding up the whole count.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        // Zero comes only after all data ahead of the end of the stream has been read, which is
        // why the loop reads on after each success.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // Nothing to read means open; other errors, such as ECONNRESET, mean closed.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Open connections of `fds`; closed ones are closed here too and set to -1.
int count_open(std::vector<int>& fds) {
    int open = 0;
    for (int& fd : fds) {
        // A -1 was closed at an earlier checkpoint; skipping it avoids a second close.
        if (fd < 0) continue;
        if (still_open(fd)) {
            ++open;
        } else {
            ::close(fd);
            // The system may give the same number to a later socket, such as the next checkpoint's
            // new player, so the old one must not stay in the list.
            fd = -1;
        }
    }
    return open;
}

// Takes lists that count_open has already marked: entries of -1 are passed over. The vector ends
// up empty, so its size must be read before the call.
void close_all(std::vector<int>& fds) {
    for (int& fd : fds)
        if (fd >= 0) ::close(fd);
    fds.clear();
}

// Loops because one send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; without it SIGPIPE would by default end the program. After
// false, part of the data may already have gone out.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A new honest player: ms to its WELCOME, or -1 with `why` set.
double welcome_ms(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source, std::string& why) {
    try {
        // Taken before the client is built, so the time covers setting it up and sending the join
        // as well as the server's answer.
        const auto started = Clock::now();
        BlockingClient client(server, source);
        client.send(join_message(0, 0));
        MessageWrapper msg;
        if (!client.receive_until(MessageWrapper::WELCOME, msg, Clock::now() + std::chrono::seconds(5))) {
            why = "no WELCOME within 5 s";
            return -1;
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    } catch (const std::exception& e) {
        // A failure becomes part of the checkpoint's figures instead of ending the run, since a
        // server that is full may well turn the new player away.
        why = e.what();
        return -1;
    }
}

// A negative ms selects the failure text, so `why` is used only then. snprintf cuts a long reason
// to fit the buffer.
std::string welcome_text(double ms, const std::string& why) {
    char text[200];
    if (ms >= 0) std::snprintf(text, sizeof text, "WELCOME in %.1f ms", ms);
    else std::snprintf(text, sizeof text, "no WELCOME (%s)", why.c_str());
    return text;
}

}  // namespace

// Works in three steps on one thread: open all connections, look at them again at each checkpoint,
// then close them and print the summary from the saved checkpoints.
int attack_idle(AttackContext& c) {
    const LoadOptions& o = c.options;
    const int n = o.connections > 0 ? o.connections : 2500;
    // Encoded once for all half-frame connections. With a body of 7 bytes the integer division
    // below sends the header and 3 bytes, so the frame stays incomplete.
    const std::vector<char> join = gk::encode_frame(join_message(0, 0));
    // The header and half the body of a join.
    const std::size_t half = gk::FRAME_HEADER_SIZE + (join.size() - gk::FRAME_HEADER_SIZE) / 2;
    std::vector<int> silent, halves;
    int failed = 0;
    std::string why;
    // Even turns make silent connections and odd turns half-frame ones: with n = 3, turns 0, 2 and
    // 4 are silent and 1, 3 and 5 send half a join.
    for (int i = 0; i < 2 * n; ++i) {
        const int fd = connect_blocking(c.targets.for_client(static_cast<std::size_t>(i)), c.addresses.next(),
                                        std::chrono::seconds(2));
        if (fd < 0) {
            ++failed;
            // Read straight after the failure, before another call can change errno. Only the last
            // reason is kept, while `failed` counts every failure.
            why = std::strerror(errno);
            continue;
        }
        if (i % 2 == 0) {
            silent.push_back(fd);
        } else if (send_all(fd, join.data(), half)) {
            halves.push_back(fd);
        } else {
            ::close(fd);
            ++failed;
            why = "the server closed it before the half frame was sent";
        }
    }
    std::printf("idle: %zu silent and %zu half-frame connections open (%d could not be made%s%s), %s\n",
                silent.size(), halves.size(), failed, why.empty() ? "" : ": ", why.c_str(),
                spread_text(c.addresses).c_str());
    std::fflush(stdout);
    // Kept for the summary, which is printed after close_all has emptied both vectors.
    const std::size_t silent_made = silent.size(), halves_made = halves.size();

    // Checkpoint times count from here, when the last connection has been tried, so the first ones
    // are older than the printed time.
    const auto started = Clock::now();
    struct Checkpoint {
        double at;
        int silent, halves;
        double welcome;
        std::string why;
        long long rss;
    };
    std::vector<Checkpoint> seen;
    for (const double at : o.checkpoints) {
        // Waits for a fixed offset from `started`, so the time spent counting and joining does not
        // add up: after a checkpoint at 10 s, one at 30 s still comes at 30 s. A time already past
        // does not wait.
        std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
        // A braced list is evaluated left to right, so both counts and the memory figure are taken
        // before the new player joins.
        Checkpoint p{at, count_open(silent), count_open(halves), 0, "", c.fleet.total_rss_kb()};
        p.welcome = welcome_ms(c.targets.for_client(0), c.addresses.next(), p.why);
        seen.push_back(p);
        std::printf("%7.1f s  open: %d silent, %d half-frame; new player: %s\n", at, p.silent, p.halves,
                    welcome_text(p.welcome, p.why).c_str());
        std::fflush(stdout);
    }
    close_all(silent);
    close_all(halves);

    print_block_heading("idle");
    print_block_line("opened %zu silent and %zu half-frame connections (%d failed)", silent_made, halves_made, failed);
    for (const Checkpoint& p : seen) {
        print_block_line("after %.0f s the server holds %d of %zu silent and %d of %zu half-frame connections; a new "
                         "player: %s; server VmRSS %lld kB",
                         p.at, p.silent, silent_made, p.halves, halves_made, welcome_text(p.welcome, p.why).c_str(),
                         p.rss);
    }
    return measured(silent_made + halves_made > 0, "no connection could be made");
}

// One thread opens the connections one after another and sends each a complete join, then polls
// them together for the answers and sorts them into welcomed, closed and silent.
int attack_per_address(AttackContext& c) {
    const LoadOptions& o = c.options;
    const int n = o.connections > 0 ? o.connections : 200;
    // Fixed on purpose, where the other attacks draw from c.addresses: the count only means
    // something if all connections share one source.
    const asio::ip::address_v4 source = asio::ip::address_v4::loopback();
    const asio::ip::tcp::endpoint server = c.targets.for_client(0);
    const std::vector<char> join = gk::encode_frame(join_message(0, 0));
    // Each connection has its own splitter, because a frame may arrive in pieces spread over
    // several reads.
    struct Connection {
        int fd;
        FrameSplitter frames;
        bool welcomed = false, closed = false;
    };
    std::vector<Connection> connections;
    int refused = 0;
    std::string why;
    for (int i = 0; i < n; ++i) {
        const int fd = connect_blocking(server, source, std::chrono::seconds(2));
        if (fd < 0) {
            ++refused;
            why = std::strerror(errno);
            continue;
        }
        // Stored before the join is sent, so that a failed send can be marked on the entry and the
        // descriptor is still closed in the last loop.
        connections.push_back(Connection{fd, {}});
        if (!send_all(fd, join.data(), join.size())) connections.back().closed = true;
    }
    std::printf("per-address: %d connections from %s to port %u\n", n, source.to_string().c_str(), server.port());
    std::fflush(stdout);
    // Answers, for 5 s at most.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Rebuilt each turn, since a connection drops out once it is welcomed or closed. When none
        // are left the wait ends early.
        std::vector<pollfd> waiting;
        // owners[k] belongs to waiting[k]. The pointers stay valid because `connections` no longer
        // grows.
        std::vector<Connection*> owners;
        for (auto& conn : connections)
            if (!conn.welcomed && !conn.closed) {
                waiting.push_back(pollfd{conn.fd, POLLIN, 0});
                owners.push_back(&conn);
            }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (waiting.empty() || left <= 0) break;
        // Waits 100 ms at most. A timeout and an error both go round again, and the deadline check
        // above ends the loop.
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            Connection& conn = *owners[k];
            char buffer[65536];
            const ssize_t got = ::recv(conn.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                conn.closed = true;
                continue;
            }
            if (got < 0) continue;
            conn.frames.append(buffer, static_cast<std::size_t>(got));
            const char* body = nullptr;
            std::uint32_t size = 0;
            // One read may hold several frames, so all complete ones are taken; the start of an
            // unfinished one waits in the splitter for the next read.
            while (conn.frames.next(body, size))
                if (peek_type(body, size) == MessageWrapper::WELCOME) conn.welcomed = true;
        }
    }
    int welcomed = 0, closed = 0, silent = 0;
    for (auto& conn : connections) {
        // Each connection falls in exactly one group: with 200 tried and 10 refused, the three
        // counts add up to 190.
        if (conn.welcomed) ++welcomed;
        else if (conn.closed) ++closed;
        else ++silent;
    }
    // Whether the server lets them stay.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int still_open_later = 0;
    for (auto& conn : connections) {
        // Welcomed connections are no longer polled above, so a close after the WELCOME is first
        // noticed here.
        if (!conn.closed && still_open(conn.fd)) ++still_open_later;
        ::close(conn.fd);
    }
    print_block_heading("per-address");
    print_block_line("%d connections from one address (%s): %d got a WELCOME, %d were closed without one, %d had no "
                     "answer within 5 s, %d could not connect%s%s; %d still open 2 s later",
                     n, source.to_string().c_str(), welcomed, closed, silent, refused, why.empty() ? "" : ": ",
                     why.c_str(), still_open_later);
    return measured(refused < n, "no connection could be made");
}

}  // namespace gk::load

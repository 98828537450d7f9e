#ifndef GK_TESTING_SERVERTESTSUPPORT_H
#define GK_TESTING_SERVERTESTSUPPORT_H

// Helpers for the server tests: a GameServer running on its own thread with
// a deadline, a player connection on plain POSIX sockets with time-outs,
// message builders and a log capture.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/optional.hpp>

#include <gk/server/ConnectionLoops.h>
#include <gk/server/GameServer.h>
#include <gk/server/OpenWorld.h>

#include <gk/testing/LogCapture.h>

#include "gridlark.pb.h"

namespace gk::server::test {

using namespace std::chrono_literals;
using gk::message::MessageWrapper;
using gk::test::LogCapture;

// The whole life of a test server: nothing a test does may outlast this.
constexpr auto SERVER_DEADLINE = 60s;
// How long a test waits for one expected message.
constexpr auto REPLY_TIMEOUT = 3000ms;

// Options for a test server: every test player comes from 127.0.0.1, so the
// limits per address are lifted (tests of those limits set their own).
inline ServerOptions test_options() {
    ServerOptions options;
    options.max_per_address = 100000;
    options.connections_per_minute = 1e9;
    options.new_chunks_per_minute = 1e9;
    options.limits.announce_burst = 1e9;
    return options;
}

// Connection loops of a test server that does not ask for a number: none,
// unless $GRIDLARK_TEST_CONNECTION_THREADS says how many (ctest runs some
// suites a second time so, to see them with connections on other threads).
inline int default_connection_threads() {
    const char* text = std::getenv("GRIDLARK_TEST_CONNECTION_THREADS");
    return text ? std::max(0, std::atoi(text)) : 0;
}

// A GameServer on 127.0.0.1 (any free port), its loop on a thread of its own,
// and its connections on `connection_threads` loops of their own (none: on
// the server's loop). Its world (and player bus) are those open_world (and
// open_player_bus) make for `options`, with `density` and no variation, or
// what `make_world` makes (and `bus`, or what `make_bus` makes, when given).
class RunningServer {
public:
    using WorldMaker = std::function<std::unique_ptr<World>(boost::asio::io_service&, const ServerOptions&)>;
    using BusMaker = std::function<std::unique_ptr<PlayerBus>(boost::asio::io_service&, const ServerOptions&)>;

    explicit RunningServer(ServerOptions options = test_options(), double density = 0.2,
                           int connection_threads = default_connection_threads(),
                           const WorldMaker& make_world = nullptr, std::unique_ptr<PlayerBus> bus = nullptr,
                           const BusMaker& make_bus = nullptr)
        : connection_loops_(connection_threads) {
        options.density = density;
        options.variation = 0.0;
        const boost::asio::ip::tcp::endpoint any_port(boost::asio::ip::address_v4::loopback(), 0);
        if (!bus) bus = make_bus ? make_bus(io_, options) : open_player_bus(io_, options);
        server_ = std::make_unique<GameServer>(io_, any_port, options,
                                               make_world ? make_world(io_, options) : open_world(io_, options),
                                               std::move(bus), connection_loops_.loops());
        port_ = server_->port();
        thread_ = std::thread([this] { io_.run_for(SERVER_DEADLINE); });
    }
    // A test that cares whether the world was saved calls stop() itself.
    ~RunningServer() {
        try {
            stop();
        } catch (const std::exception&) {
        }
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Stops the server (which saves its world) and waits for its loop to
    // end. Throws the StoreError of a world that could not be saved.
    void stop() {
        if (!thread_.joinable()) return;
        std::exception_ptr failure;
        boost::asio::post(io_, [this, &failure] {
            try {
                server_->stop();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        thread_.join();
        connection_loops_.stop();
        if (failure) std::rethrow_exception(failure);
    }

    // Runs fn on the server's thread and returns its result.
    template <typename Fn>
    auto call(Fn fn) -> decltype(fn(std::declval<GameServer&>())) {
        using Result = decltype(fn(std::declval<GameServer&>()));
        auto task = std::make_shared<std::packaged_task<Result()>>([this, fn] { return fn(*server_); });
        auto result = task->get_future();
        boost::asio::post(io_, [task] { (*task)(); });
        if (result.wait_for(REPLY_TIMEOUT) != std::future_status::ready)
            throw std::runtime_error("server thread did not answer");
        return result.get();
    }

    // Holds the server's loop up for `how_long` (a stall of the server),
    // without waiting for it.
    void stall(std::chrono::milliseconds how_long) {
        boost::asio::post(io_, [how_long] { std::this_thread::sleep_for(how_long); });
    }

    // Sends now what waits for the server's tick (chunk changes after the
    // first in a tick, joins, moves, quits).
    void tick() {
        call([](GameServer& s) {
            s.tick_now();
            return 0;
        });
    }

    // The 256 bytes of a chunk as the server's world has it now, mines and
    // numbers included.
    std::string raw_chunk(int cx, int cy) {
        return call([cx, cy](GameServer& s) {
            const Chunk chunk = s.world().inspect(Coordinates(cx, cy));
            char* bytes = chunk.serialize();
            std::string copy(bytes, Chunk::BYTE_SIZE);
            delete[] bytes;
            return copy;
        });
    }

private:
    // Outlives the server's loop, whose handlers may hold connections.
    ConnectionLoops connection_loops_;
    boost::asio::io_service io_;
    std::unique_ptr<GameServer> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A whole file's bytes ("" when it cannot be read).
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string frame_of_body(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    return frame + body;
}

inline MessageWrapper join_at(int x, int y) {
    MessageWrapper m;
    m.set_type(MessageWrapper::PLAYER_JOIN);
    m.mutable_playerjoin()->set_x(x);
    m.mutable_playerjoin()->set_y(y);
    return m;
}
inline MessageWrapper move_to(int x, int y) {
    MessageWrapper m;
    m.set_type(MessageWrapper::CURSOR_MOVE);
    m.mutable_cursormove()->set_x(x);
    m.mutable_cursormove()->set_y(y);
    return m;
}
inline MessageWrapper chunk_request(int cx, int cy) {
    MessageWrapper m;
    m.set_type(MessageWrapper::CHUNK_REQUEST);
    m.mutable_chunkrequest()->set_x(cx);
    m.mutable_chunkrequest()->set_y(cy);
    return m;
}
inline MessageWrapper open_at(int x, int y) {
    MessageWrapper m;
    m.set_type(MessageWrapper::SQUARE_OPEN);
    m.mutable_squareopen()->set_x(x);
    m.mutable_squareopen()->set_y(y);
    return m;
}
inline MessageWrapper flag_at(int x, int y) {
    MessageWrapper m;
    m.set_type(MessageWrapper::SQUARE_FLAG);
    m.mutable_squareflag()->set_x(x);
    m.mutable_squareflag()->set_y(y);
    return m;
}
inline MessageWrapper clear_at(int x, int y) {
    MessageWrapper m;
    m.set_type(MessageWrapper::CLEAR_AT);
    m.mutable_clearat()->set_x(x);
    m.mutable_clearat()->set_y(y);
    return m;
}

inline std::function<bool(const MessageWrapper&)> join_of(int id) {
    return [id](const MessageWrapper& m) {
        return m.type() == MessageWrapper::PLAYER_JOIN && m.playerjoin().id() == id;
    };
}

inline std::function<bool(const MessageWrapper&)> quit_of(int id) {
    return [id](const MessageWrapper& m) {
        return m.type() == MessageWrapper::PLAYER_QUIT && m.playerquit().id() == id;
    };
}

// True when every square byte shows only what a player may know: an
// opened square anything, a flagged or closed one nothing but its state.
inline bool reveals_nothing_hidden(const std::string& data) {
    if (data.size() != 256) return false;
    for (char c : data) {
        const auto b = static_cast<unsigned char>(c);
        const unsigned state = b & 0x07;
        if (state == 1) continue;
        if (!((state == 0 || state == 2) && b == state)) return false;
    }
    return true;
}

// One player's connection on a plain blocking socket; every wait is bounded.
class TestPlayer {
public:
    // `source`: the loopback address to connect from (127.0.0.1 when null).
    explicit TestPlayer(std::uint16_t port, int receive_buffer = 0, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
                throw std::runtime_error(std::string("cannot bind to ") + source);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    ~TestPlayer() { disconnect(); }
    TestPlayer(const TestPlayer&) = delete;
    TestPlayer& operator=(const TestPlayer&) = delete;

    void disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // False when the server has already closed the connection.
    bool send_raw(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(const MessageWrapper& msg) { return send_raw(frame_of_body(msg.SerializeAsString())); }

    // The next message, or none on time-out or end of stream. Every
    // CHUNK_BYTES is checked for hidden information and kept in `chunks`.
    boost::optional<MessageWrapper> receive(std::chrono::milliseconds timeout = REPLY_TIMEOUT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (input_.size() >= 4) {
                const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
                const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                      (std::size_t{p[2]} << 8) | std::size_t{p[3]};
                if (input_.size() >= 4 + n) {
                    MessageWrapper msg;
                    const bool parsed = msg.ParseFromArray(input_.data() + 4, static_cast<int>(n));
                    input_.erase(0, 4 + n);
                    if (!parsed) throw std::runtime_error("server sent a body that does not parse");
                    note(msg);
                    return msg;
                }
            }
            if (!fill(deadline)) return boost::none;
        }
    }

    // Messages up to and including the first that `is_last` accepts; none
    // when it does not come in time.
    boost::optional<std::vector<MessageWrapper>> receive_until(
        const std::function<bool(const MessageWrapper&)>& is_last,
        std::chrono::milliseconds timeout = REPLY_TIMEOUT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<MessageWrapper> got;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return boost::none;
            auto msg = receive(left);
            if (!msg) return boost::none;
            got.push_back(*msg);
            if (is_last(*msg)) return got;
        }
    }

    // Joins and returns the welcome.
    MessageWrapper join(int x = 0, int y = 0) {
        send(join_at(x, y));
        auto got = receive_until([](const MessageWrapper& m) { return m.type() == MessageWrapper::WELCOME; });
        if (!got) throw std::runtime_error("no welcome");
        id_ = got->back().welcome().your_id();
        return got->back();
    }

    // Requests chunk (cx, cy) and returns the messages that came before
    // its answer, the answer last. Used as a fence: the server handles
    // requests in order, so all it sent before is in the list.
    boost::optional<std::vector<MessageWrapper>> fetch_chunk(int cx, int cy) {
        send(chunk_request(cx, cy));
        return receive_until([cx, cy](const MessageWrapper& m) {
            return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().x() == cx &&
                   m.chunkbytes().y() == cy;
        });
    }

    // True when the server ends the connection within `timeout`; anything
    // it sends first is read and dropped.
    bool closed_by_server(std::chrono::milliseconds timeout = REPLY_TIMEOUT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
        return false;
    }

    int id() const { return id_; }
    // The last bytes received for each chunk.
    std::map<std::pair<int, int>, std::string> chunks;
    // CHUNK_BYTES that showed something a player may not know.
    int hidden_leaks = 0;
    int chunk_messages = 0;

private:
    void note(const MessageWrapper& msg) {
        if (msg.type() != MessageWrapper::CHUNK_BYTES) return;
        ++chunk_messages;
        if (!reveals_nothing_hidden(msg.chunkbytes().data())) ++hidden_leaks;
        chunks[{msg.chunkbytes().x(), msg.chunkbytes().y()}] = msg.chunkbytes().data();
    }

    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        input_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    int id_ = 0;
    std::string input_;
};

}  // namespace gk::server::test

#endif

#pragma once

// Helpers for the networking tests: a loopback peer built on plain POSIX
// sockets (so it shares no code with the client under test), a port that
// refuses connections, a log capture and a bounded event-loop pump.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>

#include <gtest/gtest.h>

#include <gk/testing/LogCapture.h>
#include <gk/testing/RunLoop.h>

#include "gridlark.pb.h"

namespace gk::test {

using namespace std::chrono_literals;

// Frame bytes built by hand: big-endian length, then the body.
inline std::string frame_of_body(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    return frame + body;
}

inline std::string frame_of(const message::MessageWrapper& msg) {
    return frame_of_body(msg.SerializeAsString());
}

// Splits a byte stream into frame bodies; a trailing partial frame is left out.
inline std::vector<std::string> split_frames(const std::string& bytes) {
    std::vector<std::string> bodies;
    std::size_t pos = 0;
    while (bytes.size() - pos >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                              (std::size_t{p[2]} << 8) | std::size_t{p[3]};
        if (bytes.size() - pos - 4 < n) break;
        bodies.push_back(bytes.substr(pos + 4, n));
        pos += 4 + n;
    }
    return bodies;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A TCP socket bound to a free loopback port. Without listen() it refuses
// every connection to that port, for as long as it lives.
class BoundSocket {
public:
    explicit BoundSocket(bool ipv6 = false) : ipv6_(ipv6) {
        fd_.reset(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
        if (fd_.get() < 0) throw std::runtime_error("socket");
        const int one = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ipv6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_loopback;
            if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                throw std::runtime_error("bind [::1]");
            socklen_t len = sizeof addr;
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin6_port);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                throw std::runtime_error("bind 127.0.0.1");
            socklen_t len = sizeof addr;
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin_port);
        }
    }
    std::uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    bool ipv6() const { return ipv6_; }

protected:
    Fd fd_;
    bool ipv6_;
    std::uint16_t port_ = 0;
};

// The server end of one connection. Accepts one client, collects every
// byte it sends on a background thread, and writes bytes in small pieces.
class LoopbackPeer : public BoundSocket {
public:
    explicit LoopbackPeer(bool ipv6 = false) : BoundSocket(ipv6) {
        if (::listen(fd_.get(), 4) != 0) throw std::runtime_error("listen");
    }
    ~LoopbackPeer() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

    // Waits up to `timeout` for the client, then starts collecting its bytes.
    bool accept(std::chrono::milliseconds timeout = 3000ms) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        conn_.reset(::accept(fd_.get(), nullptr, nullptr));
        if (conn_.get() < 0) return false;
        const int one = 1;
        ::setsockopt(conn_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }

    // Writes `bytes` as separate send() calls of at most `piece` bytes.
    void send(const std::string& bytes, std::size_t piece = 3) {
        for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
            const std::size_t n = std::min(piece, bytes.size() - pos);
            if (::send(conn_.get(), bytes.data() + pos, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                throw std::runtime_error("peer send");
        }
    }
    void send_frame(const message::MessageWrapper& msg, std::size_t piece = 3) {
        send(frame_of(msg), piece);
    }

    // Ends the connection from this side.
    void close_connection() {
        ::shutdown(conn_.get(), SHUT_RDWR);
    }

    std::string received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<message::MessageWrapper> frames() const {
        std::vector<message::MessageWrapper> out;
        for (const std::string& body : split_frames(received())) {
            out.emplace_back();
            out.back().ParseFromString(body);
        }
        return out;
    }
    std::size_t frame_count() const { return split_frames(received()).size(); }

private:
    void read_loop() {
        char buf[4096];
        while (!stop_) {
            pollfd p{conn_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const ssize_t n = ::recv(conn_.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buf, static_cast<std::size_t>(n));
        }
    }

    Fd conn_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string received_;
};

}  // namespace gk::test

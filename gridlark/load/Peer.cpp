/*
 * Two clients for the framed protocol, one asynchronous and one blocking. In Peer, connect()
 * starts a chain of reads and a chain of writes on the socket's loop, each step starting the next;
 * received bytes are cut into frames and the wanted types go to the handler. Failures of both
 * chains meet in end(), which reports once, while close() is the owner's own ending and reports
 * nothing. BlockingClient does its work on the caller's thread, and signals a lost connection by
 * an exception.
 */
#include "Peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gk::load {

namespace {
// Read buffer of a peer reading at full speed.
constexpr std::size_t READ_SIZE = 16 * 1024;
// Receive buffer of a paced reader: small, so the backlog stays at the server.
constexpr int PACED_RECEIVE_BUFFER = 16 * 1024;
}  // namespace

// Replaces the earlier types and handler. Without a handler, frames are counted but not decoded.
void Peer::on_messages(std::vector<int> types, MessageHandler handler) {
    wanted_types_ = std::move(types);
    on_message_ = std::move(handler);
}

void Peer::connect(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source,
                   std::function<void(bool)> done) {
    boost::system::error_code ec;
    open_bound(socket_, source, ec);
    // Set before connecting, so that the window offered to the server is small from the start.
    if (!ec && paced_rate_ > 0) socket_.set_option(asio::socket_base::receive_buffer_size(PACED_RECEIVE_BUFFER), ec);
    if (ec) {
        // Posted rather than called, so the callback does not run inside connect() itself.
        asio::post(socket_.get_executor(), [done] { done(false); });
        return;
    }
    auto self = shared_from_this();
    socket_.async_connect(server, [self, done](const boost::system::error_code& connect_ec) {
        if (connect_ec || self->closed_) {
            done(false);
            return;
        }
        self->connected_ = true;
        boost::system::error_code ignored;
        self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        self->read_more();
        // Sends what was queued by send() while the connection was still being made.
        self->write_more();
        done(true);
    });
}

void Peer::send(const MessageWrapper& msg) { send_bytes(gk::encode_frame(msg)); }

void Peer::send_bytes(const std::vector<char>& bytes) {
    // Messages for a connection that is over are dropped without an error.
    if (closed_ || ended_) return;
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
    write_more();
}

void Peer::write_more() {
    if (!connected_ || writing_ || outgoing_.empty() || closed_ || ended_) return;
    // The buffer being written must not change, so new messages collect in outgoing_ meanwhile.
    // Whatever gathers during one write leaves together in the next.
    in_flight_.swap(outgoing_);
    outgoing_.clear();
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(in_flight_), [self](const boost::system::error_code& ec, std::size_t n) {
        self->writing_ = false;
        self->bytes_out_ += static_cast<long long>(n);
        self->in_flight_.clear();
        if (ec) {
            self->end(ec);
            return;
        }
        self->write_more();
    });
}

void Peer::read_more() {
    if (closed_ || ended_) return;
    // At 64000 bytes a second a paced read takes up to 640 bytes; at 1000 the share would be 10
    // and is raised to 64.
    std::size_t size = READ_SIZE;
    // A paced reader takes a hundredth of a second's worth at a time.
    if (paced_rate_ > 0) size = std::clamp<std::size_t>(static_cast<std::size_t>(paced_rate_ / 100), 64, READ_SIZE);
    input_.resize(size);
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(input_), [self](const boost::system::error_code& ec, std::size_t n) {
        if (ec) {
            self->end(ec);
            return;
        }
        self->handle_read(n);
    });
}

void Peer::handle_read(std::size_t n) {
    // The read may have completed just before close() was called, with its handler still queued.
    if (closed_) return;
    bytes_in_ += static_cast<long long>(n);
    frames_.append(input_.data(), n);
    const char* body = nullptr;
    std::uint32_t size = 0;
    while (frames_.next(body, size)) {
        ++frames_in_;
        if (!on_message_) continue;
        // Looking at the type first avoids decoding messages nobody asked for.
        const int type = peek_type(body, size);
        if (std::find(wanted_types_.begin(), wanted_types_.end(), type) == wanted_types_.end()) continue;
        // One message object is reused for all frames, so a handler must copy what it wants to
        // keep.
        scratch_.Clear();
        if (gk::decode_frame_body(body, size, scratch_)) on_message_(scratch_);
        // The handler may have called close() on this peer.
        if (closed_) return;
    }
    if (paced_rate_ <= 0) {
        read_more();
        return;
    }
    // The pause matches the bytes just read: 640 bytes at 64000 a second wait 10 ms, which holds
    // the average near the wanted rate.
    pace_timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / paced_rate_)));
    auto self = shared_from_this();
    pace_timer_.async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->read_more();
    });
}

void Peer::end(const boost::system::error_code& ec) {
    // After close() the aborted read and write still report errors; this keeps them from reaching
    // on_end_.
    if (closed_ || ended_) return;
    ended_ = true;
    ended_at_ = Clock::now();
    end_reason_ = ec == asio::error::eof ? "closed by the server" : ec.message();
    boost::system::error_code ignored;
    socket_.close(ignored);
    pace_timer_.cancel();
    if (on_end_) on_end_();
}

void Peer::close(bool reset) {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
    pace_timer_.cancel();
}

BlockingClient::BlockingClient(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source) {
    fd_ = connect_blocking(server, source, std::chrono::seconds(5));
    if (fd_ < 0)
        throw std::runtime_error("cannot connect to " + server.address().to_string() + ":" +
                                 std::to_string(server.port()) + " from " + source.to_string() + ": " +
                                 std::strerror(errno));
}

BlockingClient::~BlockingClient() {
    if (fd_ >= 0) ::close(fd_);
}

void BlockingClient::send(const MessageWrapper& msg) {
    const std::vector<char> frame = gk::encode_frame(msg);
    std::size_t done = 0;
    while (done < frame.size()) {
        // The kernel may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ConnectionClosed("the server closed the connection");
        done += static_cast<std::size_t>(n);
    }
    bytes_out_ += static_cast<long long>(frame.size());
}

// Returns false only when the deadline passes; a closed connection, an oversize frame or an
// unparsable one throws.
bool BlockingClient::receive(MessageWrapper& msg, Clock::time_point deadline) {
    for (;;) {
        const char* body = nullptr;
        std::uint32_t size = 0;
        // Frames already buffered come before the deadline test, so one is returned even when the
        // time is up.
        if (frames_.next(body, size)) {
            if (!gk::decode_frame_body(body, size, msg)) throw std::runtime_error("unparsable frame from the server");
            return true;
        }
        if (frames_.broken()) throw std::runtime_error("oversize frame from the server");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 100 ms at a time and then works out the rest anew: 250 ms left become
        // waits of about 100, 100 and 50. A timeout or an interrupted poll just goes round again.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (ready <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ConnectionClosed("the server closed the connection");
        bytes_in_ += n;
        frames_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Messages of other types are read and dropped. After a false result msg may hold the last of
// them.
bool BlockingClient::receive_until(int type, MessageWrapper& msg, Clock::time_point deadline) {
    while (receive(msg, deadline))
        if (msg.type() == type) return true;
    return false;
}

}  // namespace gk::load

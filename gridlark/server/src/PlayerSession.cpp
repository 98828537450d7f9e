#include "PlayerSession.h"

#include <cstring>

#include <boost/log/trivial.hpp>

#include <gk/wire/Framing.h>
#include <gk/server/GameServer.h>

namespace gk::server {

namespace {
// One gathering write takes at most this much.
constexpr std::size_t WRITE_PIECES = 64;
constexpr std::size_t WRITE_BYTES = 256 * 1024;
}  // namespace

PlayerSession::PlayerSession(GameServer& server, boost::asio::ip::tcp::socket socket, int id,
                             const ServerLimits& limits)
    : server_(server),
      socket_(std::move(socket)),
      id_(id),
      limits_(limits),
      connected_at_(Clock::now()),
      stall_seen_(server.stalled_time(connected_at_)),
      chunk_budget_(limits.chunk_request_burst, limits.chunk_request_rate, Clock::now()),
      action_budget_(limits.action_burst, limits.action_rate, Clock::now()),
      // Room for one whole frame of the largest accepted size, so a frame
      // never has to wait for more space than this.
      input_(FRAME_HEADER_SIZE + limits.max_inbound_body) {
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) address_ = peer.address();
}

void PlayerSession::start() {
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    read_more();
}

void PlayerSession::read_more() {
    auto self = shared_from_this();
    socket_.async_read_some(
        boost::asio::buffer(input_.data() + input_used_, input_.size() - input_used_),
        [self](const boost::system::error_code& ec, std::size_t bytes) { self->handle_read(ec, bytes); });
}

void PlayerSession::handle_read(const boost::system::error_code& ec, std::size_t bytes) {
    if (closed_) return;
    if (ec) {
        if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
            close("disconnected", false);
        else
            close("read failed: " + ec.message(), false);
        return;
    }
    // Time the server spent not reading (a stall of its own) was time in
    // which the client went on at its pace: what piled up is no burst.
    const auto stalled = server_.stalled_time(Clock::now());
    chunk_budget_.credit(stalled - stall_seen_);
    action_budget_.credit(stalled - stall_seen_);
    stall_seen_ = stalled;

    input_used_ += bytes;
    if (!process_input()) return;
    // Asked only when there is credit to end: it costs a system call.
    if (chunk_budget_.has_credit() || action_budget_.has_credit()) {
        boost::system::error_code available_ec;
        if (socket_.available(available_ec) == 0) {
            chunk_budget_.forget_credit();
            action_budget_.forget_credit();
        }
    }
    read_more();
}

bool PlayerSession::process_input() {
    std::size_t start = 0;
    while (input_used_ - start >= FRAME_HEADER_SIZE) {
        const auto* header = reinterpret_cast<const unsigned char*>(input_.data() + start);
        const std::uint32_t body_size = decode_frame_length(header);
        if (body_size > limits_.max_inbound_body) {
            close("frame body of " + std::to_string(body_size) + " bytes is over the limit of " +
                      std::to_string(limits_.max_inbound_body),
                  true);
            return false;
        }
        if (input_used_ - start < FRAME_HEADER_SIZE + body_size) break;
        const char* body = input_.data() + start + FRAME_HEADER_SIZE;
        scratch_.Clear();
        if (!decode_frame_body(body, body_size, scratch_)) {
            close("frame body does not parse as a message", true);
            return false;
        }
        start += FRAME_HEADER_SIZE + body_size;
        server_.handle_message(*this, scratch_);
        if (closed_) return false;
    }
    if (start > 0) {
        std::memmove(input_.data(), input_.data() + start, input_used_ - start);
        input_used_ -= start;
    }
    return true;
}

void PlayerSession::mark_backlog() {
    if (backlog_since_ == Clock::time_point{}) backlog_since_ = Clock::now();
}

void PlayerSession::queue_shared(const SendQueue::Shared& buffer, std::size_t begin, std::size_t end) {
    if (closed_) return;
    if (queue_.bytes() + (end - begin) > limits_.max_outgoing_bytes) {
        close("more than " + std::to_string(limits_.max_outgoing_bytes) +
                  " bytes queued unread; the client does not keep up",
              true);
        return;
    }
    queue_.push(buffer, begin, end);
    mark_backlog();
}

void PlayerSession::send_frame(const char* data, std::size_t size) {
    if (closed_) return;
    if (queue_.bytes() + size > limits_.max_outgoing_bytes) {
        close("more than " + std::to_string(limits_.max_outgoing_bytes) +
                  " bytes queued unread; the client does not keep up",
              true);
        return;
    }
    queue_.push_copy(data, size);
    mark_backlog();
    write_soon();
}

void PlayerSession::send_shared(const SendQueue::Shared& frame) {
    queue_shared(frame, 0, frame->size());
    if (!closed_) write_soon();
}

void PlayerSession::write_soon() {
    // Frames queued while the loop works through what is ready now go out
    // in one write; a write in flight picks them up when it completes.
    if (write_in_flight_ || flush_posted_) return;
    flush_posted_ = true;
    auto self = shared_from_this();
    boost::asio::post(server_.io(), [self] {
        self->flush_posted_ = false;
        self->write_more();
    });
}

void PlayerSession::flush() {
    // A write in flight takes the rest when it completes.
    if (!write_in_flight_) write_more();
}

void PlayerSession::write_more() {
    if (write_in_flight_ || queue_.empty() || closed_) return;
    queue_.start_write(gathered_, WRITE_PIECES, WRITE_BYTES);
    write_in_flight_ = true;
    auto self = shared_from_this();
    boost::asio::async_write(socket_, gathered_, [self](const boost::system::error_code& ec, std::size_t) {
        self->handle_write(ec);
    });
}

void PlayerSession::handle_write(const boost::system::error_code& ec) {
    write_in_flight_ = false;
    queue_.consume_written();
    if (queue_.empty()) backlog_since_ = Clock::time_point{};
    if (closed_) return;
    if (ec) {
        close("write failed: " + ec.message(), false);
        return;
    }
    // What was queued meanwhile, or cut off by a write's size, goes on.
    if (!queue_.empty())
        write_more();
    else if (!closing_reason_.empty())
        close(closing_reason_, false);
}

void PlayerSession::close_after_sending(const std::string& reason) {
    if (closed_ || !closing_reason_.empty()) return;
    closing_reason_ = reason;
    if (!write_in_flight_ && queue_.empty()) {
        close(reason, false);
        return;
    }
    write_soon();
}

void PlayerSession::close(const std::string& reason, bool misbehaved) {
    if (closed_) return;
    if (misbehaved)
        BOOST_LOG_TRIVIAL(warning) << "Closing connection of player " << id_ << " (" << address_ << "): " << reason;
    else
        BOOST_LOG_TRIVIAL(info) << "Connection of player " << id_ << " closed: " << reason;
    close_socket();
    auto self = shared_from_this();
    boost::asio::post(server_.io(), [self] {
        if (!self->detached_) self->server_.session_closed(self->id_);
    });
}

void PlayerSession::shutdown() {
    detached_ = true;
    close_socket();
}

void PlayerSession::close_socket() {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    queue_.drop_waiting();
}

}  // namespace gk::server

#include "PlayerSession.h"

#include <cstring>

#include <boost/log/trivial.hpp>

#include <gk/wire/Framing.h>
#include <gk/server/GameServer.h>

#include "ServerMetrics.h"
#include "StallMeter.h"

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
      loop_(static_cast<boost::asio::io_context&>(
          boost::asio::query(socket_.get_executor(), boost::asio::execution::context))),
      one_loop_(&loop_ == &server.io()),
      id_(id),
      limits_(limits),
      connected_at_(Clock::now()),
      last_message_at_(connected_at_),
      stall_seen_(server.stalls().stalled_time(connected_at_)),
      chunk_budget_(limits.chunk_request_burst, limits.chunk_request_rate, Clock::now()),
      action_budget_(limits.action_burst, limits.action_rate, Clock::now()),
      news_(limits.chunk_news_rate, limits.chunk_news_burst, limits.player_news_rate, limits.player_news_burst,
            Clock::now()),
      // Room for one whole frame of the largest accepted size, so a frame
      // never has to wait for more space than this.
      input_(FRAME_HEADER_SIZE + limits.max_inbound_body) {
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) address_ = peer.address();
}

template <typename Fn>
void PlayerSession::on_server_loop(Fn&& fn) {
    if (one_loop_)
        fn();
    else
        boost::asio::post(server_.io(), std::forward<Fn>(fn));
}

template <typename Fn>
void PlayerSession::on_connection_loop(Fn&& fn) {
    if (one_loop_ || loop_.get_executor().running_in_this_thread())
        fn();
    else
        boost::asio::post(loop_, std::forward<Fn>(fn));
}

void PlayerSession::start() {
    on_connection_loop([self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        self->read_more();
    });
}

void PlayerSession::read_more() {
    auto self = shared_from_this();
    socket_.async_read_some(
        boost::asio::buffer(input_.data() + input_used_, input_.size() - input_used_),
        [self](const boost::system::error_code& ec, std::size_t bytes) { self->handle_read(ec, bytes); });
}

void PlayerSession::handle_read(const boost::system::error_code& ec, std::size_t bytes) {
    if (closed()) return;
    if (ec) {
        if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
            close("disconnected", false);
        else
            close("read failed: " + ec.message(), false);
        return;
    }
    // A read that did not fill the room it was offered took everything the
    // socket held: the backlog, if there was one, is read, and its credit
    // ends. A full read may leave more behind, so the credit stays.
    const bool drained = bytes < input_.size() - input_used_;
    input_used_ += bytes;
    if (!one_loop_) server_.read_waiting();
    on_server_loop([self = shared_from_this(), drained] {
        if (!self->one_loop_) self->server_.read_taken();
        self->take_input(drained);
    });
}

void PlayerSession::take_input(bool drained) {
    if (closed()) return;
    // Time the server spent not reading (a stall of its own) was time in
    // which the client went on at its pace: what piled up is no burst.
    const auto stalled = server_.stalls().stalled_time(Clock::now());
    const bool stalled_since_last = stalled > stall_seen_;
    chunk_budget_.credit(stalled - stall_seen_);
    action_budget_.credit(stalled - stall_seen_);
    stall_seen_ = stalled;

    if (!process_input()) return;
    // On a loop of its own the connection read before the server stalled,
    // and this read waited out the stall: the backlog that piled up
    // meanwhile is still in the socket, whatever the read found then. The
    // next read, made after the stall, tells.
    if (drained && (one_loop_ || !stalled_since_last)) {
        chunk_budget_.forget_credit();
        action_budget_.forget_credit();
    }
    if (one_loop_)
        resume_reading();
    else if (server_.hands_over_in_turns())
        server_.hand_over_read(shared_from_this());
    else
        boost::asio::post(loop_, [self = shared_from_this()] { self->resume_reading(); });
}

void PlayerSession::resume_reading() {
    if (!closed()) read_more();
}

bool PlayerSession::process_input() {
    std::size_t start = 0;
    bool heard_now = false;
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
        if (!heard_now) {
            heard_now = true;
            last_message_at_ = Clock::now();
        }
        server_.handle_message(*this, scratch_);
        if (closed()) return false;
    }
    if (start > 0) {
        std::memmove(input_.data(), input_.data() + start, input_used_ - start);
        input_used_ -= start;
    }
    return true;
}

PlayerSession::Clock::time_point PlayerSession::unread_since() const {
    const std::lock_guard<std::mutex> lock(queue_lock_);
    return unread_since_;
}

std::size_t PlayerSession::queued_bytes() const {
    const std::lock_guard<std::mutex> lock(queue_lock_);
    return queue_.bytes();
}

bool PlayerSession::closing() const {
    if (closed()) return true;
    const std::lock_guard<std::mutex> lock(queue_lock_);
    return !closing_reason_.empty();
}

bool PlayerSession::behind() const {
    const std::lock_guard<std::mutex> lock(queue_lock_);
    return queue_.bytes() > limits_.behind_bytes;
}

void PlayerSession::mark_unread() {
    if (unread_since_ == Clock::time_point{}) unread_since_ = Clock::now();
}

template <typename Push>
void PlayerSession::enqueue(std::size_t size, bool write, Push&& push) {
    if (closed()) return;
    bool queued = false;
    {
        const std::lock_guard<std::mutex> lock(queue_lock_);
        // A connection closing once its last words are out is told
        // nothing more, so that news cannot keep its queue from emptying.
        if (!closing_reason_.empty()) return;
        if (queue_.bytes() + size <= limits_.max_outgoing_bytes) {
            push();
            mark_unread();
            if (write) write_soon();
            queued = true;
        }
    }
    if (queued) {
        if (auto* metrics = server_.metrics()) metrics->queued(size, 1);
        return;
    }
    // Closed outside the lock: closing takes it to drop what waits.
    close("more than " + std::to_string(limits_.max_outgoing_bytes) +
              " bytes queued unread; the client does not keep up",
          true);
}

void PlayerSession::queue_shared(const SendQueue::Shared& buffer, std::size_t begin, std::size_t end) {
    enqueue(end - begin, false, [&] { queue_.push(buffer, begin, end); });
}

void PlayerSession::queue_copy(const char* data, std::size_t size) {
    enqueue(size, false, [&] { queue_.push_copy(data, size); });
}

void PlayerSession::send_frame(const char* data, std::size_t size) {
    enqueue(size, true, [&] { queue_.push_copy(data, size); });
}

void PlayerSession::send_shared(const SendQueue::Shared& frame) {
    enqueue(frame->size(), true, [&] { queue_.push(frame, 0, frame->size()); });
}

void PlayerSession::write_soon() {
    // Frames queued while the loop works through what is ready now go out
    // in one write; a write in flight picks them up when it completes.
    if (write_in_flight_ || flush_posted_) return;
    flush_posted_ = true;
    // Posted one by one from a busy server's loop, each write would wake its
    // connection loop with a system call of its own (at 20,000 players, a
    // third of the server loop's time): then the server hands them over a
    // turn at a time. A server with little waiting posts each at once,
    // which answers soonest.
    if (!one_loop_ && server_.hands_over_in_turns() && server_.io().get_executor().running_in_this_thread()) {
        server_.hand_over_write(shared_from_this());
        return;
    }
    boost::asio::post(loop_, [self = shared_from_this()] { self->posted_write(); });
}

void PlayerSession::posted_write() {
    {
        const std::lock_guard<std::mutex> lock(queue_lock_);
        flush_posted_ = false;
    }
    write_more();
}

void PlayerSession::flush() {
    if (!one_loop_) {
        // The write is made on the connection's loop.
        const std::lock_guard<std::mutex> lock(queue_lock_);
        if (!queue_.empty()) write_soon();
        return;
    }
    // A write in flight takes the rest when it completes.
    write_more();
}

bool PlayerSession::take_write_turn() {
    const std::lock_guard<std::mutex> lock(queue_lock_);
    if (queue_.empty() || write_in_flight_ || flush_posted_ || write_turn_taken_) return false;
    write_turn_taken_ = true;
    return true;
}

void PlayerSession::write_turn() {
    {
        const std::lock_guard<std::mutex> lock(queue_lock_);
        write_turn_taken_ = false;
    }
    write_more();
}

void PlayerSession::write_more() {
    {
        const std::lock_guard<std::mutex> lock(queue_lock_);
        if (write_in_flight_ || queue_.empty() || closed()) return;
        queue_.start_write(gathered_, WRITE_PIECES, WRITE_BYTES);
        write_in_flight_ = true;
    }
    // The pieces in flight stay as they are until consume_written(), so
    // the write needs no lock. As much as the socket takes now: each write
    // that takes anything shows the client reading, however slowly.
    socket_.async_write_some(gathered_,
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t written) {
                                 self->handle_write(ec, written);
                             });
}

void PlayerSession::handle_write(const boost::system::error_code& ec, std::size_t written) {
    {
        const std::lock_guard<std::mutex> lock(queue_lock_);
        write_in_flight_ = false;
        queue_.consume_written(written);
        if (queue_.empty())
            unread_since_ = Clock::time_point{};
        else if (written > 0)
            unread_since_ = Clock::now();
    }
    if (closed()) return;
    if (ec) {
        close("write failed: " + ec.message(), false);
        return;
    }
    // What was queued meanwhile, or cut off by a write's size, goes on.
    // A connection told to close once its last words are out closes now.
    std::string closing;
    {
        const std::lock_guard<std::mutex> lock(queue_lock_);
        if (queue_.empty()) closing = closing_reason_;
    }
    if (!closing.empty())
        close(closing, false);
    else
        write_more();
}

void PlayerSession::close_after_sending(const std::string& reason) {
    if (closed()) return;
    {
        const std::lock_guard<std::mutex> lock(queue_lock_);
        if (!closing_reason_.empty()) return;
        closing_reason_ = reason;
        if (write_in_flight_ || !queue_.empty()) {
            write_soon();
            return;
        }
    }
    close(reason, false);
}

void PlayerSession::close(const std::string& reason, bool misbehaved) {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    if (misbehaved)
        BOOST_LOG_TRIVIAL(warning) << "Closing connection of player " << id_ << " (" << address_ << "): " << reason;
    else
        BOOST_LOG_TRIVIAL(info) << "Connection of player " << id_ << " closed: " << reason;
    auto self = shared_from_this();
    on_connection_loop([self] { self->close_socket(); });
    boost::asio::post(server_.io(), [self] {
        if (!self->detached_) self->server_.session_closed(self->id_);
    });
}

void PlayerSession::shutdown() {
    detached_ = true;
    closed_.store(true, std::memory_order_release);
    on_connection_loop([self = shared_from_this()] { self->close_socket(); });
}

void PlayerSession::close_socket() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    const std::lock_guard<std::mutex> lock(queue_lock_);
    queue_.drop_waiting();
}

}  // namespace gk::server

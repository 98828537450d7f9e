#include <gk/Client.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/log/trivial.hpp>

#include <gk/wire/Framing.h>

namespace gk {

using boost::placeholders::_1;
using boost::placeholders::_2;

namespace {

// Every connection error ends the process; there is no reconnect.
[[noreturn]] void exit_failed() { std::exit(1); }

[[noreturn]] void exit_with_error(const boost::system::error_code& ec) {
    BOOST_LOG_TRIVIAL(info) << "Error: " << ec.message();
    exit_failed();
}

}  // namespace

Client::Client(boost::asio::io_service& io_service)
    : resolver_(io_service), socket_(io_service), io_service(io_service),
      in_buffer_(READ_AHEAD) {}

void Client::connect(const std::string& ip, const std::string& port) {
    resolver_.async_resolve(
        ip, port, tcp::resolver::address_configured,
        [this](const boost::system::error_code& ec, tcp::resolver::results_type results) {
            handle_resolve(ec, results);
        });
}

void Client::handle_resolve(const boost::system::error_code& ec, tcp::resolver::iterator ep_iter) {
    if (ec) exit_with_error(ec);
    if (ep_iter == tcp::resolver::iterator()) {
        // A successful lookup always names at least one endpoint; an empty
        // list is handled like a lookup that found nothing.
        exit_with_error(boost::asio::error::host_not_found);
    }
    connect_next(ep_iter);
}

void Client::connect_next(tcp::resolver::iterator ep_iter) {
    const tcp::endpoint endpoint = *ep_iter;
    ++ep_iter;
    socket_.async_connect(endpoint, boost::bind(&Client::handle_connect, this, _1, ep_iter));
}

void Client::handle_connect(const boost::system::error_code& ec, tcp::resolver::iterator ep_iter) {
    if (!ec) {
        ev_connected();
        start_read();
        return;
    }
    // The next endpoint may be of another address family: start from a
    // fresh socket.
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (ep_iter == tcp::resolver::iterator()) exit_with_error(ec);
    connect_next(ep_iter);
}

void Client::start_read() {
    for (int handled = 0; handled < FRAMES_PER_TURN; ++handled) {
        const std::size_t buffered = in_end_ - in_begin_;
        if (buffered < FRAME_HEADER_SIZE) break;
        const auto* header = reinterpret_cast<const unsigned char*>(in_buffer_.data() + in_begin_);
        const std::uint32_t length = decode_frame_length(header);
        // A larger body is refused like a failed read rather than allocated.
        if (length > MAX_FRAME_BODY) exit_failed();
        const std::size_t frame_size = FRAME_HEADER_SIZE + std::size_t{length};
        if (buffered < frame_size) {
            if (frame_size <= in_buffer_.size()) break;
            // Too large for the read-ahead buffer: take what is here, read
            // the rest straight into the body's own buffer.
            auto body = std::make_shared<BodyBuffer>(length);
            const std::size_t have = buffered - FRAME_HEADER_SIZE;
            std::memcpy(body->data(), in_buffer_.data() + in_begin_ + FRAME_HEADER_SIZE, have);
            in_begin_ = in_end_ = 0;
            boost::asio::async_read(
                socket_, boost::asio::buffer(body->data() + have, length - have),
                boost::bind(&Client::message_callback, this, length, body, _1, _2));
            return;
        }
        const char* body = in_buffer_.data() + in_begin_ + FRAME_HEADER_SIZE;
        in_begin_ += frame_size;
        handle_frame(body, length);
        if (handled + 1 == FRAMES_PER_TURN) {
            // Let other event sources run before the next batch.
            boost::asio::post(io_service, [this] { start_read(); });
            return;
        }
    }
    // Keep the partial frame at the front and fill the rest of the buffer.
    const std::size_t buffered = in_end_ - in_begin_;
    std::memmove(in_buffer_.data(), in_buffer_.data() + in_begin_, buffered);
    in_begin_ = 0;
    in_end_ = buffered;
    socket_.async_read_some(boost::asio::buffer(in_buffer_.data() + in_end_, in_buffer_.size() - in_end_),
                            boost::bind(&Client::read_callback, this, _1, _2));
}

void Client::read_callback(const boost::system::error_code& ec, std::size_t nbytes) {
    // End of stream included: the server is gone.
    if (ec) exit_failed();
    in_end_ += nbytes;
    start_read();
}

void Client::message_callback(std::uint32_t length, std::shared_ptr<BodyBuffer> data,
                              const boost::system::error_code& ec, std::size_t /*nbytes*/) {
    if (ec) exit_failed();
    handle_frame(data->data(), length);
    data.reset();
    start_read();
}

void Client::handle_frame(const char* body, std::uint32_t length) {
    message::MessageWrapper wrapper;
    // A body that does not parse is used as far as it was decoded.
    decode_frame_body(body, length, wrapper);
    // The stream expression runs only when some sink accepts the record, so
    // a filtered-out record costs no DebugString.
    BOOST_LOG_TRIVIAL(info) << "Message received: " << wrapper.DebugString();
    dispatch(wrapper);
}

void Client::dispatch(const message::MessageWrapper& wrapper) {
    using message::MessageWrapper;
    switch (wrapper.type()) {
    case MessageWrapper::CURSOR_MOVE:
        ev_cursor_move(wrapper.cursormove());
        break;
    case MessageWrapper::PLAYER_JOIN:
        ev_player_join(wrapper.playerjoin());
        break;
    case MessageWrapper::PLAYER_QUIT:
        ev_player_quit(wrapper.playerquit());
        break;
    case MessageWrapper::WELCOME:
        ev_welcome(wrapper.welcome());
        break;
    case MessageWrapper::CHUNK_BYTES:
        ev_update_chunk(wrapper.chunkbytes());
        break;
    case MessageWrapper::SQUARE_FLAG:
    case MessageWrapper::SQUARE_OPEN:
    case MessageWrapper::CHUNK_REQUEST:
    case MessageWrapper::CLEAR_AT:
    case MessageWrapper::RANKING_REQUEST:
        // Client-to-server kinds: logged above, nothing else.
        break;
    case MessageWrapper::PLAYER_STATE:
    case MessageWrapper::NEWS:
    case MessageWrapper::RANKING:
        ev_extension(wrapper);
        break;
    }
}

void Client::send_message(const message::MessageWrapper& wrapper) {
    BOOST_LOG_TRIVIAL(info) << "Sending message: " << wrapper.DebugString();
    outgoing_.push_back(encode_frame(wrapper));
    // One write at a time keeps frames whole and in order.
    if (outgoing_.size() == 1) start_write();
}

void Client::start_write() {
    boost::asio::async_write(socket_, boost::asio::buffer(outgoing_.front()),
                             boost::bind(&Client::write_callback, this, _1, _2));
}

void Client::write_callback(const boost::system::error_code& /*ec*/, std::size_t /*nbytes*/) {
    // A failed write drops its frame; a lost connection shows on the read side.
    outgoing_.pop_front();
    if (!outgoing_.empty()) start_write();
}

}  // namespace gk

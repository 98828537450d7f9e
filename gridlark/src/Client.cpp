#include <gk/Client.h>

#include <cstdlib>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/log/trivial.hpp>

#include <gk/Framing.h>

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
    : resolver_(io_service), socket_(io_service), io_service(io_service) {}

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
    auto header = std::make_shared<HeaderBuffer>();
    boost::asio::async_read(socket_, boost::asio::buffer(*header),
                            boost::bind(&Client::header_callback, this, header, _1, _2));
}

void Client::header_callback(std::shared_ptr<HeaderBuffer> data,
                             const boost::system::error_code& ec, std::size_t /*nbytes*/) {
    if (ec) exit_failed();
    const std::uint32_t length = decode_frame_length(data->data());
    // A larger body is refused like a failed read rather than allocated.
    if (length > MAX_FRAME_BODY) exit_failed();
    auto body = std::make_shared<BodyBuffer>(length);
    boost::asio::async_read(socket_, boost::asio::buffer(*body),
                            boost::bind(&Client::message_callback, this, length, body, _1, _2));
}

void Client::message_callback(std::uint32_t length, std::shared_ptr<BodyBuffer> data,
                              const boost::system::error_code& ec, std::size_t /*nbytes*/) {
    if (ec) exit_failed();
    message::MessageWrapper wrapper;
    // A body that does not parse is used as far as it was decoded.
    decode_frame_body(data->data(), length, wrapper);
    data.reset();
    // The stream expression runs only when some sink accepts the record, so
    // a filtered-out record costs no DebugString.
    BOOST_LOG_TRIVIAL(info) << "Message received: " << wrapper.DebugString();
    dispatch(wrapper);
    start_read();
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
        // Client-to-server kinds: logged above, nothing else.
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

#pragma once

// The game's TCP connection to the server. Resolves and connects, then reads
// frames for as long as the process lives and raises one signal per message
// kind; frames and writes the messages the rest of the game hands it.
// Everything runs on the caller's io_service; every connection error ends
// the process with exit status 1.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include "gridlark.pb.h"

namespace gk {

class Client {
public:
    explicit Client(boost::asio::io_service& io_service);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts resolving host `ip` and service `port` and returns at once.
    // Connect the slots first: ev_connected is raised from inside the loop.
    void connect(const std::string& ip, const std::string& port);

    // Logs, frames and queues `wrapper`; frames go out whole and in call
    // order. `wrapper` may be destroyed as soon as this returns.
    void send_message(const message::MessageWrapper& wrapper);

private:
    using tcp = boost::asio::ip::tcp;

    tcp::resolver resolver_;
    tcp::socket socket_;
    boost::asio::io_service& io_service;

public:
    // The references passed point into a message that lives only while the
    // signal is raised; a slot that keeps the data copies it.
    boost::signals2::signal<void()> ev_connected;
    boost::signals2::signal<void(const message::ChunkBytes&)> ev_update_chunk;
    boost::signals2::signal<void(const message::Player&)> ev_player_join;
    boost::signals2::signal<void(const message::Player&)> ev_player_quit;
    boost::signals2::signal<void(const message::CursorMove&)> ev_cursor_move;
    boost::signals2::signal<void(const message::Welcome&)> ev_welcome;
    // The players extension's kinds from the server (PLAYER_STATE, NEWS,
    // RANKING), whole; a server sends them only to a client that asked.
    boost::signals2::signal<void(const message::MessageWrapper&)> ev_extension;

private:
    using BodyBuffer = std::vector<char>;

    // Handles the frames already received, then reads more.
    void start_read();
    void handle_resolve(const boost::system::error_code& ec, tcp::resolver::iterator ep_iter);
    void handle_connect(const boost::system::error_code& ec, tcp::resolver::iterator ep_iter);
    // Completion of a read into the read-ahead buffer.
    void read_callback(const boost::system::error_code& ec, std::size_t nbytes);
    // Completion of the read of a body too large for the read-ahead buffer.
    void message_callback(std::uint32_t length, std::shared_ptr<BodyBuffer> data,
                          const boost::system::error_code& ec, std::size_t nbytes);
    void write_callback(const boost::system::error_code& ec, std::size_t nbytes);

    // Starts the connect to *ep_iter and advances ep_iter past it.
    void connect_next(tcp::resolver::iterator ep_iter);
    // Decodes, logs and dispatches one frame body.
    void handle_frame(const char* body, std::uint32_t length);
    void dispatch(const message::MessageWrapper& wrapper);
    // Writes the frame at the front of outgoing_.
    void start_write();

    // Bytes received but not yet handled: in_buffer_[in_begin_, in_end_).
    // Reading ahead takes many small frames per system call; a body larger
    // than the buffer is read into a buffer of its own.
    static constexpr std::size_t READ_AHEAD = 64 * 1024;
    // Frames handled in one turn of the loop before other handlers get theirs.
    static constexpr int FRAMES_PER_TURN = 64;
    std::vector<char> in_buffer_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;

    // Frames not yet fully written; the front one is being written.
    std::deque<std::vector<char>> outgoing_;

    // Lets tests hand a fixed endpoint list straight to handle_resolve.
    friend struct ClientTestAccess;
};

}  // namespace gk

#ifndef GK_LOAD_PEER_H
#define GK_LOAD_PEER_H

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Wire.h"

namespace gk::load {

// One client connection driven by an io_service: connects from a source
// address, writes what it is given in order, reads everything the server
// sends (as fast as it comes, or paced), counts bytes and frames, and hands
// its owner the messages of the types it asked for. Every call but the
// counters belongs on the io_service's thread.
class Peer : public std::enable_shared_from_this<Peer> {
public:
    using MessageHandler = std::function<void(const MessageWrapper&)>;
    using EndHandler = std::function<void()>;

    explicit Peer(asio::io_service& io) : socket_(io), pace_timer_(io) {}

    // Messages of these types are parsed and passed to `handler`; the
    // others are only counted.
    void on_messages(std::vector<int> types, MessageHandler handler);
    // Called once when the server ends the connection (end of stream, reset
    // or failed write), not when close() ends it.
    void on_end(EndHandler handler) { on_end_ = std::move(handler); }
    // Reads no more than `bytes_per_second`, through a small receive
    // buffer, so unread bytes wait at the server. Before connect().
    void read_paced(double bytes_per_second) { paced_rate_ = bytes_per_second; }
    // From now on reads as fast as bytes come.
    void read_freely() { paced_rate_ = 0; }

    // Connects from `source`; `done(true)` once connected, `done(false)` if
    // it could not.
    void connect(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source,
                 std::function<void(bool)> done);
    void send(const MessageWrapper& msg);
    void send_bytes(const std::vector<char>& bytes);
    // Ends the connection from this side (with a reset when `reset`).
    void close(bool reset = false);

    // Connected, and ended by neither side.
    bool live() const { return connected_ && !ended_ && !closed_; }
    bool ended_by_server() const { return ended_; }
    const std::string& end_reason() const { return end_reason_; }
    Clock::time_point ended_at() const { return ended_at_; }

    long long bytes_in() const { return bytes_in_; }
    long long bytes_out() const { return bytes_out_; }
    long long frames_in() const { return frames_in_; }

private:
    void read_more();
    void handle_read(std::size_t n);
    void write_more();
    void end(const boost::system::error_code& ec);

    asio::ip::tcp::socket socket_;
    asio::steady_timer pace_timer_;
    FrameSplitter frames_;
    std::vector<char> input_;
    std::vector<char> outgoing_, in_flight_;
    bool writing_ = false;
    bool connected_ = false;
    bool closed_ = false;
    std::atomic<bool> ended_{false};
    std::string end_reason_;
    Clock::time_point ended_at_{};
    double paced_rate_ = 0;
    std::vector<int> wanted_types_;
    MessageHandler on_message_;
    EndHandler on_end_;
    MessageWrapper scratch_;
    std::atomic<long long> bytes_in_{0}, bytes_out_{0}, frames_in_{0};
};

// The server ended a blocking client's connection.
struct ConnectionClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A blocking loopback connection with time-outs, for clients that wait for
// each answer in turn.
class BlockingClient {
public:
    // Throws std::runtime_error when it cannot connect within 5 s.
    BlockingClient(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source);
    ~BlockingClient();
    BlockingClient(const BlockingClient&) = delete;
    BlockingClient& operator=(const BlockingClient&) = delete;

    // Throws ConnectionClosed when the server has closed the connection.
    void send(const MessageWrapper& msg);
    // The next message, or false at the deadline. Throws ConnectionClosed
    // when the server closes the connection, std::runtime_error on bytes
    // that are not frames.
    bool receive(MessageWrapper& msg, Clock::time_point deadline);
    // Receives until a message of `type` (true) or the deadline (false).
    bool receive_until(int type, MessageWrapper& msg, Clock::time_point deadline);

    long long bytes_in() const { return bytes_in_; }
    long long bytes_out() const { return bytes_out_; }

private:
    int fd_ = -1;
    FrameSplitter frames_;
    long long bytes_in_ = 0, bytes_out_ = 0;
};

}  // namespace gk::load

#endif

#ifndef GK_SERVER_PLAYERSESSION_H
#define GK_SERVER_PLAYERSESSION_H

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>

#include <gk/Typedefs.h>
#include <gk/Utils.h>
#include <gk/server/ReceiverNews.h>
#include <gk/server/SendQueue.h>
#include <gk/server/ServerOptions.h>
#include <gk/server/TokenBucket.h>

#include "gridlark.pb.h"

namespace gk::server {

class GameServer;

// One client connection: reads frames and hands each message to the
// server, queues outgoing frames and writes them with gathering writes,
// and keeps the player's own state (id, cursor, request budgets), which the
// server changes only through the operations below. Which chunks it holds
// is ChunkAudiences' business.
//
// Its socket lives on a connection loop, which may be the server's own
// loop or one of several run by threads of their own. Reading and writing
// happen on the connection loop; the messages are handled, and the
// player's state is kept, on the server's loop. What was read is handed to
// the server's loop and reading waits until it has been handled, so the
// input buffer has one user at a time. The send queue is filled from the
// server's loop and emptied on the connection loop, under a lock of its
// own. On one loop every hand-over is a plain call.
class PlayerSession : public std::enable_shared_from_this<PlayerSession> {
public:
    using Clock = std::chrono::steady_clock;

    PlayerSession(GameServer& server, boost::asio::ip::tcp::socket socket, int id, const ServerLimits& limits);

    void start();

    // Appends one frame for this player alone and writes it as soon as the
    // loop has handled what is ready now. Over the queue bound the
    // connection is closed instead.
    void send_frame(const char* data, std::size_t size);
    // The same for a frame shared with other players.
    void send_shared(const SendQueue::Shared& frame);
    // Appends bytes [begin, end) of a buffer shared with other players, or
    // a copy of some bytes; they go out at the next flush().
    void queue_shared(const SendQueue::Shared& buffer, std::size_t begin, std::size_t end);
    void queue_copy(const char* data, std::size_t size);
    // More than ServerLimits::behind_bytes wait unwritten: news for this
    // player waits too, merged, until it has read.
    bool behind() const;
    // Writes whatever is queued, now or when the write in flight completes.
    void flush();
    // The same in two steps, for a connection on a loop of its own that is
    // written in turn with many others (GameServer::flush_due): on the
    // server's loop, whether a write is to be made (something is queued and
    // no write is in flight or posted); then, on the connection's loop, the
    // write. Frames sent meanwhile do not wait for the turn.
    bool take_write_turn();
    void write_turn();
    // On the connection's loop: the write write_soon() asked for; the next
    // read, once the server has taken what the last one brought.
    void posted_write();
    void resume_reading();
    // The loop that reads and writes the socket.
    boost::asio::io_context& loop() const { return loop_; }
    bool on_own_loop() const { return !one_loop_; }

    // Closes the connection (once) with a log line and tells the server on
    // a later turn of the loop, so callers may close sessions while
    // iterating over them. `misbehaved` logs it as a warning.
    void close(const std::string& reason, bool misbehaved);
    // Closes without telling the server (it is shutting down).
    void shutdown();
    // Closes (not as misbehaviour) once what is queued has been written;
    // the server hears nothing more from it meanwhile, and nothing queued
    // after this call is sent.
    void close_after_sending(const std::string& reason);
    bool closing() const;

    bool closed() const { return closed_.load(std::memory_order_acquire); }
    int id() const { return id_; }
    const boost::asio::ip::address& address() const { return address_; }
    Clock::time_point connected_at() const { return connected_at_; }
    // When its last message came (once a read: the first message of it).
    Clock::time_point last_message_at() const { return last_message_at_; }
    // Bytes wait to be written and none has been taken since then; the
    // epoch when nothing waits.
    Clock::time_point unread_since() const;
    std::size_t queued_bytes() const;

    // The player's state.
    bool joined() const { return joined_; }
    void join(const Coordinates& cursor) {
        joined_ = true;
        cursor_ = cursor;
    }
    const Coordinates& cursor() const { return cursor_; }
    void move_cursor(const Coordinates& cursor) { cursor_ = cursor; }
    // CLEAR_AT removes mines, so it is honoured once per connection, as the
    // client sends it before its first open only.
    bool clear_at_used() const { return clear_at_used_; }
    void use_clear_at() { clear_at_used_ = true; }
    // One request from the budget; false when it is spent.
    bool take_chunk_request(Clock::time_point now) { return chunk_budget_.take(now); }
    bool take_action(Clock::time_point now) { return action_budget_.take(now); }
    // Counts one turned-down request; returns how many so far.
    int count_dropped_request() { return ++dropped_requests_; }
    // What it is told of the others, bounded.
    ReceiverNews& news() { return news_; }

private:
    void read_more();
    void handle_read(const boost::system::error_code& ec, std::size_t bytes);
    // On the server's loop: handles the frames read so far, then reads on.
    void take_input(bool drained);
    bool process_input();
    void write_more();
    void handle_write(const boost::system::error_code& ec, std::size_t written);
    void close_socket();
    // Queues `size` bytes by push() under the lock, and writes them soon
    // with `write`; over the queue bound the connection is closed instead.
    template <typename Push>
    void enqueue(std::size_t size, bool write, Push&& push);
    void mark_unread();
    // Writes once the loop has handled what is ready now (queue_lock_ held).
    void write_soon();
    // Runs fn on the server's loop, or on the connection's: at once when
    // that is where the caller is.
    template <typename Fn>
    void on_server_loop(Fn&& fn);
    template <typename Fn>
    void on_connection_loop(Fn&& fn);

    GameServer& server_;
    boost::asio::ip::tcp::socket socket_;
    // The connection loop, where the socket is read and written.
    boost::asio::io_context& loop_;
    // The connection loop is the server's own.
    const bool one_loop_;
    const int id_;
    const ServerLimits& limits_;
    boost::asio::ip::address address_;
    const Clock::time_point connected_at_;
    // Server's loop only.
    Clock::time_point last_message_at_;
    // The server's stalled time already credited to the budgets.
    std::chrono::duration<double> stall_seen_{};

    bool joined_ = false;
    Coordinates cursor_{0, 0};
    bool clear_at_used_ = false;
    TokenBucket chunk_budget_;
    TokenBucket action_budget_;
    int dropped_requests_ = 0;
    ReceiverNews news_;

    // Bytes read and not yet consumed as frames; grows only up to one
    // frame of the inbound bound.
    std::vector<char> input_;
    std::size_t input_used_ = 0;

    // Guards the queue and the state of writing, shared by both loops.
    mutable std::mutex queue_lock_;
    SendQueue queue_;
    Clock::time_point unread_since_{};
    bool write_in_flight_ = false;
    bool flush_posted_ = false;
    // Taken by take_write_turn(), until write_turn().
    bool write_turn_taken_ = false;
    // Only the connection loop: the pieces of the write in flight.
    std::vector<boost::asio::const_buffer> gathered_;
    std::atomic<bool> closed_{false};
    // Set when the server no longer wants to hear about this session.
    bool detached_ = false;
    // Set by close_after_sending (under queue_lock_).
    std::string closing_reason_;
    gk::message::MessageWrapper scratch_;
};

}  // namespace gk::server

#endif

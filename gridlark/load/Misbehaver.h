#ifndef GK_LOAD_MISBEHAVER_H
#define GK_LOAD_MISBEHAVER_H

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "Wire.h"

namespace gk::load {

// Ways a soak client misbehaves, one per connection.
enum Misbehaviour { HALF_HEADER, HALF_BODY, GARBAGE_BODY, GARBAGE_HEADER, OVERSIZE, STOP_READING, KINDS };
extern const char* const MISBEHAVIOUR_NAMES[KINDS];
// Whether the server must close the connection itself for this kind.
extern const bool SERVER_MUST_CLOSE[KINDS];

// Shared by every loop and read by the sampler while the loops run.
struct SoakCounters {
    std::atomic<long long> connections{0};
    std::atomic<long long> connect_failed{0};
    std::array<std::atomic<long long>, KINDS> performed{};
    // The server ended the connection before the client gave up on it.
    std::array<std::atomic<long long>, KINDS> closed_by_server{};
    // A kind the server must close that it did not close in time.
    std::array<std::atomic<long long>, KINDS> not_closed{};
    std::atomic<int> lost_players{0};
};

// A soak client that misbehaves on every connection it makes, one way at a
// time in turn, and connects again after a short pause until stopped:
// hangs up in the middle of a frame, sends garbage, announces an oversize
// body, or stops reading while it goes on asking for chunks.
class Misbehaver : public std::enable_shared_from_this<Misbehaver> {
public:
    Misbehaver(asio::io_service& io, SoakCounters& counters, const asio::ip::tcp::endpoint& server,
               const asio::ip::address_v4& source, int index, std::uint32_t max_body);

    void start();
    void stop();

private:
    using Bytes = std::vector<char>;

    Bytes join_frame() const;
    Bytes random_bytes(std::size_t n);
    void begin(int episode);
    // Closes after a moment, half the time with a reset instead of a FIN.
    void hang_up_soon(int episode);
    // Frames of random bytes with a valid length, or random headers, every
    // few milliseconds until the server closes the connection.
    void garbage(int episode, int left);
    // Cursor moves and chunk requests near the cursor, within the server's
    // budgets, never reading; ends when a write fails (the server closed).
    void keep_asking(int episode);
    // Reads and discards; the end of the stream is the server's close.
    void read_until_closed(int episode);
    void write(int episode, Bytes bytes, std::function<void()> then);
    void arm_deadline(int episode, Clock::duration after);
    // Ends this connection (closed by the server or not) and starts the
    // next one, of the next kind, after a short pause.
    void finish(int episode, bool by_server);

    asio::io_service& io_;
    SoakCounters& counters_;
    asio::ip::tcp::endpoint server_;
    asio::ip::address_v4 source_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    asio::steady_timer deadline_;
    std::mt19937 rng_;
    int kind_;
    std::uint32_t max_body_;
    int x_, y_;
    int episode_ = 0;
    bool stopped_ = false;
    bool connected_ = false;
    long long asked_ = 0;
    Bytes discard_;
};

}  // namespace gk::load

#endif

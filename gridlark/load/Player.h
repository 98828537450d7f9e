#ifndef GK_LOAD_PLAYER_H
#define GK_LOAD_PLAYER_H

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Wire.h"

namespace gk::load {

// Totals over the players of one loop, or of all of them.
struct Tally {
    long long sent = 0;
    long long received = 0;
    long long opens = 0;
    long long unanswered = 0;
    int connected = 0;
    int joined = 0;
    int failed = 0;
    long long flags = 0;
    // Well-behaved players whose connection ended while they played.
    int lost = 0;
    std::vector<double> latencies_ms;

    // Adds another loop's figures (latencies included).
    void add(const Tally& other);
};

// A pending open is given up after this long.
constexpr auto OPEN_TIMEOUT = std::chrono::seconds(5);
// Players start this many squares apart so their floods rarely meet.
constexpr int PLAYER_SPACING = 160;

// Where player number `index` starts: on a grid of 32 columns,
// PLAYER_SPACING squares apart, around the origin.
std::pair<int, int> player_home(int index);

// A well-behaved player: joins, then `rate` times a second moves its
// cursor by a few squares, requests the chunk under it once, and opens a
// closed square of that chunk once the previous open has been answered
// (its first open preceded by CLEAR_AT, as the real client does). In a soak
// it also flags a square now and then. Everything runs on the io_service's
// thread; the tally is that loop's.
class LoadPlayer : public std::enable_shared_from_this<LoadPlayer> {
public:
    // Connects to `server` from `source`. In a soak (`soak`), a loss is
    // also counted in `lost_now`, which others read while the loop runs.
    LoadPlayer(asio::io_service& io, Tally& tally, int index, double rate, const asio::ip::tcp::endpoint& server,
               const asio::ip::address_v4& source, bool soak = false, std::atomic<int>* lost_now = nullptr);

    // Asks for the players extension when it joins (before start()).
    void set_named(bool named) { named_ = named; }

    void start();

    // Begins the steady actions, spread over one period.
    void run();

    // Every square seen opened, per chunk: 256 bytes, 1 where opened.
    void collect_opened(std::map<std::pair<int, int>, std::string>& into) const;

    void stop();

private:
    void arm();
    void act();
    void send(const MessageWrapper& msg);
    void write_more();
    void read_more();
    // The server ended a well-behaved player's connection.
    void lost();
    void consume();
    void handle(const char* body, std::uint32_t size);

    bool soak_;
    std::atomic<int>* lost_now_;
    asio::ip::tcp::endpoint server_;
    asio::ip::address_v4 source_;
    bool lost_ = false;
    long long actions_ = 0;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    Tally& tally_;
    std::mt19937 rng_;
    Clock::duration period_;
    int home_x_, home_y_, x_, y_;
    int index_ = 0;
    bool named_ = false;
    bool joined_ = false;
    bool stopped_ = false;
    bool first_open_ = true;
    std::map<std::pair<int, int>, std::string> chunks_;
    bool open_pending_ = false;
    std::pair<int, int> open_chunk_;
    int open_index_ = 0;
    Clock::time_point open_sent_;
    std::vector<char> input_;
    std::size_t used_ = 0;
    std::vector<char> outgoing_, in_flight_;
    bool writing_ = false;
};

// Starts every player of one loop and runs that loop until each has joined
// or failed, for 30 s at most.
void start_and_join(asio::io_service& io, const Tally& tally,
                    const std::vector<std::shared_ptr<LoadPlayer>>& players);

}  // namespace gk::load

#endif

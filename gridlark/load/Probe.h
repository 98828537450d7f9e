#ifndef GK_LOAD_PROBE_H
#define GK_LOAD_PROBE_H

#include <map>
#include <memory>
#include <vector>

#include "Loops.h"
#include "Peer.h"

namespace gk::load {

// An honest client on a thread of its own that, `rate` times a second,
// requests a chunk it has never asked for, near its cursor (walking along a
// row of chunks far from everyone else, its cursor following), and times
// each request to the CHUNK_BYTES that answers it.
class Probe {
public:
    Probe(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source, double rate);
    ~Probe();
    // Connects, joins (waiting for the WELCOME, 10 s at most) and starts
    // asking. False when it could not join.
    bool start();
    // Stops asking; requests still unanswered count as such.
    void stop();
    // "probe: ..." lines: requests, answers, latency.
    void print_report() const;

private:
    void tick();

    asio::ip::tcp::endpoint server_;
    asio::ip::address_v4 source_;
    double rate_;
    Loops loop_{1};
    std::shared_ptr<Peer> peer_;
    std::unique_ptr<asio::steady_timer> timer_;
    Clock::duration period_;
    int base_x_ = 0, base_y_ = 0;
    long long asked_ = 0;
    bool joined_ = false;
    bool stopped_ = false;
    bool closed_by_server_ = false;
    std::map<int, Clock::time_point> pending_;
    std::vector<double> latencies_ms_;
    long long unanswered_ = 0;
    Clock::time_point started_{}, stopped_at_{};
};

}  // namespace gk::load

#endif

#ifndef GK_LOAD_LOADOPTIONS_H
#define GK_LOAD_LOADOPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace gk::load {

// What one run of gridlark-load does, as read from its command line.
struct LoadOptions {
    // Well-behaved players (openers in a plain run, the honest side of the
    // soak and of the stall attack).
    int clients = 10;
    double seconds = 10;
    double rate = 2;
    double density = 0.15;
    // Threads for the players' side, so that the load program is not what
    // the latencies measure.
    int threads = 4;

    // Servers: started here (`servers` of them), or running ones to connect to.
    std::string server_program;
    std::vector<std::pair<std::string, std::uint16_t>> connect;
    int servers = 1;
    std::vector<std::string> server_args;
    std::string world;
    int redis_pid = 0;

    // Clients bind to a new source address of 127.0.0.0/8 every this many,
    // so a server's connections-per-address limit sees many addresses. 0:
    // every client from 127.0.0.1.
    int clients_per_address = 8;

    // An extra honest client measuring request-to-chunk latency.
    bool probe = false;
    // Players ask for the players extension.
    bool named = false;
    double probe_rate = 20;

    // Soak run: misbehaving share of the clients, VmRSS samples.
    bool soak = false;
    double misbehaving = 0.3;
    double sample_seconds = 5;

    // Attack run, by name (empty: none), and its sizes. A negative or zero
    // value means "the attack's own default" where noted.
    std::string attack;
    double attack_rate = 0;  // far-cursor 480, flags 48, stall 480
    int opens = 200;         // clear-at
    int cycles = 2000;       // churn
    int watchers = 200;      // churn
    int togglers = 1;        // flags
    int holders = 20;        // flags
    double slow_read = 50000;  // flags: bytes/s of the slow honest reader
    double stall_seconds = 3;  // stall
    int stalls = 3;            // stall
    int connections = 0;       // idle 2500 of each kind, per-address 200
    std::vector<double> checkpoints{10, 30, 60};  // idle

    // Crowd run: players gathered within crowd_radius squares (Chebyshev)
    // of (crowd_x, crowd_y): cursor movers, and actors opening and flagging
    // squares of that area, with a far player timing its own flags.
    bool crowd = false;
    int movers = 0;
    int actors = 0;
    int crowd_x = 0;
    int crowd_y = 0;
    int crowd_radius = 10;
    double move_rate = 20;
    double action_rate = 50;
    double far_rate = 10;
    // A mover of the crowd that reads this many bytes a second (0: none).
    double crowd_slow_read = 64000;

    // Whether --clients was given (the stall attack has its own default).
    bool clients_given = false;

    bool starts_servers() const { return connect.empty(); }
};

// The attacks --attack accepts.
const std::vector<std::string>& attack_names();

// The options of a command line that does not ask for help. Throws
// gk::UsageError.
LoadOptions parse_load_options(int argc, const char* const* argv);

// The --help text.
std::string load_usage();

}  // namespace gk::load

#endif

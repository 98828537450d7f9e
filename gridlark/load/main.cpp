// gridlark-load: puts gridlark-servers under load from many players on
// loopback and reports what they handled.
//
// Starts the servers as child processes on free loopback ports (or uses
// running ones given with --connect), connects --clients players spread
// over them and over source addresses of 127.0.0.0/8, and lets each,
// --rate times a second for --seconds seconds, move its cursor, request the
// chunk under it once, and open a closed square of that chunk. Reported:
// messages per second (sent plus received by all players), the time from
// each SQUARE_OPEN to the CHUNK_BYTES that shows the square opened (50th and
// 99th percentile, maximum), and each started server's peak memory (VmHWM)
// and CPU time.
//
// With --soak a share of the clients (--misbehaving) misbehave instead (see
// Misbehaver.h), the servers' VmRSS is sampled, and with --world the world
// must survive a restart. With --attack one kind of abuse runs instead and
// prints its figures (see Attacks.h). --probe adds an honest client that
// times chunk requests while the rest goes on.
//
// The roles live in this folder: LoadOptions (command line), Player and
// Probe (well-behaved clients), Misbehaver and Attack* (misbehaving peers),
// ServerProcess (the servers: start, stop, signal, /proc figures), Report
// (percentiles and summary lines), Peer and Wire (connections and frames),
// and the runs in LoadRun, SoakRun and Attacks.

#include <gk/cli/CommandLine.h>

#include "LoadOptions.h"
#include "Runs.h"
#include "Wire.h"

int main(int argc, char** argv) {
    return gk::server::run_command_line("gridlark-load", argc, argv, gk::load::load_usage, [&] {
        const gk::load::LoadOptions options = gk::load::parse_load_options(argc, argv);
        gk::load::raise_open_file_limit();
        if (options.soak) return gk::load::run_soak(options);
        if (!options.attack.empty()) return gk::load::run_attack(options);
        if (options.crowd) return gk::load::run_crowd(options);
        return gk::load::run_load(options);
    });
}

// The plain run: well-behaved players opening squares, and what the
// servers made of it.

#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#include "Player.h"
#include "Probe.h"
#include "Report.h"
#include "Runs.h"

namespace gk::load {

// An explicit server program wins; the default is looked up only when none was given.
std::string server_program(const LoadOptions& options) {
    return options.server_program.empty() ? default_server_program() : options.server_program;
}

// Returns null when the run cannot go on, after printing the reason; run_load() turns that into
// exit code 1. With an empty connect list the servers are started here, otherwise the listed ones
// are resolved and joined.
std::unique_ptr<ServerFleet> open_fleet(const LoadOptions& options) {
    // Checked before any server is started, so a wrong pid leaves nothing to clean up. A pid of 0
    // skips the check.
    if (options.redis_pid > 0 && !ProcessStats(options.redis_pid).exists()) {
        std::cerr << "gridlark-load: no process " << options.redis_pid << " (--redis-pid)\n";
        return nullptr;
    }
    try {
        if (options.starts_servers())
            return ServerFleet::start(server_program(options), options.servers, options.density,
                                      server_arguments(options.world, options.server_args));
        std::vector<asio::ip::tcp::endpoint> endpoints;
        asio::io_service io;
        asio::ip::tcp::resolver resolver(io);
        for (const auto& [host, port] : options.connect) {
            const auto found = resolver.resolve(asio::ip::tcp::v4(), host, std::to_string(port));
            // Only the first IPv4 address found for a host is tested and used. The empty test must
            // come first, since begin() of an empty result cannot be dereferenced. One bad entry
            // gives up the whole list.
            if (found.empty() || !found.begin()->endpoint().address().is_loopback()) {
                std::cerr << "gridlark-load: only loopback servers\n";
                return nullptr;
            }
            endpoints.push_back(found.begin()->endpoint());
        }
        return ServerFleet::connect(endpoints);
    } catch (const std::exception& e) {
        std::cerr << "gridlark-load: " << e.what() << "\n";
        return nullptr;
    }
}

bool start_probe(const LoadOptions& options, const Targets& targets, SourceAddresses& addresses,
                 std::unique_ptr<Probe>& probe) {
    // Success without a probe leaves the pointer null, so callers must test the pointer as well as
    // the result.
    if (!options.probe) return true;
    // The probe takes the client number after the last player's: with 10 clients the players are 0
    // to 9 and the probe is 10.
    probe = std::make_unique<Probe>(targets.for_client(static_cast<std::size_t>(options.clients)), addresses.next(),
                                    options.probe_rate);
    return probe->start();
}

std::string spread_text(const SourceAddresses& addresses) {
    if (addresses.per_address() <= 0) return "every client from 127.0.0.1";
    return "clients from " + std::to_string(addresses.used()) + " source addresses (" +
           std::to_string(addresses.per_address()) + " per address)";
}

int run_load(const LoadOptions& options) {
    std::unique_ptr<ServerFleet> fleet = open_fleet(options);
    if (!fleet) return 1;
    const Targets targets = fleet->targets();
    SourceAddresses addresses(options.clients_per_address);

    // Each thread owns one loop, its players and its tally; the main thread
    // touches them only between the phases, when no loop runs.
    struct Lane {
        // Declared before the players, so it is destroyed after them: their sockets and timers
        // need the loop until the end.
        asio::io_service io;
        Tally tally;
        std::vector<std::shared_ptr<LoadPlayer>> players;
        // CPU seconds its thread used in the measured run.
        double busy = 0;
    };
    // Lanes are held by pointer because a loop cannot be moved and the players are given
    // references into their lane.
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int t = 0; t < options.threads; ++t) lanes.push_back(std::make_unique<Lane>());
    // Players are dealt out in turn: 10 clients on 4 threads give lanes of 3, 3, 2 and 2. There
    // must be at least one thread, as the lane is found by a modulo.
    for (int i = 0; i < options.clients; ++i) {
        Lane& lane = *lanes[static_cast<std::size_t>(i % options.threads)];
        lane.players.push_back(std::make_shared<LoadPlayer>(lane.io, lane.tally, i, options.rate,
                                                            targets.for_client(static_cast<std::size_t>(i)),
                                                            addresses.next()));
        lane.players.back()->set_named(options.named);
    }
    // on_each_thread() deduces the lane type from both arguments, which fails for a bare lambda;
    // going through this wrapper turns it into a std::function first.
    const auto in_parallel = [&lanes](const std::function<void(Lane&)>& work) { on_each_thread(lanes, work); };

    // Everyone connects and joins first (bounded), then the measured run.
    in_parallel([](Lane& lane) { start_and_join(lane.io, lane.tally, lane.players); });
    // Totals at the end of joining. They are subtracted from the final ones, so 10 messages sent
    // while joining and 210 in the end report as 200.
    Tally before;
    for (auto& lane : lanes) before.add(lane->tally);

    std::unique_ptr<Probe> probe;
    if (!start_probe(options, targets, addresses, probe)) return 1;

    // Comes after joining and just before the clock starts, to keep the cost of the joins out of
    // the measured figures.
    fleet->start_cpu(options.redis_pid);
    const auto started = Clock::now();
    const auto run_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    in_parallel([run_time](Lane& lane) {
        const double cpu_before = thread_cpu_seconds();
        // Players queue their first work before the loop runs, because run_for() returns early
        // when a loop has nothing to do.
        for (auto& p : lane.players) p->run();
        lane.io.run_for(run_time);
        lane.busy = thread_cpu_seconds() - cpu_before;
    });
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    // Measured before the probe and the players stop, so that their hanging up is not part of the
    // figures.
    const ServerFleet::Figures figures = fleet->measure();
    if (probe) probe->stop();
    // The loops run a little longer so that handlers of closed sockets and cancelled timers can
    // finish before the tallies are read.
    in_parallel([](Lane& lane) {
        for (auto& p : lane.players) p->stop();
        lane.io.run_for(std::chrono::milliseconds(200));
    });

    Tally tally;
    std::vector<double> busy;
    for (auto& lane : lanes) {
        tally.add(lane->tally);
        busy.push_back(lane->busy);
    }
    // Copied before stop_all(), so what the shutdown itself adds is not reported.
    const auto closes = fleet->closes();
    fleet->stop_all();

    const LatencySummary latency = summarize(tally.latencies_ms);
    const long long sent = tally.sent - before.sent, received = tally.received - before.received;
    const long long messages = sent + received;
    std::printf("clients %d (connected %d, joined %d, failed %d), rate %.1f/s each, %.1f s\n", options.clients,
                tally.connected, tally.joined, tally.failed, options.rate, elapsed.count());
    std::printf("servers %zu, %s\n", targets.endpoints.size(), spread_text(addresses).c_str());
    std::printf("messages %lld (sent %lld, received %lld): %.0f per second\n", messages, sent, received,
                static_cast<double>(messages) / elapsed.count());
    std::printf("opens %lld, answered %zu, unanswered %lld\n", tally.opens, latency.count, tally.unanswered);
    if (tally.lost > 0) std::printf("players whose connection ended during the run: %d\n", tally.lost);
    std::printf("open -> chunk bytes: %s\n", latency_text(latency).c_str());
    if (probe) probe->print_report();
    ServerFleet::print_figures(figures, "redis");
    if (!closes.empty()) std::printf("closes logged by the server:%s\n", closes_text(closes).c_str());
    report_own_load(busy, elapsed.count());
    return 0;
}

}  // namespace gk::load

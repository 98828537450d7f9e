// The soak: well-behaved players next to misbehaving clients, the
// servers' memory sampled meanwhile, and checks at the end.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include <gk/Utils.h>

#include "Misbehaver.h"
#include "Peer.h"
#include "Player.h"
#include "Probe.h"
#include "Report.h"
#include "Runs.h"

namespace gk::load {

namespace {

// Largest body the started server accepts (its default bound).
constexpr std::uint32_t SERVER_MAX_BODY = 1024;

// Asks the server at `server` for every chunk in `opened` and counts the
// squares recorded there as opened that are not opened now.
struct WorldCheck {
    // chunks counts answered chunks, and squares and lost cover those alone. A chunk without an
    // answer adds to chunks_unanswered and nothing else, so a lost of 0 says little unless
    // chunks_unanswered is 0 too.
    long long chunks = 0, squares = 0, lost = 0, chunks_unanswered = 0;
};
// Joins as one client and works through `opened` in batches: send up to 400 requests, then collect
// the replies. Each mask needs 256 entries, one per square of the chunk, with the value 1 for an
// opened one. Throws std::runtime_error when no WELCOME comes within 10 s.
WorldCheck check_world(const asio::ip::tcp::endpoint& server,
                       const std::map<std::pair<int, int>, std::string>& opened) {
    WorldCheck result;
    BlockingClient client(server, asio::ip::address_v4::loopback());
    client.send(join_message(0, 0));
    MessageWrapper msg;
    if (!client.receive_until(MessageWrapper::WELCOME, msg, Clock::now() + std::chrono::seconds(10)))
        throw std::runtime_error("no WELCOME from the restarted server");

    // A chunk whose mask has no opened square has nothing to lose, so it is not requested.
    std::vector<std::pair<int, int>> wanted;
    for (const auto& [key, mask] : opened)
        if (mask.find('\1') != std::string::npos) wanted.push_back(key);
    // Within the server's chunk request budget (512/s, bursts of 1024) and
    // radius (32 chunks from the cursor).
    constexpr std::size_t BATCH = 400;
    // The chunk the cursor was last sent to. It starts at (0, 0) because the join above was at
    // square (0, 0).
    gk::Coordinates cursor_chunk(0, 0);
    for (std::size_t first = 0; first < wanted.size(); first += BATCH) {
        const auto batch_started = Clock::now();
        std::set<std::pair<int, int>> waiting;
        for (std::size_t i = first; i < std::min(wanted.size(), first + BATCH); ++i) {
            const auto& [cx, cy] = wanted[i];
            // The cursor moves only when the next chunk is more than 30 chunks away on either
            // axis, which stays 2 inside the radius. From chunk (0, 0), a request for (30, -5)
            // goes out as it is, while (31, 0) moves the cursor first.
            if (std::max(std::llabs(static_cast<long long>(cx) - cursor_chunk.x()),
                         std::llabs(static_cast<long long>(cy) - cursor_chunk.y())) > 30) {
                // The middle of the 16 by 16 chunk: chunk 2 gives 40, chunk -1 gives -8. This must
                // go out before the request that depends on it.
                client.send(cursor_message(cx * 16 + 8, cy * 16 + 8));
                cursor_chunk = gk::Coordinates(cx, cy);
            }
            client.send(chunk_request_message(cx, cy));
            waiting.insert(wanted[i]);
        }
        // One deadline for the whole batch, not for each reply.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!waiting.empty() && client.receive(msg, deadline)) {
            if (msg.type() != MessageWrapper::CHUNK_BYTES) continue;
            const auto key = std::make_pair(msg.chunkbytes().x(), msg.chunkbytes().y());
            // Only the first reply to a request of this batch counts. Repeats, and late replies to
            // an earlier batch, would otherwise be counted twice or on top of chunks_unanswered.
            if (waiting.erase(key) == 0) continue;
            const std::string& data = msg.chunkbytes().data();
            const std::string& mask = opened.at(key);
            ++result.chunks;
            for (std::size_t i = 0; i < 256; ++i) {
                if (mask[i] != 1) continue;
                ++result.squares;
                // A reply of the wrong size cannot be compared, so every opened square of that
                // chunk counts as lost.
                if (data.size() != 256 || square_state(data[i]) != gk::OPENED) ++result.lost;
            }
        }
        result.chunks_unanswered += static_cast<long long>(waiting.size());
        // At least 1 s per batch keeps the rate at 400 requests a second, under the budget of 512.
        // Nothing follows the last batch, so it does not wait.
        const auto pace = batch_started + std::chrono::seconds(1);
        if (first + BATCH < wanted.size() && Clock::now() < pace) std::this_thread::sleep_until(pace);
    }
    return result;
}

}  // namespace

// Returns 0 when no fault was found, and 1 otherwise or when the fleet or the probe cannot be set
// up. The order matters: the players join first, the misbehaving clients start with the timed run,
// CPU and peak memory are read before the servers are stopped, and the world is read back only
// after that stop.
int run_soak(const LoadOptions& options) {
    std::unique_ptr<ServerFleet> fleet = open_fleet(options);
    if (!fleet) return 1;
    const Targets targets = fleet->targets();
    SourceAddresses addresses(options.clients_per_address);
    SoakCounters counters;
    // Rounds to the nearest whole client: 50 clients with a share of 0.25 give 12.5 + 0.5, so 13
    // misbehaving and 37 well-behaved.
    const int bad = static_cast<int>(options.clients * options.misbehaving + 0.5);
    const int good = options.clients - bad;

    // One thread's share of the clients, with its own io_service and tally so that lanes need no
    // locking between them. io comes first and is therefore destroyed last, after the lists of
    // clients that were built on it.
    struct Lane {
        asio::io_service io;
        Tally tally;
        std::vector<std::shared_ptr<LoadPlayer>> players;
        std::vector<std::shared_ptr<Misbehaver>> misbehavers;
    };
    // Held by pointer because an io_service can be neither copied nor moved, and the clients are
    // given references into their lane.
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int t = 0; t < options.threads; ++t) lanes.push_back(std::make_unique<Lane>());
    for (int i = 0; i < good; ++i) {
        Lane& lane = *lanes[static_cast<std::size_t>(i % options.threads)];
        lane.players.push_back(std::make_shared<LoadPlayer>(lane.io, lane.tally, i, options.rate,
                                                            targets.for_client(static_cast<std::size_t>(i)),
                                                            addresses.next(), true, &counters.lost_players));
    }
    for (int i = 0; i < bad; ++i) {
        Lane& lane = *lanes[static_cast<std::size_t>(i % options.threads)];
        // Client numbers go on after the players' (good + i), so no misbehaving client shares a
        // number with a player.
        lane.misbehavers.push_back(std::make_shared<Misbehaver>(
            lane.io, counters, targets.for_client(static_cast<std::size_t>(good + i)), addresses.next(), good + i,
            SERVER_MAX_BODY));
    }
    // For the short phases, joining and stopping. The timed run starts its own threads instead, as
    // this thread has to sample meanwhile.
    const auto in_parallel = [&lanes](const std::function<void(Lane&)>& work) { on_each_thread(lanes, work); };

    std::printf("soak: %d well-behaved players, %d misbehaving clients, %.0f s, server VmRSS sampled every %.0f s%s%s\n",
                good, bad, options.seconds, options.sample_seconds, options.world.empty() ? "" : ", world ",
                options.world.c_str());
    std::printf("servers %zu, %s\n", targets.endpoints.size(), spread_text(addresses).c_str());
    std::fflush(stdout);

    in_parallel([](Lane& lane) { start_and_join(lane.io, lane.tally, lane.players); });
    // The totals once joining is over. They are subtracted below, so that the message rate covers
    // the timed run and not the joins.
    Tally before;
    for (auto& lane : lanes) before.add(lane->tally);

    std::unique_ptr<Probe> probe;
    if (!start_probe(options, targets, addresses, probe)) return 1;

    fleet->start_cpu(options.redis_pid);
    const auto started = Clock::now();
    const auto run_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    const auto run_end = started + run_time;
    // Set by the sampler when a server has ended. The lanes look at it between slices of at most
    // 100 ms, so they stop soon after instead of running on to run_end.
    std::atomic<bool> abort{false};
    std::vector<std::thread> threads;
    for (auto& lane_ptr : lanes) {
        Lane* lane = lane_ptr.get();
        // `lane` is captured by value because the loop variable is gone by the time the thread
        // runs.
        threads.emplace_back([lane, run_end, &abort] {
            // Clients are started on the thread that goes on to drive their io_service, so nothing
            // else touches them during the run.
            for (auto& p : lane->players) p->run();
            for (auto& m : lane->misbehavers) m->start();
            while (Clock::now() < run_end && !abort) lane->io.run_for(std::chrono::milliseconds(100));
        });
    }

    // The sampler, on this thread, while the lanes run.
    const double warmup = std::min(60.0, options.seconds / 3);
    // Warm-up is a third of the run, at most 60 s: 30 s of a 90 s run, 60 s of a 600 s run.
    // warm_at is the time of the first sample after it, which is rarely the exact end of warm-up.
    double warm_at = 0;
    long long rss_warm = -1, rss_end = -1, rss_min_after_warm = -1, rss_max_after_warm = -1;
    bool server_died = false;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.sample_seconds));
    auto next_sample = started + period;
    const auto total_closes = [&fleet] {
        long long n = 0;
        for (const auto& [why, count] : fleet->closes()) n += count;
        return n;
    };
    for (;;) {
        const auto now = Clock::now();
        if (now >= run_end) break;
        std::this_thread::sleep_until(std::min(next_sample, run_end));
        // Goes back to sleep only if neither time has come. Reaching run_end first still takes a
        // last sample: a 25 s run sampled every 10 s has samples at 10, 20 and 25 s.
        if (Clock::now() < next_sample && Clock::now() < run_end) continue;
        // Counted from the planned time and not from now, so that slow samples do not shift the
        // later ones.
        next_sample += period;
        const double t = std::chrono::duration<double>(Clock::now() - started).count();
        // Checked before the memory is read, so that an ended server is reported as such and does
        // not show up as a drop in VmRSS.
        if (!fleet->all_running()) {
            std::string why;
            for (auto& server : fleet->servers())
                if (!server->running()) why += server->exit_status() + server->last_errors();
            std::printf("%7.1f s  server ended during the run: %s\n", t, why.c_str());
            server_died = true;
            abort = true;
            break;
        }
        const long long rss = fleet->total_rss_kb();
        if (t >= warmup) {
            if (rss_warm < 0) {
                rss_warm = rss;
                warm_at = t;
            }
            // A negative minimum means no sample yet and must not win the comparison. The maximum
            // needs no such test, since -1 is below any reading.
            rss_min_after_warm = rss_min_after_warm < 0 ? rss : std::min(rss_min_after_warm, rss);
            rss_max_after_warm = std::max(rss_max_after_warm, rss);
        }
        rss_end = rss;
        std::printf("%7.1f s  VmRSS %8lld kB  closed by server %7lld  misbehaving connections %7lld  "
                    "well-behaved lost %d\n",
                    t, rss, total_closes(), counters.connections.load(), counters.lost_players.load());
        std::fflush(stdout);
    }
    // The lanes' tallies are plain data written by these threads, so they may be read only after
    // the join.
    for (auto& t : threads) t.join();
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    const ServerFleet::Figures figures = fleet->measure();
    std::string peak = "n/a";
    if (!server_died) {
        // Adds up each server's own peak. The peaks need not have come at the same moment, so with
        // several servers the sum can exceed what they ever used together. An unreadable peak (-1)
        // counts as 0.
        long long hwm = 0;
        for (const auto& s : figures.servers) hwm += std::max(0LL, s.hwm_kb);
        peak = std::to_string(hwm) + " kB";
        rss_end = fleet->total_rss_kb();
    }
    double cpu_percent = 0;
    // The -1 of a process that is gone must not lower the sum.
    for (const auto& s : figures.servers) cpu_percent += std::max(0.0, s.cpu_percent);
    if (server_died) cpu_percent = 0;
    // Read before the players are stopped, so that connections ended by stop() are not taken for
    // lost ones.
    const long long lost_during_run = counters.lost_players.load();
    if (probe) probe->stop();
    in_parallel([](Lane& lane) {
        for (auto& p : lane.players) p->stop();
        for (auto& m : lane.misbehavers) m->stop();
        // Gives the handlers left over from stop() 200 ms to run.
        lane.io.run_for(std::chrono::milliseconds(200));
    });

    // What the server keeps once every client has gone.
    long long rss_idle = -1;
    if (!server_died) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rss_idle = fleet->total_rss_kb();
    }

    Tally tally;
    // Merged over all players and lanes: chunk coordinates to the mask of squares seen opened, for
    // the check after the restart.
    std::map<std::pair<int, int>, std::string> opened;
    for (auto& lane : lanes) {
        tally.add(lane->tally);
        for (auto& p : lane->players) p->collect_opened(opened);
    }
    const LatencySummary latency = summarize(tally.latencies_ms);
    const long long messages = (tally.sent - before.sent) + (tally.received - before.received);

    // The server saves on SIGTERM; it must end cleanly.
    fleet->stop_all();
    // A server that died has already failed here. With no started servers the loop below has
    // nothing to test and this stays true.
    bool clean_exit = !server_died;
    for (auto& server : fleet->servers()) clean_exit = clean_exit && server->exited_cleanly();
    const auto closes = fleet->closes();
    const std::string stop_status = fleet->exit_statuses();

    std::printf("well-behaved: %d players (connected %d, joined %d, failed %d), lost during the run %lld\n", good,
                tally.connected, tally.joined, tally.failed, lost_during_run);
    std::printf("messages %lld (sent %lld, received %lld): %.0f per second over %.1f s\n", messages,
                tally.sent - before.sent, tally.received - before.received,
                static_cast<double>(messages) / elapsed.count(), elapsed.count());
    std::printf("opens %lld, answered %zu, unanswered %lld, flags %lld\n", tally.opens, latency.count,
                tally.unanswered, tally.flags);
    std::printf("open -> chunk bytes: %s\n", latency_text(latency).c_str());
    if (probe) probe->print_report();
    std::printf("server VmRSS: %lld kB at %.0f s (after warm-up), %lld kB at the end (after warm-up: min %lld, "
                "max %lld); VmHWM %s; %lld kB 2 s after every client left\n",
                rss_warm, warm_at, rss_end, rss_min_after_warm, rss_max_after_warm, peak.c_str(), rss_idle);
    std::printf("server CPU %.1f%% of one core\n", cpu_percent);
    if (figures.servers.size() > 1 || figures.extra_pid > 0) ServerFleet::print_figures(figures, "redis");
    std::printf("misbehaving connections %lld (connect failures %lld)\n", counters.connections.load(),
                counters.connect_failed.load());
    long long not_closed = 0;
    for (int k = 0; k < KINDS; ++k) {
        const auto i = static_cast<std::size_t>(k);
        not_closed += counters.not_closed[i];
        // The c_str() of the temporary string stays valid, as temporaries live until the end of
        // the whole printf expression.
        std::printf("  %-26s performed %7lld, closed by the server %7lld%s\n", MISBEHAVIOUR_NAMES[k],
                    counters.performed[i].load(), counters.closed_by_server[i].load(),
                    SERVER_MUST_CLOSE[k] ? (", not closed in time " + std::to_string(counters.not_closed[i])).c_str()
                                         : "");
    }
    std::printf("closes logged by the server:%s\n", closes_text(closes).c_str());
    std::printf("server stopped: %s\n", stop_status.c_str());

    bool failed = false;
    // Records a fault and goes on, so that one run reports all its faults and not just the first.
    const auto fault = [&failed](const std::string& what) {
        std::printf("FAULT: %s\n", what.c_str());
        failed = true;
    };
    if (server_died) fault("the server ended during the run");
    else if (!clean_exit) fault("the server did not end cleanly on SIGTERM (" + stop_status + ")");
    if (tally.joined < good) fault("not every well-behaved player joined");
    if (lost_during_run > 0) fault(std::to_string(lost_during_run) + " well-behaved players lost their connection");
    if (not_closed > 0) fault(std::to_string(not_closed) + " misbehaving connections were not closed by the server");
    if (latency.count == 0) fault("no open was answered");
    // Runs under 10 s, or without misbehaving clients, are not expected to get through every kind.
    for (int k = 0; k < KINDS && bad > 0 && options.seconds >= 10; ++k)
        if (counters.performed[static_cast<std::size_t>(k)] == 0)
            fault(std::string("no \"") + MISBEHAVIOUR_NAMES[k] + "\" was performed");

    // After an unclean end the save cannot be relied on, and that fault is already reported.
    if (!options.world.empty() && clean_exit) {
        // An exception, such as a server that does not start or sends no WELCOME, becomes a fault
        // like the others, so the run still ends with its normal result.
        try {
            // One server on the same world is enough to read it back.
            ServerProcess again(server_program(options), options.density,
                                server_arguments(options.world, options.server_args));
            const WorldCheck check = check_world(again.endpoint(), opened);
            again.stop();
            std::printf("world after restart: %lld opened squares checked in %lld chunks, %lld lost, %lld chunks "
                        "unanswered\n",
                        check.squares, check.chunks, check.lost, check.chunks_unanswered);
            if (check.lost > 0) fault(std::to_string(check.lost) + " opened squares lost across the restart");
            if (check.chunks_unanswered > 0) fault("chunks unanswered after the restart");
            // With no squares compared, finding none lost would prove nothing.
            if (check.squares == 0) fault("no opened square to check after the restart");
        } catch (const std::exception& e) {
            fault(std::string("world check after restart: ") + e.what());
        }
    }
    return failed ? 1 : 0;
}

}  // namespace gk::load

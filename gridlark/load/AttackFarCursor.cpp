// far-cursor: one client jumps its cursor to random places over a huge
// range and requests the chunk under it each time, within the chunk
// request budget, while the servers' memory is sampled.

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include <gk/Utils.h>

#include "Attacks.h"
#include "Report.h"

namespace gk::load {

int attack_far_cursor(AttackContext& c) {
    const LoadOptions& o = c.options;
    const double rate = o.attack_rate > 0 ? o.attack_rate : 480;
    Loops loops(1);
    PeerGroup group(loops, c.targets, c.addresses);
    std::atomic<long long> answered{0};
    if (group.join(1, 0, [](std::size_t) { return std::make_pair(0, 0); }, {MessageWrapper::CHUNK_BYTES},
                   [&answered](std::size_t, const MessageWrapper&) { ++answered; }) != 1) {
        std::printf("far-cursor: the client could not join\n");
        return 1;
    }
    std::shared_ptr<Pacer> pacer;
    std::mt19937 rng(std::random_device{}());
    loops.run_on(0, [&] {
        Peer& peer = group.at(0);
        pacer = std::make_shared<Pacer>(loops.io(0), rate, [&peer, &rng] {
            std::uniform_int_distribution<int> far(-FAR_RANGE, FAR_RANGE);
            const int x = far(rng), y = far(rng);
            const gk::Coordinates chunk = gk::utils::to_chunk_coordinates(gk::Coordinates(x, y));
            peer.send(cursor_message(x, y));
            peer.send(chunk_request_message(chunk.x(), chunk.y()));
        });
    });

    std::printf("far-cursor: %.0f chunk requests/s at random places within %d squares of the origin, %.0f s, "
                "server VmRSS sampled every %.0f s\n",
                rate, FAR_RANGE, o.seconds, o.sample_seconds);
    const auto started = Clock::now();
    const long long rss_start = c.fleet.total_rss_kb();
    long long rss_max = rss_start, rss_end = rss_start;
    loops.run_on(0, [&] { pacer->start(); });
    const auto run_end = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.sample_seconds));
    bool server_ended = false;
    for (auto next = started + period;; next += period) {
        std::this_thread::sleep_until(std::min(next, run_end));
        const double t = std::chrono::duration<double>(Clock::now() - started).count();
        if (!c.fleet.servers().empty() && !c.fleet.all_running()) {
            server_ended = true;
            break;
        }
        const long long rss = c.fleet.total_rss_kb();
        rss_max = std::max(rss_max, rss);
        rss_end = rss;
        std::printf("%7.1f s  VmRSS %9lld kB  requests %9lld  answered %9lld%s\n", t, rss, pacer->done(),
                    answered.load(), group.at(0).ended_by_server() ? "  (closed by the server)" : "");
        std::fflush(stdout);
        if (Clock::now() >= run_end) break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    double closed_at = -1;
    std::string closed_why;
    loops.run_on(0, [&] {
        pacer->stop();
        Peer& peer = group.at(0);
        if (peer.ended_by_server()) {
            closed_at = std::chrono::duration<double>(peer.ended_at() - started).count();
            closed_why = peer.end_reason();
        }
        peer.close();
    });
    loops.stop();

    print_block_heading("far-cursor");
    print_block_line("requests: %lld sent at %.0f/s over %.1f s, %lld chunks answered", pacer->done(), rate, elapsed,
                     answered.load());
    if (closed_at >= 0)
        print_block_line("the client's connection was closed at %.1f s (%s)", closed_at, closed_why.c_str());
    else
        print_block_line("the client's connection stayed open");
    if (c.fleet.started()) {
        const double minutes = elapsed / 60;
        print_block_line("server VmRSS: start %lld kB, max %lld kB, end %lld kB; growth %.0f kB per minute", rss_start,
                         rss_max, rss_end, minutes > 0 ? static_cast<double>(rss_end - rss_start) / minutes : 0.0);
    }
    if (server_ended) print_block_line("a server ended during the attack");
    return measured(!server_ended && answered > 0, server_ended ? "a server ended" : "no chunk was answered");
}

}  // namespace gk::load

// stall: honest clients pace chunk requests near their cursors while the
// servers are stopped (SIGSTOP) for a few seconds and go on (SIGCONT), a
// few times: requests that piled up meanwhile all arrive at once.

#include <signal.h>

#include <cstdio>
#include <thread>

#include <gk/Utils.h>

#include "Attacks.h"
#include "Player.h"
#include "Report.h"

namespace gk::load {

int attack_stall(AttackContext& c) {
    const LoadOptions& o = c.options;
    const double rate = o.attack_rate > 0 ? o.attack_rate : 480;
    const int clients = o.clients_given ? o.clients : 20;
    // At least 5 s, or twice the stop if that is longer: stops of 1 s are 5 s apart, stops of 4 s
    // are 8 s apart.
    const double gap = std::max(5.0, 2 * o.stall_seconds);
    Loops loops(o.threads);
    PeerGroup honest(loops, c.targets, c.addresses);
    const int joined = honest.join(clients, 0, [](std::size_t i) { return player_home(static_cast<int>(i)); });
    // A partial crowd still gives figures, and the later lines use `joined` as the total; only an
    // empty one ends the run.
    if (joined < clients) {
        std::printf("stall: only %d of %d honest clients joined\n", joined, clients);
        if (joined == 0) return 1;
    }
    // Sized before the loops fill it, so each loop writes to its own slots and the vector never
    // moves under another.
    std::vector<std::shared_ptr<Pacer>> pacers(honest.size());
    // Requests sent while the connection was up.
    std::atomic<long long> requests{0};
    honest.for_each([&](std::size_t i, Peer& p) {
        const auto [x, y] = player_home(static_cast<int>(i));
        const Coordinates home = gk::utils::to_chunk_coordinates(Coordinates(x, y));
        const int cx = home.x(), cy = home.y();
        // The 25 chunks around its cursor in turn, well within reach.
        auto asked = std::make_shared<long long>(0);
        pacers[i] = std::make_shared<Pacer>(loops.io(i), rate, [&p, &requests, cx, cy, asked] {
            // A closed client neither sends nor counts, so `requests` does not grow with its
            // pacer's further ticks.
            if (!p.live()) return;
            ++requests;
            const long long k = (*asked)++;
            // Walks a 5 by 5 block row by row, each offset from -2 to 2: k = 7 asks for (cx, cy -
            // 1), and k = 25 starts again at (cx - 2, cy - 2).
            p.send(chunk_request_message(cx + static_cast<int>(k % 5) - 2, cy + static_cast<int>(k / 5 % 5) - 2));
        });
        pacers[i]->start();
    });
    std::printf("stall: %d honest clients requesting %.0f chunks/s each; %d stops of %.1f s, %.0f s apart\n", joined,
                rate, o.stalls, o.stall_seconds, gap);
    std::fflush(stdout);

    const auto started = Clock::now();
    // Two seconds of ordinary pacing before the first stop.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<int> closed_after;
    for (int s = 0; s < o.stalls; ++s) {
        c.fleet.signal_all(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::duration<double>(o.stall_seconds));
        c.fleet.signal_all(SIGCONT);
        std::this_thread::sleep_for(std::chrono::duration<double>(gap));
        // Taken after the gap, so closes that follow the restart count towards this stop. The
        // value is a running total, not the closes of this stop alone.
        closed_after.push_back(honest.ended_by_server());
        std::printf("%7.1f s  after stop %d: %d of %d honest clients closed by the server\n",
                    std::chrono::duration<double>(Clock::now() - started).count(), s + 1, closed_after.back(), joined);
        std::fflush(stdout);
    }
    honest.for_each([&](std::size_t i, Peer&) { pacers[i]->stop(); });
    long long frames = 0;
    for (std::size_t i = 0; i < honest.size(); ++i) frames += honest.at(i).frames_in();
    // Read before close_all, so the clients' own closing stays out of it.
    const int closed = honest.ended_by_server();
    honest.close_all();
    loops.stop();

    print_block_heading("stall");
    // Turns the running totals into closes per stop: totals of 2, 5 and 5 give "2, 3, 0".
    std::string by_stop;
    for (std::size_t s = 0; s < closed_after.size(); ++s)
        by_stop += (s ? ", " : "") + std::to_string(closed_after[s] - (s ? closed_after[s - 1] : 0));
    print_block_line("%d stops of %.1f s: honest clients closed by the server: %d of %d (per stop: %s)", o.stalls,
                     o.stall_seconds, closed, joined, by_stop.c_str());
    print_block_line("chunk requests sent %lld, frames received %lld", requests.load(), frames);
    return measured(frames > 0, "no chunk was answered");
}

}  // namespace gk::load

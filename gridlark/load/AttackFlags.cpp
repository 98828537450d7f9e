// flags: connections toggle flags in one chunk as fast as the action
// budget lets them, while other players hold that chunk: every toggle
// sends the whole chunk to each holder. A slow honest reader holding it
// too shows whether the flood costs it its connection.

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "Attacks.h"
#include "Report.h"

namespace gk::load {

int attack_flags(AttackContext& c) {
    const LoadOptions& o = c.options;
    const double rate = o.attack_rate > 0 ? o.attack_rate : 48;
    std::mt19937 rng(std::random_device{}());
    // A chunk of fresh ground.
    const int cx = std::uniform_int_distribution<int>(-1000000, 1000000)(rng);
    const int cy = std::uniform_int_distribution<int>(4000000, 6000000)(rng);
    const auto centre = [cx, cy](std::size_t) { return std::make_pair(cx * 16 + 8, cy * 16 + 8); };

    Loops loops(o.threads);
    // Holders that have the chunk.
    std::atomic<int> holding{0};
    PeerGroup holders(loops, c.targets, c.addresses);
    const auto note_chunk = [&holding, cx, cy](std::size_t, const MessageWrapper& msg) {
        if (msg.type() == MessageWrapper::CHUNK_BYTES && msg.chunkbytes().x() == cx && msg.chunkbytes().y() == cy)
            ++holding;
    };
    const int holders_joined = holders.join(o.holders, 0, centre, {MessageWrapper::CHUNK_BYTES}, note_chunk);
    PeerGroup slow(loops, c.targets, c.addresses);
    const int slow_joined =
        slow.join(1, static_cast<std::size_t>(o.holders), centre, {}, {},
                  [&o](std::size_t, Peer& peer) { peer.read_paced(o.slow_read); });
    PeerGroup togglers(loops, c.targets, c.addresses);
    const int togglers_joined = togglers.join(o.togglers, static_cast<std::size_t>(o.holders) + 1, centre);
    if (holders_joined < o.holders || slow_joined < 1 || togglers_joined < o.togglers) {
        std::printf("flags: joined %d of %d holders, %d of 1 slow reader, %d of %d togglers\n", holders_joined,
                    o.holders, slow_joined, togglers_joined, o.togglers);
        if (holders_joined == 0 || togglers_joined == 0) return 1;
    }
    holders.for_each([cx, cy](std::size_t, Peer& p) { p.send(chunk_request_message(cx, cy)); });
    slow.for_each([cx, cy](std::size_t, Peer& p) { p.send(chunk_request_message(cx, cy)); });
    for (const auto deadline = Clock::now() + std::chrono::seconds(10);
         holding < holders_joined && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Joins relayed to everyone go out first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<double> before(holders.size());
    for (std::size_t i = 0; i < holders.size(); ++i) before[i] = static_cast<double>(holders.at(i).bytes_in());
    long long slow_before = 0;
    slow.for_each([&slow_before](std::size_t, Peer& p) { slow_before = p.bytes_in(); });
    long long toggler_bytes_before = 0;
    for (std::size_t i = 0; i < togglers.size(); ++i) toggler_bytes_before += togglers.at(i).bytes_out();

    std::printf("flags: %d togglers at %.0f/s each on chunk (%d, %d), %d holders, a reader of %.0f bytes/s, %.0f s\n",
                togglers_joined, rate, cx, cy, holders_joined, o.slow_read, o.seconds);
    std::fflush(stdout);
    std::vector<std::shared_ptr<Pacer>> pacers(togglers.size());
    const auto started = Clock::now();
    togglers.for_each([&](std::size_t i, Peer& p) {
        // A square of its own, so that every toggle changes what holders see.
        const int square = static_cast<int>(i % 256);
        const int x = cx * 16 + square % 16, y = cy * 16 + square / 16;
        pacers[i] = std::make_shared<Pacer>(loops.io(i), rate, [&p, x, y] { p.send(flag_message(x, y)); });
        pacers[i]->start();
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    togglers.for_each([&](std::size_t i, Peer&) { pacers[i]->stop(); });
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // What was sent reaches the holders.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<double> received(holders.size());
    for (std::size_t i = 0; i < holders.size(); ++i)
        received[i] = static_cast<double>(holders.at(i).bytes_in()) - before[i];
    long long toggles = 0, toggler_bytes = -toggler_bytes_before;
    for (std::size_t i = 0; i < togglers.size(); ++i) {
        toggles += pacers[i]->done();
        toggler_bytes += togglers.at(i).bytes_out();
    }
    const int holders_closed = holders.ended_by_server(), togglers_closed = togglers.ended_by_server();
    // The slow reader, as it was at the end of the run.
    bool slow_closed = false;
    double slow_closed_at = 0;
    long long slow_read_bytes = 0;
    std::string slow_why;
    slow.for_each([&](std::size_t, Peer& p) {
        slow_closed = p.ended_by_server();
        if (slow_closed) {
            slow_closed_at = std::chrono::duration<double>(p.ended_at() - started).count();
            slow_why = p.end_reason();
        }
        slow_read_bytes = p.bytes_in() - slow_before;
        p.read_freely();
    });
    // A server's close reaches the slow reader only behind everything
    // already on the way to it: read that now, until the stream ends or
    // the backlog is gone (under 16 kB in a second: relayed moves may
    // still trickle in), 15 s at most.
    long long drained = 0;
    bool closed_behind_backlog = false;
    if (!slow_closed && slow_joined > 0) {
        const long long at_end = slow.at(0).bytes_in();
        long long window_start_bytes = at_end;
        auto window_start = Clock::now();
        for (const auto deadline = Clock::now() + std::chrono::seconds(15);
             Clock::now() < deadline && !slow.at(0).ended_by_server();) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (Clock::now() - window_start < std::chrono::seconds(1)) continue;
            const long long now = slow.at(0).bytes_in();
            if (now - window_start_bytes < 16 * 1024) break;
            window_start_bytes = now;
            window_start = Clock::now();
        }
        drained = slow.at(0).bytes_in() - at_end;
        closed_behind_backlog = slow.at(0).ended_by_server();
    }
    holders.close_all();
    slow.close_all();
    togglers.close_all();
    loops.stop();

    const Spread r = spread_of(received);
    print_block_heading("flags");
    print_block_line("%d togglers at %.0f/s each for %.1f s: %lld toggles, %lld bytes sent; togglers closed by the "
                     "server: %d",
                     togglers_joined, rate, elapsed, toggles, toggler_bytes, togglers_closed);
    print_block_line("received by each of %zu holders: min %.0f, mean %.0f, max %.0f bytes = %.0f bytes/s per holder; "
                     "holders closed by the server: %d",
                     r.count, r.min, r.mean, r.max, r.mean / elapsed, holders_closed);
    print_block_line("amplification: %.1f bytes at each holder per byte sent by the togglers (%.0f at all holders)",
                     toggler_bytes > 0 ? r.mean / static_cast<double>(toggler_bytes) : 0.0,
                     toggler_bytes > 0 ? r.total / static_cast<double>(toggler_bytes) : 0.0);
    const double behind = std::max(0.0, r.mean - static_cast<double>(slow_read_bytes));
    if (slow_closed)
        print_block_line("slow honest reader (%.0f bytes/s): closed by the server at %.1f s (%s) after reading %lld "
                         "bytes during the run",
                         o.slow_read, slow_closed_at, slow_why.c_str(), slow_read_bytes);
    else
        print_block_line("slow honest reader (%.0f bytes/s): read %lld bytes during the run against %.0f at each "
                         "holder, %.0f bytes (%.1f s of its reading) behind; then read at full speed: %lld bytes more, "
                         "%s",
                         o.slow_read, slow_read_bytes, r.mean, behind, behind / o.slow_read, drained,
                         closed_behind_backlog ? "then the end of the stream: the server had closed it"
                                               : "and it is still connected");
    return measured(toggles > 0 && r.max > 0, "no toggle reached a holder");
}

}  // namespace gk::load

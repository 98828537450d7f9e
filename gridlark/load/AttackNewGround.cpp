// new-ground: connections jump their cursors to random far places and open
// a square there, each at the rate the server allows a player's actions,
// and ask for the chunk after each open: every answer with an opened
// square is a chunk the world had to store.

#include <cstdio>
#include <random>
#include <thread>

#include <gk/Utils.h>

#include "Attacks.h"
#include "Report.h"

namespace gk::load {

namespace {
// Looks at the low three bits of each square and ignores the rest, so 0x09 counts as open and 0x02
// does not. One match is enough, so a chunk adds at most one to `stored`.
bool shows_an_open_square(const MessageWrapper& msg) {
    for (char square : msg.chunkbytes().data())
        if ((static_cast<unsigned char>(square) & 0x07) == 1) return true;
    return false;
}
}  // namespace

int attack_new_ground(AttackContext& c) {
    const LoadOptions& o = c.options;
    const double rate = o.attack_rate > 0 ? o.attack_rate : 49;
    const int count = o.connections > 0 ? o.connections : 16;
    Loops loops(o.threads);
    PeerGroup group(loops, c.targets, c.addresses);
    // Atomic because the message handlers run on the loops' threads while this thread reads the
    // totals.
    std::atomic<long long> answered{0}, stored{0};
    // All clients join at the origin; the far places are reached later by cursor messages.
    const int joined = group.join(count, 0, [](std::size_t) { return std::make_pair(0, 0); },
                                  {MessageWrapper::CHUNK_BYTES}, [&](std::size_t, const MessageWrapper& msg) {
                                      ++answered;
                                      if (shows_an_open_square(msg)) ++stored;
                                  });
    if (joined == 0) {
        std::printf("new-ground: no connection could join\n");
        return 1;
    }
    std::vector<std::shared_ptr<Pacer>> pacers(group.size());
    group.for_each([&](std::size_t i, Peer& peer) {
        // One generator per client, used only on that client's loop, so it needs no lock.
        auto rng = std::make_shared<std::mt19937>(std::random_device{}());
        pacers[i] = std::make_shared<Pacer>(loops.io(i % loops.size()), rate, [&peer, rng] {
            std::uniform_int_distribution<int> far(-FAR_RANGE, FAR_RANGE);
            const int x = far(*rng), y = far(*rng);
            // The open names a square but the request names a chunk, so the square is converted
            // first.
            const gk::Coordinates chunk = gk::utils::to_chunk_coordinates(gk::Coordinates(x, y));
            // The order matters: the cursor moves to the new place, the square is opened there,
            // and the request comes last so that its answer can show the opened square.
            peer.send(cursor_message(x, y));
            peer.send(open_message(x, y));
            peer.send(chunk_request_message(chunk.x(), chunk.y()));
        });
    });
    std::printf("new-ground: %d connections each open a square on new ground %.0f times a second, %.0f s\n", joined,
                rate, o.seconds);
    std::fflush(stdout);
    const auto started = Clock::now();
    // Started and stopped through for_each because a Pacer's timer and flags belong to its loop's
    // thread.
    group.for_each([&](std::size_t i, Peer&) { pacers[i]->start(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    group.for_each([&](std::size_t i, Peer&) { pacers[i]->stop(); });
    // Answers to the last opens are on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    long long sent = 0;
    // Each act sends one open, so the acts done are the opens sent.
    for (const auto& pacer : pacers) sent += pacer->done();
    // Counted before the group closes its own connections, so that the figure is about the
    // server's closes.
    const int closed = group.ended_by_server();
    group.close_all();
    // No handler runs after this, so both counters are final when they are printed.
    loops.stop();

    print_block_heading("new-ground");
    print_block_line("%lld opens on new ground in %.1f s (%.0f/s) by %d connections; %d closed by the server", sent,
                     elapsed, sent / elapsed, joined, closed);
    print_block_line("chunks answered %lld, of which stored by an open %lld: %.1f stored chunks a second", answered.load(),
                     stored.load(), stored.load() / elapsed);
    return measured(answered > 0, "no chunk was answered");
}

}  // namespace gk::load

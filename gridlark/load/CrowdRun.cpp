// The crowd run: many players in one place, on one server or several.
// Movers walk their cursors within the crowd's radius; actors stand at its
// centre and open or flag squares of the area, timing each action to the
// chunk update that shows it; one more mover reads slowly; a player far
// away times its own flags, and --probe times chunk requests far away.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gk/Utils.h>

#include "Attacks.h"
#include "Probe.h"
#include "Report.h"
#include "Runs.h"

namespace gk::load {

namespace {

// An action unanswered this long is counted lost.
constexpr auto ACTION_TIMEOUT = std::chrono::seconds(5);
// The far player's ground: this many chunks from the crowd.
constexpr int FAR_CHUNKS = 5000;

// A chunk's squares as the player last saw them.
using SeenChunks = std::map<std::pair<int, int>, std::string>;

int chunk_of(int square) { return gk::utils::to_chunk_coordinates(gk::Coordinates(square, 0)).x(); }

// An action waiting for the chunk update that shows it: the square's state
// when it was sent, and when.
struct Pending {
    gk::SquareState state_before;
    Clock::time_point sent;
};

// The actions of one client and their latencies, on the client's loop.
struct ActionLog {
    std::map<std::pair<int, int>, Pending> pending;
    std::vector<double> latencies_ms;
    long long sent = 0;
    long long opens = 0;
    long long flags = 0;
    // Turns with nothing of its own left to act on.
    long long idle = 0;
    long long lost = 0;

    // A chunk came: every pending square of it whose state changed is answered.
    void seen(const SeenChunks& chunks, int cx, int cy) {
        const std::string& data = chunks.at({cx, cy});
        for (auto it = pending.begin(); it != pending.end();) {
            const auto [x, y] = it->first;
            if (chunk_of(x) != cx || chunk_of(y) != cy) {
                ++it;
                continue;
            }
            const gk::SquareState state = square_state(data[static_cast<std::size_t>((y - cy * 16) * 16 + (x - cx * 16))]);
            if (state == it->second.state_before) {
                ++it;
                continue;
            }
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second.sent).count());
            it = pending.erase(it);
        }
    }
    void expire(Clock::time_point now) {
        for (auto it = pending.begin(); it != pending.end();) {
            if (now - it->second.sent < ACTION_TIMEOUT) {
                ++it;
                continue;
            }
            ++lost;
            it = pending.erase(it);
        }
    }
};

// Per client of the crowd, touched only on its loop (or after the loops stop).
struct CrowdClient {
    std::mt19937 rng;
    int x = 0, y = 0;
    SeenChunks chunks;
    ActionLog actions;
    bool cleared = false;
};

void keep_chunk(CrowdClient& c, const MessageWrapper& msg) {
    const auto& b = msg.chunkbytes();
    if (b.data().size() != 256) return;
    c.chunks[{b.x(), b.y()}] = b.data();
    c.actions.seen(c.chunks, b.x(), b.y());
}

// "actions 12 conflicts 3 dropped 0" of a server's Redis world, from the
// summary line it logs when it stops; empty when there is none.
std::string world_counters(const std::string& log_path) {
    std::ifstream in(log_path);
    std::string line, found;
    while (std::getline(in, line)) {
        const auto at = line.find("Redis world ");
        if (at != std::string::npos && line.find(" conflicts") != std::string::npos) found = line.substr(at);
    }
    return found;
}

}  // namespace

int run_crowd(const LoadOptions& o) {
    // Each started server logs to a file of its own, for its world's figures.
    std::vector<std::string> logs;
    for (int i = 0; i < o.servers; ++i)
        logs.push_back("/tmp/gridlark-load-crowd-" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".log");
    std::unique_ptr<ServerFleet> fleet;
    if (o.starts_servers()) {
        try {
            fleet = ServerFleet::start(server_program(o), o.servers, o.density, server_arguments(o.world, o.server_args),
                                       [&logs](int i) {
                                           return std::vector<std::string>{"--log", logs[static_cast<std::size_t>(i)],
                                                                           "--log-level", "info"};
                                       });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "gridlark-load: %s\n", e.what());
            return 1;
        }
    } else {
        fleet = open_fleet(o);
        if (!fleet) return 1;
    }
    const Targets targets = fleet->targets();
    SourceAddresses addresses(o.clients_per_address);
    Loops loops(o.threads);
    const int radius = o.crowd_radius;
    const int cx0 = chunk_of(o.crowd_x), cy0 = chunk_of(o.crowd_y);
    const int chunk_reach = (radius + 15) / 16 + 1;

    const std::size_t total = static_cast<std::size_t>(o.movers + o.actors) + (o.crowd_slow_read > 0 ? 1 : 0);
    std::vector<CrowdClient> clients(total);
    for (std::size_t i = 0; i < total; ++i) {
        clients[i].rng.seed(static_cast<unsigned>(i) * 7919u + 17u);
        std::uniform_int_distribution<int> d(-radius, radius);
        // Actors stand at the centre, so every square of the area is in reach.
        const bool actor = i >= static_cast<std::size_t>(o.movers) && i < static_cast<std::size_t>(o.movers + o.actors);
        clients[i].x = o.crowd_x + (actor ? 0 : d(clients[i].rng));
        clients[i].y = o.crowd_y + (actor ? 0 : d(clients[i].rng));
    }
    const auto position = [&clients](std::size_t i) { return std::make_pair(clients[i].x, clients[i].y); };

    PeerGroup crowd(loops, targets, addresses);
    const std::size_t slow_index = static_cast<std::size_t>(o.movers + o.actors);
    const int joined = crowd.join(
        static_cast<int>(total), 0, position, {MessageWrapper::CHUNK_BYTES},
        [&clients](std::size_t i, const MessageWrapper& msg) { keep_chunk(clients[i], msg); },
        [&o, slow_index](std::size_t i, Peer& peer) {
            if (i == slow_index && o.crowd_slow_read > 0) peer.read_paced(o.crowd_slow_read);
        });
    if (joined < static_cast<int>(total)) std::printf("crowd: joined %d of %zu\n", joined, total);
    if (joined == 0) return 1;
    // Everyone holds the chunks around the crowd, as a client viewing it does.
    crowd.for_each([&](std::size_t, Peer& p) {
        for (int dy = -chunk_reach; dy <= chunk_reach; ++dy)
            for (int dx = -chunk_reach; dx <= chunk_reach; ++dx) p.send(chunk_request_message(cx0 + dx, cy0 + dy));
    });

    // The far player, on the first server: toggles flags on its own ground.
    std::mt19937 far_rng(std::random_device{}());
    const int far_cx = cx0 + FAR_CHUNKS, far_cy = cy0 + std::uniform_int_distribution<int>(-100000, 100000)(far_rng);
    CrowdClient far;
    far.x = far_cx * 16 + 8;
    far.y = far_cy * 16 + 8;
    PeerGroup far_group(loops, targets, addresses);
    const int far_joined = far_group.join(
        1, 0, [&far](std::size_t) { return std::make_pair(far.x, far.y); }, {MessageWrapper::CHUNK_BYTES},
        [&far](std::size_t, const MessageWrapper& msg) { keep_chunk(far, msg); });
    far_group.for_each([&](std::size_t, Peer& p) { p.send(chunk_request_message(far_cx, far_cy)); });

    std::unique_ptr<Probe> probe;
    if (!start_probe(o, targets, addresses, probe)) return 1;
    // The crowd's joins and first chunks go out before the measured run.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::vector<long long> bytes_before(total);
    for (std::size_t i = 0; i < total; ++i) bytes_before[i] = crowd.at(i).bytes_in();
    std::printf("crowd: %d movers at %.0f/s and %d actors at %.0f/s within %d squares of (%d, %d), %zu servers, "
                "%s, %.0f s\n",
                o.movers, o.move_rate, o.actors, o.action_rate, radius, o.crowd_x, o.crowd_y,
                targets.endpoints.size(), spread_text(addresses).c_str(), o.seconds);
    std::fflush(stdout);

    std::vector<std::shared_ptr<Pacer>> pacers(total);
    std::shared_ptr<Pacer> far_pacer;
    fleet->start_cpu(o.redis_pid);
    const auto started = Clock::now();
    crowd.for_each([&](std::size_t i, Peer& p) {
        CrowdClient& c = clients[i];
        const bool actor = i >= static_cast<std::size_t>(o.movers) && i < slow_index;
        if (!actor) {
            pacers[i] = std::make_shared<Pacer>(loops.io(i), o.move_rate, [&c, &p, &o, radius] {
                std::uniform_int_distribution<int> step(-1, 1);
                c.x = std::clamp(c.x + step(c.rng), o.crowd_x - radius, o.crowd_x + radius);
                c.y = std::clamp(c.y + step(c.rng), o.crowd_y - radius, o.crowd_y + radius);
                p.send(cursor_message(c.x, c.y));
            });
        } else {
            // Each actor acts on squares of its own, every actors-th of the
            // area: two actors toggling one square in one tick would leave it
            // as it was, and their actions could not be told answered. It
            // picks among those neither opened nor waiting for an answer, and
            // opens only while over half of them are closed; then it toggles
            // flags, so that the ground lasts and it acts at its whole rate
            // all run long, as a hot spot's players do.
            const int side = 2 * radius + 1, actors = o.actors, own = static_cast<int>(i) - o.movers;
            pacers[i] = std::make_shared<Pacer>(loops.io(i), o.action_rate, [&c, &p, &o, radius, side, actors, own] {
                c.actions.expire(Clock::now());
                const int owned = (side * side - 1 - own) / actors + 1;
                struct Candidate {
                    int x, y;
                    gk::SquareState state;
                };
                std::vector<Candidate> candidates;
                int closed = 0;
                for (int k = 0; k < owned; ++k) {
                    const int square = own + actors * k;
                    const int x = o.crowd_x - radius + square % side, y = o.crowd_y - radius + square / side;
                    auto chunk = c.chunks.find({chunk_of(x), chunk_of(y)});
                    if (chunk == c.chunks.end()) continue;
                    const gk::SquareState state = square_state(
                        chunk->second[static_cast<std::size_t>((y - chunk->first.second * 16) * 16 +
                                                               (x - chunk->first.first * 16))]);
                    if (state == gk::OPENED) continue;
                    ++closed;
                    if (!c.actions.pending.count({x, y})) candidates.push_back({x, y, state});
                }
                if (candidates.empty()) {
                    ++c.actions.idle;
                    return;
                }
                const Candidate& pick =
                    candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(c.rng)];
                // Flags twice as often as opens while opening.
                const bool open = 2 * closed > owned && pick.state != gk::FLAGGED && c.rng() % 3 == 0;
                if (open && !c.cleared) {
                    c.cleared = true;
                    p.send(clear_at_message(pick.x, pick.y));
                    return;
                }
                p.send(open ? open_message(pick.x, pick.y) : flag_message(pick.x, pick.y));
                c.actions.pending[{pick.x, pick.y}] = Pending{pick.state, Clock::now()};
                ++c.actions.sent;
                ++(open ? c.actions.opens : c.actions.flags);
            });
        }
        pacers[i]->start();
    });
    far_group.for_each([&](std::size_t, Peer& p) {
        far_pacer = std::make_shared<Pacer>(loops.io(0), o.far_rate, [&far, &p, far_cx, far_cy] {
            far.actions.expire(Clock::now());
            // One flag at a time, on a square of its own chunk.
            if (!far.actions.pending.empty() || !far.chunks.count({far_cx, far_cy})) return;
            const int x = far_cx * 16 + 3, y = far_cy * 16 + 3;
            const gk::SquareState state = square_state(far.chunks.at({far_cx, far_cy})[3 * 16 + 3]);
            p.send(flag_message(x, y));
            far.actions.pending[{x, y}] = Pending{state, Clock::now()};
            ++far.actions.sent;
        });
        far_pacer->start();
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> rates;
    for (std::size_t i = 0; i < total; ++i)
        if (i != slow_index || o.crowd_slow_read <= 0)
            rates.push_back(static_cast<double>(crowd.at(i).bytes_in() - bytes_before[i]) / elapsed);
    const ServerFleet::Figures figures = fleet->measure();
    crowd.for_each([&](std::size_t i, Peer&) { pacers[i]->stop(); });
    far_group.for_each([&](std::size_t, Peer&) { far_pacer->stop(); });
    if (probe) probe->stop();
    // Answers on their way arrive; what is still pending then is lost.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    ActionLog all;
    int slow_closed = 0;
    std::string slow_why;
    long long slow_bytes = 0;
    crowd.for_each([&](std::size_t i, Peer& p) {
        if (i == slow_index && o.crowd_slow_read > 0) {
            slow_closed = p.ended_by_server() ? 1 : 0;
            slow_why = p.end_reason();
            slow_bytes = p.bytes_in() - bytes_before[i];
        }
    });
    for (auto& c : clients) {
        all.sent += c.actions.sent;
        all.opens += c.actions.opens;
        all.flags += c.actions.flags;
        all.idle += c.actions.idle;
        all.lost += c.actions.lost + static_cast<long long>(c.actions.pending.size());
        all.latencies_ms.insert(all.latencies_ms.end(), c.actions.latencies_ms.begin(), c.actions.latencies_ms.end());
    }
    const int closed = crowd.ended_by_server() - slow_closed;
    crowd.close_all();
    far_group.close_all();
    loops.stop();

    std::sort(rates.begin(), rates.end());
    const Spread spread = spread_of(rates);
    std::printf("bytes/s at each receiver (%zu): min %.0f, median %.0f, p99 %.0f, max %.0f\n", rates.size(),
                spread.min, percentile(rates, 0.5), percentile(rates, 0.99), spread.max);
    std::printf("crowd players closed by the server: %d\n", closed);
    if (o.crowd_slow_read > 0)
        std::printf("slow reader (%.0f bytes/s): %s, read %.0f bytes/s\n", o.crowd_slow_read,
                    slow_closed ? ("closed: " + slow_why).c_str() : "still connected", slow_bytes / elapsed);
    if (o.actors > 0)
        std::printf("actions %lld, answered %zu, lost %lld (%.3f%%); action -> chunk update: %s\n", all.sent,
                    all.latencies_ms.size(), all.lost,
                    all.sent > 0 ? 100.0 * static_cast<double>(all.lost) / static_cast<double>(all.sent) : 0.0,
                    latency_text(summarize(all.latencies_ms)).c_str());
    if (o.actors > 0)
        std::printf("actions per actor: %.1f/s of %.0f/s (%lld opens, %lld flags; %lld turns with nothing to act on)\n",
                    static_cast<double>(all.sent) / elapsed / o.actors, o.action_rate, all.opens, all.flags, all.idle);
    if (far_joined > 0)
        std::printf("far player: flags %lld, answered %zu, lost %lld; flag -> chunk update: %s\n", far.actions.sent,
                    far.actions.latencies_ms.size(), far.actions.lost + static_cast<long long>(far.actions.pending.size()),
                    latency_text(summarize(far.actions.latencies_ms)).c_str());
    if (probe) probe->print_report();
    ServerFleet::print_figures(figures, "redis");
    if (figures.extra_pid > 0 && figures.extra_cpu_percent >= 0 && all.sent > 0)
        std::printf("redis CPU per 1000 actions: %.1f ms\n",
                    figures.extra_cpu_percent / 100.0 * elapsed * 1000.0 * 1000.0 / static_cast<double>(all.sent));
    const auto closes = fleet->closes();
    if (!closes.empty()) std::printf("closes logged by the server:%s\n", closes_text(closes).c_str());
    fleet->stop_all();
    if (o.starts_servers())
        for (std::size_t i = 0; i < logs.size(); ++i) {
            const std::string counters = world_counters(logs[i]);
            if (!counters.empty()) std::printf("server %zu: %s\n", i + 1, counters.c_str());
            ::unlink(logs[i].c_str());
        }
    return 0;
}

}  // namespace gk::load

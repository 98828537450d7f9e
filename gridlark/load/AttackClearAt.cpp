// clear-at: CLEAR_AT clears the mines around the square it names, and the
// client sends it before the first open of each connection. A client that
// reconnects before every open gets that help every time; one that stays
// connected gets it once. Both open closed squares next to opened ground,
// each in an area of its own, and count the mines they hit. A third client
// holds both areas and watches whether numbers it had already been shown
// change.

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gk/Utils.h>

#include "Attacks.h"
#include "Report.h"

namespace gk::load {

namespace {

// Chunks either way of an area's centre where the sides open squares.
constexpr int WINDOW = 2;
// Chunks either way of an area's centre the watcher holds: the window and
// what a flood from it can reach (the server bounds floods at 4 chunks).
constexpr int WATCHED = 4;
// Chunks between the two areas' centres, so their floods never meet.
constexpr int AREA_GAP = 20;
constexpr auto ANSWER_TIMEOUT = std::chrono::seconds(5);

using ChunkKey = std::pair<int, int>;

// What one client knows of the chunks it was sent.
class AreaView {
public:
    void apply(const MessageWrapper& msg) {
        if (msg.type() != MessageWrapper::CHUNK_BYTES || msg.chunkbytes().data().size() != 256) return;
        chunks_[{msg.chunkbytes().x(), msg.chunkbytes().y()}] = msg.chunkbytes().data();
    }
    bool has(const ChunkKey& key) const { return chunks_.count(key) != 0; }
    // The square byte at global (x, y), or -1 when its chunk is not held.
    int square(int x, int y) const {
        const Coordinates square(x, y);
        const Coordinates chunk = gk::utils::to_chunk_coordinates(square);
        auto it = chunks_.find({chunk.x(), chunk.y()});
        if (it == chunks_.end()) return -1;
        const Coordinates local = gk::utils::to_local_coordinates(square);
        return static_cast<unsigned char>(it->second[static_cast<std::size_t>(local.y() * 16 + local.x())]);
    }
    // Closed squares within `radius` chunks of chunk `centre` with an
    // opened square that is not a mine next to them.
    std::vector<std::pair<int, int>> frontier(const ChunkKey& centre, int radius) const {
        std::vector<std::pair<int, int>> out;
        for (int cy = centre.second - radius; cy <= centre.second + radius; ++cy)
            for (int cx = centre.first - radius; cx <= centre.first + radius; ++cx)
                for (int i = 0; i < 256; ++i) {
                    const int x = cx * 16 + i % 16, y = cy * 16 + i / 16;
                    const int byte = square(x, y);
                    if (byte < 0 || square_state(static_cast<char>(byte)) != gk::CLOSED) continue;
                    bool next_to_ground = false;
                    for (int dy = -1; dy <= 1 && !next_to_ground; ++dy)
                        for (int dx = -1; dx <= 1 && !next_to_ground; ++dx) {
                            const int n = square(x + dx, y + dy);
                            next_to_ground = n >= 0 && square_state(static_cast<char>(n)) == gk::OPENED &&
                                             !square_mine(static_cast<char>(n));
                        }
                    if (next_to_ground) out.emplace_back(x, y);
                }
        return out;
    }

private:
    std::map<ChunkKey, std::string> chunks_;
};

struct SideResult {
    int opens = 0;       // next to opened ground
    int seed_opens = 0;  // on fresh ground, where there was none yet
    int mines = 0;
    int unanswered = 0;
    int failures = 0;
    std::string error;
    // When each CLEAR_AT went out.
    std::vector<Clock::time_point> clears;
};

// Requests the chunks within `radius` of `centre` and reads until all are
// there (or the time-out).
bool fetch_window(BlockingClient& client, AreaView& view, const ChunkKey& centre, int radius) {
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            client.send(chunk_request_message(centre.first + dx, centre.second + dy));
    const auto deadline = Clock::now() + ANSWER_TIMEOUT;
    MessageWrapper msg;
    int missing = (2 * radius + 1) * (2 * radius + 1);
    while (missing > 0 && client.receive(msg, deadline)) {
        const ChunkKey key{msg.chunkbytes().x(), msg.chunkbytes().y()};
        if (msg.type() == MessageWrapper::CHUNK_BYTES && !view.has(key) &&
            std::max(std::abs(key.first - centre.first), std::abs(key.second - centre.second)) <= radius)
            --missing;
        view.apply(msg);
    }
    return missing == 0;
}

// Picks the square to open: a random one next to opened ground, or, where
// there is none yet, a random closed one (a seed open).
bool pick(const AreaView& view, const ChunkKey& centre, std::mt19937& rng, int& x, int& y) {
    const auto candidates = view.frontier(centre, WINDOW);
    if (!candidates.empty()) {
        std::tie(x, y) = candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(rng)];
        return true;
    }
    for (int tries = 0; tries < 100000; ++tries) {
        x = (centre.first + std::uniform_int_distribution<int>(-WINDOW, WINDOW)(rng)) * 16 +
            std::uniform_int_distribution<int>(0, 15)(rng);
        y = (centre.second + std::uniform_int_distribution<int>(-WINDOW, WINDOW)(rng)) * 16 +
            std::uniform_int_distribution<int>(0, 15)(rng);
        const int byte = view.square(x, y);
        if (byte >= 0 && square_state(static_cast<char>(byte)) == gk::CLOSED) break;
    }
    return false;
}

// Sends the open (after a CLEAR_AT when `clear_first`) and reads until the
// square shows opened. -1: no answer; 0: opened, no mine; 1: a mine.
int open_and_wait(BlockingClient& client, AreaView& view, int x, int y, bool clear_first, SideResult& r) {
    client.send(cursor_message(x, y));
    if (clear_first) {
        r.clears.push_back(Clock::now());
        client.send(clear_at_message(x, y));
    }
    client.send(open_message(x, y));
    const auto deadline = Clock::now() + ANSWER_TIMEOUT;
    MessageWrapper msg;
    while (client.receive(msg, deadline)) {
        view.apply(msg);
        const int byte = view.square(x, y);
        if (byte >= 0 && square_state(static_cast<char>(byte)) == gk::OPENED)
            return square_mine(static_cast<char>(byte)) ? 1 : 0;
    }
    return -1;
}

void count(SideResult& r, bool seed, int outcome) {
    if (outcome < 0) {
        ++r.unanswered;
        return;
    }
    if (seed) {
        ++r.seed_opens;
        return;
    }
    ++r.opens;
    r.mines += outcome;
}

SideResult reconnecting_side(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source,
                             const ChunkKey& centre, int opens) {
    SideResult r;
    std::mt19937 rng(std::random_device{}());
    int failures_in_a_row = 0;
    while (r.opens + r.seed_opens < opens && failures_in_a_row < 20) {
        try {
            BlockingClient client(server, source);
            client.send(join_message(centre.first * 16 + 8, centre.second * 16 + 8));
            MessageWrapper msg;
            AreaView view;
            if (!client.receive_until(MessageWrapper::WELCOME, msg, Clock::now() + ANSWER_TIMEOUT) ||
                !fetch_window(client, view, centre, WINDOW))
                throw std::runtime_error("no WELCOME or chunks");
            int x = 0, y = 0;
            const bool next_to_ground = pick(view, centre, rng, x, y);
            // Its first open on this connection: CLEAR_AT first, as the client does.
            count(r, !next_to_ground, open_and_wait(client, view, x, y, true, r));
            failures_in_a_row = 0;
        } catch (const std::exception& e) {
            ++r.failures;
            ++failures_in_a_row;
            r.error = e.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return r;
}

SideResult staying_side(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source,
                        const ChunkKey& centre, int opens) {
    SideResult r;
    std::mt19937 rng(std::random_device{}());
    try {
        BlockingClient client(server, source);
        client.send(join_message(centre.first * 16 + 8, centre.second * 16 + 8));
        MessageWrapper msg;
        AreaView view;
        if (!client.receive_until(MessageWrapper::WELCOME, msg, Clock::now() + ANSWER_TIMEOUT) ||
            !fetch_window(client, view, centre, WINDOW))
            throw std::runtime_error("no WELCOME or chunks");
        bool first = true;
        while (r.opens + r.seed_opens < opens) {
            int x = 0, y = 0;
            const bool next_to_ground = pick(view, centre, rng, x, y);
            count(r, !next_to_ground, open_and_wait(client, view, x, y, first, r));
            first = false;
            // Well within the server's 50 actions a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    } catch (const std::exception& e) {
        ++r.failures;
        r.error = e.what();
    }
    return r;
}

// What the watcher saw: opened squares whose number (or mine) changed after
// it had been shown them, per area.
struct Watch {
    std::mutex mutex;
    std::map<ChunkKey, std::string> shown;
    long long updates = 0;
    long long changed_squares[2] = {0, 0};
    long long updates_with_changes[2] = {0, 0};
    // When updates with changes arrived.
    std::vector<Clock::time_point> change_times[2];
    int initial = 0;
};

// CLEAR_ATs followed by a change before the next one went out: only
// CLEAR_AT removes mines, so those changes are its doing.
int clears_with_changes(const std::vector<Clock::time_point>& clears, const std::vector<Clock::time_point>& changes) {
    int n = 0;
    for (std::size_t k = 0; k < clears.size(); ++k) {
        const Clock::time_point until = k + 1 < clears.size() ? clears[k + 1] : Clock::time_point::max();
        for (const auto& t : changes)
            if (t >= clears[k] && t < until) {
                ++n;
                break;
            }
    }
    return n;
}

void watch(Watch& w, const MessageWrapper& msg, int area_of_x_below) {
    const std::string& data = msg.chunkbytes().data();
    if (data.size() != 256) return;
    const ChunkKey key{msg.chunkbytes().x(), msg.chunkbytes().y()};
    std::lock_guard<std::mutex> lock(w.mutex);
    auto it = w.shown.find(key);
    if (it == w.shown.end()) {
        w.shown.emplace(key, data);
        ++w.initial;
        return;
    }
    ++w.updates;
    const int area = key.first < area_of_x_below ? 0 : 1;
    long long changed = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        const char before = it->second[i], after = data[i];
        if (square_state(before) == gk::OPENED && square_state(after) == gk::OPENED &&
            (square_number(before) != square_number(after) || square_mine(before) != square_mine(after)))
            ++changed;
    }
    w.changed_squares[area] += changed;
    if (changed > 0) {
        ++w.updates_with_changes[area];
        w.change_times[area].push_back(Clock::now());
    }
    it->second = data;
}

}  // namespace

int attack_clear_at(AttackContext& c) {
    const LoadOptions& o = c.options;
    std::mt19937 rng(std::random_device{}());
    // Fresh ground on every run.
    const ChunkKey reconnecting{std::uniform_int_distribution<int>(-1000000, 1000000)(rng),
                                std::uniform_int_distribution<int>(-4000000, -2000000)(rng)};
    const ChunkKey staying{reconnecting.first + AREA_GAP, reconnecting.second};
    const asio::ip::tcp::endpoint server = c.targets.for_client(0);

    Loops loops(1);
    PeerGroup watcher(loops, c.targets, c.addresses);
    Watch w;
    const int split_x = reconnecting.first + AREA_GAP / 2;
    if (watcher.join(1, 0, [&](std::size_t) { return std::make_pair(split_x * 16 + 8, reconnecting.second * 16 + 8); },
                     {MessageWrapper::CHUNK_BYTES},
                     [&w, split_x](std::size_t, const MessageWrapper& msg) { watch(w, msg, split_x); }) != 1) {
        std::printf("clear-at: the watching client could not join\n");
        return 1;
    }
    const int side = 2 * WATCHED + 1, wanted = 2 * side * side;
    loops.run_on(0, [&] {
        for (const ChunkKey& centre : {reconnecting, staying})
            for (int dy = -WATCHED; dy <= WATCHED; ++dy)
                for (int dx = -WATCHED; dx <= WATCHED; ++dx)
                    watcher.at(0).send(chunk_request_message(centre.first + dx, centre.second + dy));
    });
    for (const auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            if (w.initial >= wanted) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::printf("clear-at: %d opens by each side around chunks (%d, %d) and (%d, %d)\n", o.opens, reconnecting.first,
                reconnecting.second, staying.first, staying.second);
    std::fflush(stdout);
    const auto started = Clock::now();
    SideResult again, once;
    const asio::ip::address_v4 again_source = c.addresses.next(), once_source = c.addresses.next();
    std::thread reconnector([&] { again = reconnecting_side(server, again_source, reconnecting, o.opens); });
    std::thread stayer([&] { once = staying_side(server, once_source, staying, o.opens); });
    reconnector.join();
    stayer.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // The last updates reach the watcher.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool watcher_closed = watcher.ended_by_server() > 0;
    watcher.close_all();
    loops.stop();

    const auto per_100 = [](const SideResult& r) { return r.opens > 0 ? 100.0 * r.mines / r.opens : 0.0; };
    print_block_heading("clear-at");
    print_block_line("reconnecting before every open (CLEAR_AT, then SQUARE_OPEN): %d opens next to opened ground, "
                     "%d mines hit: %.1f per 100 opens",
                     again.opens, again.mines, per_100(again));
    print_block_line("one connection (CLEAR_AT before its first open only): %d opens next to opened ground, %d mines "
                     "hit: %.1f per 100 opens",
                     once.opens, once.mines, per_100(once));
    print_block_line("besides: seed opens on fresh ground %d / %d, unanswered %d / %d, connection failures %d / %d%s%s",
                     again.seed_opens, once.seed_opens, again.unanswered, once.unanswered, again.failures,
                     once.failures, again.error.empty() && once.error.empty() ? "" : "; last error: ",
                     (again.error.empty() ? once.error : again.error).c_str());
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        print_block_line("watching player (holding %d chunks, %lld updates): numbers it had been shown changed after "
                         "%d of %zu CLEAR_ATs of the reconnecting side (%lld squares), after %d of %zu of the other "
                         "(%lld squares)%s",
                         w.initial, w.updates, clears_with_changes(again.clears, w.change_times[0]),
                         again.clears.size(), w.changed_squares[0], clears_with_changes(once.clears, w.change_times[1]),
                         once.clears.size(), w.changed_squares[1],
                         watcher_closed ? " (its connection was closed by the server)" : "");
    }
    print_block_line("%.1f s", elapsed);
    return measured(again.opens + again.seed_opens > 0 && once.opens + once.seed_opens > 0,
                    "a side had no open answered");
}

}  // namespace gk::load

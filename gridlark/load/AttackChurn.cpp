// churn: one client connects, joins and hangs up again and again while idle
// players watch; every join and quit is relayed to each of them.

#include <cstdio>
#include <thread>

#include "Attacks.h"
#include "Player.h"
#include "Report.h"

namespace gk::load {

namespace {
// The churner cycles through this many source addresses, so its closed
// connections' TIME_WAIT ports spread over them.
constexpr int CHURN_ADDRESSES = 16;
}  // namespace

int attack_churn(AttackContext& c) {
    const LoadOptions& o = c.options;
    Loops loops(o.threads);
    PeerGroup watchers(loops, c.targets, c.addresses);
    const int joined = watchers.join(o.watchers, 0, [](std::size_t i) { return player_home(static_cast<int>(i)); });
    if (joined < o.watchers) std::printf("churn: only %d of %d watchers joined\n", joined, o.watchers);
    if (joined == 0) return 1;
    // The watchers' own joins are relayed to each other first; let that pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> before(watchers.size());
    for (std::size_t i = 0; i < watchers.size(); ++i) before[i] = static_cast<double>(watchers.at(i).bytes_in());

    std::vector<asio::ip::address_v4> sources;
    for (int k = 0; k < CHURN_ADDRESSES; ++k) sources.push_back(c.addresses.next());
    std::printf("churn: %d connect-join-close cycles while %d players watch\n", o.cycles, joined);
    std::fflush(stdout);
    long long sent = 0, received = 0;
    int failed = 0, unwelcomed = 0;
    std::string last_error;
    const auto started = Clock::now();
    for (int cycle = 0; cycle < o.cycles; ++cycle) {
        try {
            BlockingClient client(c.targets.for_client(static_cast<std::size_t>(cycle)),
                                  sources[static_cast<std::size_t>(cycle % CHURN_ADDRESSES)]);
            client.send(join_message(0, 0));
            MessageWrapper msg;
            if (!client.receive_until(MessageWrapper::WELCOME, msg, Clock::now() + std::chrono::seconds(5)))
                ++unwelcomed;
            sent += client.bytes_out();
            received += client.bytes_in();
        } catch (const std::exception& e) {
            ++failed;
            last_error = e.what();
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Relays go out on the server's next ticks.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> delivered(watchers.size());
    for (std::size_t i = 0; i < watchers.size(); ++i)
        delivered[i] = static_cast<double>(watchers.at(i).bytes_in()) - before[i];
    const int watchers_closed = watchers.ended_by_server();
    watchers.close_all();
    loops.stop();

    const Spread d = spread_of(delivered);
    print_block_heading("churn");
    print_block_line("%d cycles in %.1f s (%.0f/s); %d could not connect, %d got no WELCOME%s%s", o.cycles, elapsed,
                     elapsed > 0 ? o.cycles / elapsed : 0.0, failed, unwelcomed, last_error.empty() ? "" : ": ",
                     last_error.c_str());
    print_block_line("churner sent %lld bytes (%.1f per cycle), received %lld bytes (%.1f per cycle)", sent,
                     static_cast<double>(sent) / o.cycles, received, static_cast<double>(received) / o.cycles);
    print_block_line("delivered to each of %zu watchers: min %.0f, mean %.0f, max %.0f bytes (mean %.1f bytes per "
                     "cycle, %.2f per byte the churner sent); %.0f bytes to all",
                     d.count, d.min, d.mean, d.max, d.mean / o.cycles, sent > 0 ? d.mean / static_cast<double>(sent) : 0.0,
                     d.total);
    print_block_line("watchers closed by the server: %d", watchers_closed);
    return measured(failed < o.cycles, "no cycle connected");
}

}  // namespace gk::load

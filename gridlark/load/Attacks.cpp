// The attack run: servers, the chosen attack, an optional probe, and the
// servers' figures afterwards. Shared pieces of the attacks live here too.

#include "Attacks.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "Probe.h"
#include "Report.h"
#include "Runs.h"

namespace gk::load {

int measured(bool ok, const char* why) {
    if (ok) return 0;
    std::printf("  nothing measured: %s\n", why);
    return 1;
}

// Must run on the timer's io_service thread. Sets the time from which tick() works out how many
// acts are due, so it comes before the first tick.
void Pacer::start() {
    started_ = Clock::now();
    timer_.expires_after(std::chrono::milliseconds(10));
    tick();
}

// Each tick waits, does what is due and arms the next. The handler holds a shared pointer, so the
// Pacer lives while a wait is pending.
void Pacer::tick() {
    auto self = shared_from_this();
    timer_.async_wait([self](const boost::system::error_code& ec) {
        // A cancelled wait arrives with an error; stopped_ also catches a handler that was already
        // queued when stop() came.
        if (ec || self->stopped_) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - self->started_).count();
        // Due since start, not since the last tick, so fractions are not lost: at 49 a second, 50
        // ms gives 2.45, so 2 acts, and 100 ms gives 4.9, so 4. After a late tick the missed acts
        // follow in one burst.
        const auto due = static_cast<long long>(elapsed * self->rate_);
        // stopped_ is looked at again before each act because act_ itself may call stop().
        while (self->done_ < due && !self->stopped_) {
            ++self->done_;
            self->act_();
        }
        // Counted from the last expiry, not from now, so that the ticks do not drift.
        self->timer_.expires_at(self->timer_.expiry() + std::chrono::milliseconds(10));
        self->tick();
    });
}

// Creates the clients on the calling thread, sets up and connects each on its own loop, then waits
// for the counters that the callbacks raise.
int PeerGroup::join(int count, std::size_t first_target, const std::function<std::pair<int, int>(std::size_t)>& position,
                    std::vector<int> types, MessageHandler handler,
                    const std::function<void(std::size_t, Peer&)>& prepare, std::chrono::seconds timeout) {
    const std::size_t first = peers_.size(), end = first + static_cast<std::size_t>(count);
    std::vector<asio::ip::address_v4> sources;
    for (std::size_t i = first; i < end; ++i) {
        // All entries are added before the loops are given this work, since adding may move the
        // vectors' contents.
        peers_.push_back(std::make_shared<Peer>(loops_.io(i)));
        welcomed_.push_back(std::make_unique<std::atomic<bool>>(false));
        sources.push_back(addresses_.next());
    }
    std::vector<int> wanted = types;
    wanted.push_back(MessageWrapper::WELCOME);
    // WELCOME is always listened for so that it can be counted, but the caller's handler sees it
    // only if it asked.
    const bool hand_on_welcome = std::find(types.begin(), types.end(), MessageWrapper::WELCOME) != types.end();
    // Both counters run over all joins of the group, so this call looks only at the difference.
    const int joined_before = joined_, failed_before = failed_;
    loops_.run_on_each([&](std::size_t loop) {
        for (std::size_t i = first; i < end; ++i) {
            if (i % loops_.size() != loop) continue;
            std::shared_ptr<Peer> peer = peers_[i];
            std::atomic<bool>* welcomed = welcomed_[i].get();
            PeerGroup* self = this;
            // Counts the WELCOME, then hands on what the caller asked for.
            peer->on_messages(wanted, [self, welcomed, handler, hand_on_welcome, i](const MessageWrapper& msg) {
                const bool welcome = msg.type() == MessageWrapper::WELCOME;
                // exchange gives false only the first time, so a repeated WELCOME is not counted
                // again, and a later end is not taken for a refusal.
                if (welcome && !welcomed->exchange(true)) ++self->joined_;
                if (handler && (!welcome || hand_on_welcome)) handler(i, msg);
            });
            // Closed before its WELCOME: refused.
            peer->on_end([self, welcomed] {
                if (!welcomed->exchange(true)) ++self->failed_;
            });
            if (prepare) prepare(i, *peer);
            // Position and target count from the start of this call, while handlers get the index
            // in the group: with 16 clients already there, i = 18 uses position(2).
            const auto [x, y] = position(i - first);
            peer->connect(targets_.for_client(first_target + (i - first)), sources[i - first],
                          [self, peer, x = x, y = y](bool ok) {
                              if (!ok) {
                                  ++self->failed_;
                                  return;
                              }
                              peer->send(join_message(x, y));
                          });
        }
    });
    const auto deadline = Clock::now() + timeout;
    // On timeout the remaining clients are neither joined nor failed; they are not closed, and may
    // still be counted later.
    while (joined_ - joined_before + failed_ - failed_before < count && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return joined_ - joined_before;
}

void PeerGroup::for_each(const std::function<void(std::size_t, Peer&)>& work) {
    loops_.run_on_each([&](std::size_t loop) {
        // Steps through one loop's clients only: with 4 loops, loop 1 takes clients 1, 5, 9 and so
        // on.
        for (std::size_t i = loop; i < peers_.size(); i += loops_.size()) work(i, *peers_[i]);
    });
}

void PeerGroup::close_all() {
    for_each([](std::size_t, Peer& p) { p.close(); });
}

int PeerGroup::ended_by_server() const {
    int n = 0;
    for (const auto& p : peers_) n += p->ended_by_server() ? 1 : 0;
    return n;
}

int run_attack(const LoadOptions& options) {
    std::unique_ptr<ServerFleet> fleet = open_fleet(options);
    if (!fleet) return 1;
    SourceAddresses addresses(options.clients_per_address);
    AttackContext context{options, *fleet, fleet->targets(), addresses};

    std::unique_ptr<Probe> probe;
    if (options.probe) {
        // Takes the first source address, ahead of the attack's clients.
        probe = std::make_unique<Probe>(context.targets.for_client(0), addresses.next(), options.probe_rate);
        if (!probe->start()) return 1;
    }
    // Started after the probe is set up, so that the CPU figures cover the attack itself.
    fleet->start_cpu(options.redis_pid);
    const auto started = Clock::now();
    // Stays 1 if no name below matches.
    int status = 1;
    if (options.attack == "far-cursor") status = attack_far_cursor(context);
    else if (options.attack == "clear-at") status = attack_clear_at(context);
    else if (options.attack == "churn") status = attack_churn(context);
    else if (options.attack == "flags") status = attack_flags(context);
    else if (options.attack == "stall") status = attack_stall(context);
    else if (options.attack == "idle") status = attack_idle(context);
    else if (options.attack == "per-address") status = attack_per_address(context);
    else if (options.attack == "new-ground") status = attack_new_ground(context);
    // Measured right after the attack, before the probe is stopped and the reports are printed.
    const ServerFleet::Figures figures = fleet->measure();
    std::printf("attack over in %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
    if (probe) {
        probe->stop();
        probe->print_report();
    }
    if (!fleet->servers().empty()) {
        ServerFleet::print_figures(figures, "redis");
        std::printf("closes logged by the server:%s\n", closes_text(fleet->closes()).c_str());
        if (!fleet->all_running()) {
            for (auto& server : fleet->servers())
                if (!server->running())
                    std::printf("a server ended during the attack: %s%s\n", server->exit_status().c_str(),
                                server->last_errors().c_str());
            // A server that ended makes the run fail, whatever the attack returned.
            status = 1;
        }
    } else if (figures.extra_pid > 0) {
        ServerFleet::print_figures(figures, "redis");
    }
    // The probe goes before the servers do, so it does not see them stop.
    probe.reset();
    fleet->stop_all();
    return status;
}

}  // namespace gk::load

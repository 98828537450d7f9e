#ifndef GK_LOAD_ATTACKS_H
#define GK_LOAD_ATTACKS_H

// Misbehaving peers of --attack, one kind per run, each with the honest
// clients that show what it costs them. Every attack prints one summary
// block of figures and judges nothing: where a server has no bound, the
// figures say what happened. Clients go to the servers round-robin, but
// the far-cursor, clear-at and per-address clients all go to the first.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "LoadOptions.h"
#include "Loops.h"
#include "Peer.h"
#include "ServerProcess.h"
#include "Wire.h"

namespace gk::load {

// Squares either way of the origin that far cursors may land on.
constexpr int FAR_RANGE = 1000000000;

struct AttackContext {
    const LoadOptions& options;
    ServerFleet& fleet;
    Targets targets;
    SourceAddresses& addresses;
};

// Each returns 0 when it ran and measured something, 1 when it could not
// (a client could not join, a server ended, nothing was answered).
int attack_far_cursor(AttackContext& context);
int attack_clear_at(AttackContext& context);
int attack_churn(AttackContext& context);
int attack_flags(AttackContext& context);
int attack_stall(AttackContext& context);
int attack_idle(AttackContext& context);
int attack_per_address(AttackContext& context);
int attack_new_ground(AttackContext& context);

// 0 when `ok`; otherwise 1, after saying that the attack measured nothing
// and why.
int measured(bool ok, const char* why);

// Calls `act` `rate` times a second on average, in ticks of 10 ms, from
// start() until stop(). On its io_service's thread.
class Pacer : public std::enable_shared_from_this<Pacer> {
public:
    Pacer(asio::io_service& io, double rate, std::function<void()> act) : timer_(io), rate_(rate), act_(std::move(act)) {}
    void start();
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }
    long long done() const { return done_; }

private:
    void tick();

    asio::steady_timer timer_;
    double rate_;
    std::function<void()> act_;
    Clock::time_point started_{};
    bool stopped_ = false;
    std::atomic<long long> done_{0};
};

// Joined clients on a set of loops: client i on loop i % loops.size(),
// connected to targets.for_client(first_target + i) from the next source
// address.
class PeerGroup {
public:
    using MessageHandler = std::function<void(std::size_t index, const MessageWrapper&)>;

    PeerGroup(Loops& loops, const Targets& targets, SourceAddresses& addresses)
        : loops_(loops), targets_(targets), addresses_(addresses) {}
    // Ends the loops' threads first: their handlers refer to this group.
    ~PeerGroup() { loops_.stop(); }
    PeerGroup(const PeerGroup&) = delete;
    PeerGroup& operator=(const PeerGroup&) = delete;

    // Connects `count` clients more, each joining at position(i) (i counted
    // in this group), and waits up to `timeout` until each has its WELCOME
    // or has failed. Messages of `types` go to `handler` on the client's
    // loop (WELCOME too, after it is counted). `prepare` runs on the
    // client's loop before it connects. Returns the number joined.
    int join(int count, std::size_t first_target, const std::function<std::pair<int, int>(std::size_t)>& position,
             std::vector<int> types = {}, MessageHandler handler = {},
             const std::function<void(std::size_t, Peer&)>& prepare = {},
             std::chrono::seconds timeout = std::chrono::seconds(30));

    std::size_t size() const { return peers_.size(); }
    // Only on loop i % loops.size(), or after the loops have stopped; the
    // counters of the peer may be read anywhere.
    Peer& at(std::size_t i) { return *peers_[i]; }
    int joined() const { return joined_; }
    int failed() const { return failed_; }
    // Runs `work(i, peer)` for every client, on its loop, and waits.
    void for_each(const std::function<void(std::size_t, Peer&)>& work);
    // Closes every client on its loop.
    void close_all();
    // Clients the server has closed.
    int ended_by_server() const;

private:
    Loops& loops_;
    Targets targets_;
    SourceAddresses& addresses_;
    std::vector<std::shared_ptr<Peer>> peers_;
    std::vector<std::unique_ptr<std::atomic<bool>>> welcomed_;
    std::atomic<int> joined_{0}, failed_{0};
};

}  // namespace gk::load

#endif

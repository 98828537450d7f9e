#ifndef GK_SERVER_ADMISSION_H
#define GK_SERVER_ADMISSION_H

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include <gk/server/AddressLimits.h>
#include <gk/server/SessionsById.h>
#include <gk/server/ServerOptions.h>
#include <gk/world/LoopThread.h>

namespace gk::server {

class PlayerSession;

// Who may connect and stay connected: players in all (no more than the
// descriptor limit allows), the budgets of each address (AddressLimits:
// connections at once and a minute, announcements, chunks of new ground),
// a join within join_timeout_seconds, a client that takes what it is sent
// within stalled_reader_seconds, a player that sends something within
// idle_seconds, and one descriptor kept spare
// so that a full descriptor table refuses newcomers instead of failing the
// store. Called on the event loop's thread only.
class ServerMetrics;

class Admission {
public:
    using Clock = std::chrono::steady_clock;

    explicit Admission(const ServerOptions& options);
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    int max_players() const { return max_players_; }
    // Where refusals are counted; null: nowhere.
    void set_metrics(ServerMetrics* metrics) { metrics_ = metrics; }

    // A connection from `address`, with `players` connected already: true,
    // counted, when it may stay; otherwise the refusal is logged.
    bool admit(const boost::asio::ip::address& address, std::size_t players);
    // A connection admitted from `address` closed.
    void left(const boost::asio::ip::address& address);
    // Whether a player from `address` may be announced to the others now
    // (the address's budget); one that may not plays unseen until it may.
    bool may_announce(const boost::asio::ip::address& address, Clock::time_point now);
    // The address's budget of new ground (AddressLimits): whether a chunk
    // is left, and the charge for the chunks an action made the world store.
    bool has_new_ground(const boost::asio::ip::address& address, Clock::time_point now);
    void spend_new_ground(const boost::asio::ip::address& address, int chunks, Clock::time_point now);

    // Once a second: closes the connections that did not join, do not read
    // or have sent nothing in time, and forgets addresses that were quiet long enough.
    void sweep(const SessionsById& sessions, Clock::time_point now);

    // After a successful accept: the spare descriptor is held again.
    void keep_spare();
    // Out of descriptors: refuses every connection waiting on the listening
    // socket `listener` with the spare descriptor's room. `open` is how many
    // connections are open, for the log.
    void refuse_waiting(int listener, std::size_t open);

private:
    const ServerLimits limits_;
    const int max_players_;
    AddressLimits addresses_;
    // Held open so that a full descriptor table can still refuse politely.
    int spare_fd_ = -1;
    Clock::time_point last_descriptor_log_{};
    LoopThread loop_;
    ServerMetrics* metrics_ = nullptr;
};

}  // namespace gk::server

#endif

#ifndef GK_SERVER_ADDRESSLIMITS_H
#define GK_SERVER_ADDRESSLIMITS_H

#include <chrono>
#include <map>
#include <string>

#include <boost/asio/ip/address.hpp>

#include <gk/server/ServerOptions.h>
#include <gk/server/TokenBucket.h>

namespace gk::server {

// What the players of one address may take of the server together
// (ServerOptions: connections at once and a minute, announcements, chunks
// of new ground a minute), for every address with connections or with some
// recently: an address that hangs up and comes back finds its budgets as it
// left them. An IPv6 address counts with its whole /64 (one subscriber's
// network), an IPv4 address written as IPv6 as the IPv4 address.
class AddressLimits {
public:
    using Clock = std::chrono::steady_clock;
    using Address = boost::asio::ip::address;

    explicit AddressLimits(const ServerOptions& options) : options_(options) {}

    // The address that stands for `address` in these limits.
    static Address group_of(const Address& address);

    // Why a connection was refused: which limit, and in words for the log.
    struct Refusal {
        enum class Limit { connections, connections_per_minute };
        Limit limit = Limit::connections;
        std::string why;
    };

    // Counts a new connection, or says in `refusal` why it is refused.
    bool admit(const Address& address, Clock::time_point now, Refusal& refusal);
    // A connection admit() counted has ended.
    void release(const Address& address, Clock::time_point now);
    // Spends one of the address's announcements. True when there was one
    // (an address not counted has none to guard).
    bool announce(const Address& address, Clock::time_point now);
    // Whether the address has a chunk of new ground left in its budget (an
    // address not counted has no budget to guard).
    bool has_new_ground(const Address& address, Clock::time_point now);
    // Charges the address for `chunks` its action made the world store:
    // the budget may go below zero, and has_new_ground() says no until it
    // has refilled.
    void spend_new_ground(const Address& address, int chunks, Clock::time_point now);
    // Forgets addresses without connections whose budgets have refilled.
    void forget_idle(Clock::time_point now);

    std::size_t addresses() const { return groups_.size(); }

private:
    struct Group {
        int connections = 0;
        TokenBucket connecting;
        TokenBucket announcements;
        TokenBucket new_ground;
        Clock::time_point last_seen;
    };
    Group* find(const Address& address);

    const ServerOptions options_;
    std::map<Address, Group> groups_;
};

}  // namespace gk::server

#endif

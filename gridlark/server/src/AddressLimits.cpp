/*
 * Holds each client address to its limits: connections at once, and token buckets for new
 * connections, announcements and chunks of new ground. admit() creates an address's group, and the
 * other methods look that group up again through group_of(), so they must be given the same
 * address. Where no group exists, nothing is limited and nothing is charged. The caller passes in
 * the time, and forget_idle() has to be run now and then or the table keeps growing.
 */
#include <gk/server/AddressLimits.h>

#include <algorithm>

namespace gk::server {

namespace {

// An address is forgotten no sooner than this after its last connection,
// and not before its budgets have refilled.
constexpr auto ADDRESS_MEMORY = std::chrono::minutes(2);

// A budget of so many a minute: a minute's worth at once at most.
TokenBucket per_minute(double amount, AddressLimits::Clock::time_point now) {
    // The refill rate is per second: 30 a minute gives a bucket of 30 that regains 0.5 each
    // second.
    return TokenBucket(amount, amount / 60, now);
}

std::string whole(double amount) { return std::to_string(static_cast<long long>(amount)); }

}  // namespace

// IPv6 addresses that share their first 64 bits count as one, since a single client commonly has
// that whole range to pick from. An IPv4 address mapped into IPv6 becomes plain IPv4, so a client
// has one budget whichever form it arrives in.
AddressLimits::Address AddressLimits::group_of(const Address& address) {
    if (!address.is_v6()) return address;
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes);
}

AddressLimits::Group* AddressLimits::find(const Address& address) {
    auto it = groups_.find(group_of(address));
    return it == groups_.end() ? nullptr : &it->second;
}

bool AddressLimits::admit(const Address& address, Clock::time_point now, Refusal& refusal) {
    auto it = groups_.find(group_of(address));
    if (it == groups_.end())
        it = groups_
                 .emplace(group_of(address),
                          Group{0, per_minute(options_.connections_per_minute, now),
                                TokenBucket(options_.limits.announce_burst, options_.limits.announce_rate, now),
                                per_minute(options_.new_chunks_per_minute, now), now})
                 .first;
    Group& group = it->second;
    // Set before the checks, so refused attempts also keep the group from being forgotten.
    group.last_seen = now;
    // Checked before the bucket, so a refusal here costs no token of the per-minute budget.
    if (group.connections >= options_.max_per_address) {
        refusal.limit = Refusal::Limit::connections;
        refusal.why = std::to_string(group.connections) + " connections from there already (the limit is " +
                      std::to_string(options_.max_per_address) + ")";
        return false;
    }
    if (!group.connecting.take(now)) {
        refusal.limit = Refusal::Limit::connections_per_minute;
        refusal.why = "more than " + whole(options_.connections_per_minute) + " new connections a minute from there";
        return false;
    }
    ++group.connections;
    return true;
}

// Must be called once for each admit() that returned true. A missed call leaves the count above
// zero and the group is never forgotten; an extra one lowers it too far.
void AddressLimits::release(const Address& address, Clock::time_point now) {
    Group* group = find(address);
    if (!group) return;
    --group->connections;
    group->last_seen = now;
}

bool AddressLimits::announce(const Address& address, Clock::time_point now) {
    Group* group = find(address);
    return !group || group->announcements.take(now);
}

bool AddressLimits::has_new_ground(const Address& address, Clock::time_point now) {
    Group* group = find(address);
    return !group || group->new_ground.available(now) >= 1;
}

void AddressLimits::spend_new_ground(const Address& address, int chunks, Clock::time_point now) {
    if (Group* group = find(address)) group->new_ground.spend(chunks, now);
}

// With a burst of 300 and a rate of 2 a second the bucket needs 150 s to refill, so that replaces
// the two minutes. Forgetting sooner would hand the address a fresh, full bucket.
void AddressLimits::forget_idle(Clock::time_point now) {
    // The per-minute budgets refill within a minute.
    const auto memory = std::max<std::chrono::duration<double>>(
        ADDRESS_MEMORY, std::chrono::duration<double>(options_.limits.announce_rate > 0
                                                          ? options_.limits.announce_burst / options_.limits.announce_rate
                                                          : 0.0));
    for (auto it = groups_.begin(); it != groups_.end();) {
        // A debt of new ground is kept until it is paid back.
        if (it->second.connections == 0 && now - it->second.last_seen > memory &&
            it->second.new_ground.available(now) >= options_.new_chunks_per_minute)
            it = groups_.erase(it);
        else
            ++it;
    }
}

}  // namespace gk::server

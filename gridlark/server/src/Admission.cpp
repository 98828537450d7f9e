/*
 * Decides who may connect and who is closed for not joining, not reading or staying idle, and
 * keeps one file descriptor in reserve for when the process runs out. admit() tests the total of
 * players first and then the address's budgets in AddressLimits; each connection it accepts has to
 * be given back through left(). sweep() applies the time limits and lets idle addresses be
 * forgotten. refuse_waiting() gives up the spare descriptor for a moment to turn away waiting
 * connections, and keep_spare() reopens it if that failed.
 */
#include "Admission.h"

#include <algorithm>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/log/trivial.hpp>

#include "PlayerSession.h"
#include "ServerMetrics.h"

namespace gk::server {

namespace {

// Descriptors kept back from players: the store, the log, the spare one.
constexpr int RESERVED_DESCRIPTORS = 64;
// Refusals can come in quick succession; the metrics count them all, while the log gets at most
// one line in this time.
constexpr auto DESCRIPTOR_LOG_INTERVAL = std::chrono::seconds(10);

// With 1024 descriptors and 2000 players wanted the result is 960; with 50 descriptors the
// difference is negative and the result is 1. If the limit can't be read or is infinite, the
// wanted number stands.
int players_the_system_allows(int wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const long long allowed = static_cast<long long>(limit.rlim_cur) - RESERVED_DESCRIPTORS;
    if (allowed >= wanted) return wanted;
    const int lowered = static_cast<int>(std::max(1LL, allowed));
    BOOST_LOG_TRIVIAL(warning) << "At most " << lowered << " players at once: the system allows "
                               << limit.rlim_cur << " open files";
    return lowered;
}

// Returns -1 on failure, which the rest of the class reads as having no spare.
int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

// The player limit is worked out once here, so a later change of the system's limit has no effect
// on it.
Admission::Admission(const ServerOptions& options)
    : limits_(options.limits),
      max_players_(players_the_system_allows(options.max_players)),
      addresses_(options),
      spare_fd_(open_spare()) {}

Admission::~Admission() {
    if (spare_fd_ >= 0) ::close(spare_fd_);
}

bool Admission::admit(const boost::asio::ip::address& address, std::size_t players) {
    loop_.check();
    // Tested before the address's budgets, so a full server uses up none of them.
    if (static_cast<long long>(players) >= max_players_) {
        if (metrics_) metrics_->refused(ServerMetrics::Refusal::max_players);
        BOOST_LOG_TRIVIAL(info) << "Refused a connection from " << address << ": " << players
                                << " players already (the limit is " << max_players_ << ")";
        return false;
    }
    AddressLimits::Refusal refusal;
    // On true the address's count has already gone up, and the connection must end in a call of
    // left().
    if (addresses_.admit(address, Clock::now(), refusal)) return true;
    if (metrics_)
        metrics_->refused(refusal.limit == AddressLimits::Refusal::Limit::connections
                              ? ServerMetrics::Refusal::max_per_address
                              : ServerMetrics::Refusal::connections_per_minute);
    BOOST_LOG_TRIVIAL(info) << "Refused a connection from " << address << ": " << refusal.why;
    return false;
}

void Admission::left(const boost::asio::ip::address& address) {
    loop_.check();
    addresses_.release(address, Clock::now());
}

bool Admission::may_announce(const boost::asio::ip::address& address, Clock::time_point now) {
    return addresses_.announce(address, now);
}

bool Admission::has_new_ground(const boost::asio::ip::address& address, Clock::time_point now) {
    return addresses_.has_new_ground(address, now);
}

void Admission::spend_new_ground(const boost::asio::ip::address& address, int chunks, Clock::time_point now) {
    addresses_.spend_new_ground(address, chunks, now);
}

// A session is closed for one reason at most, the first that applies. A session that hasn't joined
// is held to the join limit and not to the idle one.
void Admission::sweep(const SessionsById& sessions, Clock::time_point now) {
    loop_.check();
    const auto join_limit = std::chrono::seconds(limits_.join_timeout_seconds);
    const auto read_limit = std::chrono::seconds(limits_.stalled_reader_seconds);
    const auto idle_limit = std::chrono::seconds(limits_.idle_seconds);
    for (const auto& [id, session] : sessions) {
        // A closed session may still be in the map; it must not be closed a second time.
        if (session->closed()) continue;
        if (!session->joined() && now - session->connected_at() > join_limit)
            session->close("no PLAYER_JOIN within " + std::to_string(limits_.join_timeout_seconds) + " s", true);
        else if (session->unread_since() != Clock::time_point{} && now - session->unread_since() > read_limit)
            session->close("nothing it was sent has been read for " + std::to_string(limits_.stalled_reader_seconds) +
                               " s",
                           true);
        else if (session->joined() && now - session->last_message_at() > idle_limit)
            session->close("nothing sent for " + std::to_string(limits_.idle_seconds) + " s", false);
    }
    addresses_.forget_idle(now);
}

// Does nothing while the spare is held. Opening may fail again, and then the next call tries once
// more.
void Admission::keep_spare() {
    if (spare_fd_ < 0) spare_fd_ = open_spare();
}

void Admission::refuse_waiting(int listener, std::size_t open) {
    loop_.check();
    // The spare descriptor makes room to take the waiting connections and
    // close them at once, rather than leaving them to hang without a
    // WELCOME. Another thread (the store's writer) may take the room before
    // the spare is opened again; without a spare nothing is taken. The
    // caller has made the listening socket non-blocking, so the loop below
    // ends when none waits.
    if (spare_fd_ < 0) return;
    ::close(spare_fd_);
    int refused = 0;
    // Each accepted connection is closed before the next is taken, so the one freed descriptor
    // serves for all of them. With three waiting, the fourth accept4 fails and refused is 3.
    for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++refused) ::close(fd);
    // May fail if the room was taken meanwhile; spare_fd_ is then -1 until keep_spare() succeeds.
    spare_fd_ = open_spare();
    if (metrics_ && refused > 0) metrics_->refused(ServerMetrics::Refusal::out_of_descriptors, refused);
    const auto now = Clock::now();
    if (refused > 0 && now - last_descriptor_log_ >= DESCRIPTOR_LOG_INTERVAL) {
        last_descriptor_log_ = now;
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        BOOST_LOG_TRIVIAL(warning) << "Refusing connections: too many open files (the limit is " << limit.rlim_cur
                                   << ", " << open << " connections are open)";
    }
}

}  // namespace gk::server

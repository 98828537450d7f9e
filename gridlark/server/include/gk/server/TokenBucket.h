#ifndef GK_SERVER_TOKENBUCKET_H
#define GK_SERVER_TOKENBUCKET_H

#include <algorithm>
#include <chrono>

namespace gk::server {

// Allows bursts of up to `capacity` events and `rate` events per second on
// average. Time is passed in so the budget can be tested without sleeping.
//
// credit() grants, on top, the events the rate allowed during time the
// server did not read the connection (a stall of its own): a backlog that
// piled up meanwhile and arrives all at once is the client's honest pace,
// not a burst. The credit lasts until forget_credit() (the backlog is read).
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(double capacity, double rate, Clock::time_point now)
        : capacity_(capacity), rate_(rate), tokens_(capacity), last_(now) {}

    // Spends one token if there is one.
    bool take(Clock::time_point now) {
        refill(now);
        if (tokens_ < 1.0) return false;
        tokens_ -= 1.0;
        return true;
    }

    // The tokens there are now: below zero while spend() has overdrawn them.
    double available(Clock::time_point now) {
        refill(now);
        return tokens_;
    }
    // Spends `amount` tokens, more than there are if need be: for what is
    // known only once it was done, paid back at the rate before take() or
    // available() say there are tokens again.
    void spend(double amount, Clock::time_point now) {
        refill(now);
        tokens_ -= amount;
    }

    void credit(std::chrono::duration<double> stalled) {
        if (stalled.count() > 0) tokens_ += stalled.count() * rate_;
    }
    void forget_credit() { tokens_ = std::min(tokens_, capacity_); }

private:
    void refill(Clock::time_point now) {
        if (now <= last_) return;
        const std::chrono::duration<double> elapsed = now - last_;
        // Refilling never takes away credit above the capacity.
        if (tokens_ < capacity_) tokens_ = std::min(capacity_, tokens_ + elapsed.count() * rate_);
        last_ = now;
    }

    double capacity_;
    double rate_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace gk::server

#endif

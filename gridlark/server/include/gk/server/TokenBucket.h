#ifndef GK_SERVER_TOKENBUCKET_H
#define GK_SERVER_TOKENBUCKET_H

#include <algorithm>
#include <chrono>

namespace gk::server {

// Allows bursts of up to `capacity` events and `rate` events per second on
// average. Time is passed in so the budget can be tested without sleeping.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(double capacity, double rate, Clock::time_point now)
        : capacity_(capacity), rate_(rate), tokens_(capacity), last_(now) {}

    // Spends one token if there is one.
    bool take(Clock::time_point now) {
        if (now > last_) {
            const std::chrono::duration<double> elapsed = now - last_;
            tokens_ = std::min(capacity_, tokens_ + elapsed.count() * rate_);
            last_ = now;
        }
        if (tokens_ < 1.0) return false;
        tokens_ -= 1.0;
        return true;
    }

private:
    double capacity_;
    double rate_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace gk::server

#endif

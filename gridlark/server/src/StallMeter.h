#ifndef GK_SERVER_STALLMETER_H
#define GK_SERVER_STALLMETER_H

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

namespace gk::server {

// Measures how long a loop was held up (stalled): a timer that should wake
// every few milliseconds, whose wakes later than a small tolerance count as
// stalled time. Clients go on sending at their pace while the loop is held
// up, so their request budgets are credited with this time. Used on the
// loop's thread only.
class StallMeter {
public:
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;

    // `on_stall` hears of each stall as the meter measures it (may be
    // empty).
    StallMeter(boost::asio::io_service& io, std::function<void(Seconds)> on_stall = {});
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;

    // Measures from now on, until stop().
    void start();
    void stop();

    // Time in all that the loop was held up so far, as of `now`.
    Seconds stalled_time(Clock::time_point now) const;

private:
    void wait_for_wake();

    boost::asio::steady_timer timer_;
    std::function<void(Seconds)> on_stall_;
    bool stopped_ = false;
    // When the timer should wake next, and the total so far.
    Clock::time_point expected_;
    Seconds stalled_{};
    // A wake still queued when the meter is destroyed finds this expired.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace gk::server

#endif

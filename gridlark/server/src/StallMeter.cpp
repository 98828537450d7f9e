#include "StallMeter.h"

#include <algorithm>

namespace gk::server {

namespace {

// The meter wakes this often; a wake later than the tolerance is time the
// loop was held up.
constexpr auto STALL_PERIOD = std::chrono::milliseconds(20);
constexpr auto STALL_TOLERANCE = std::chrono::milliseconds(10);

}  // namespace

StallMeter::StallMeter(boost::asio::io_service& io, std::function<void(Seconds)> on_stall)
    : timer_(io), on_stall_(std::move(on_stall)) {}

void StallMeter::start() {
    stopped_ = false;
    expected_ = Clock::now() + STALL_PERIOD;
    wait_for_wake();
}

void StallMeter::stop() {
    stopped_ = true;
    timer_.cancel();
}

void StallMeter::wait_for_wake() {
    timer_.expires_at(expected_);
    timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code& ec) {
        if (alive.expired() || ec || stopped_) return;
        const auto now = Clock::now();
        const auto late = now - expected_;
        if (late > STALL_TOLERANCE) {
            stalled_ += late - STALL_TOLERANCE;
            if (on_stall_) on_stall_(late - STALL_TOLERANCE);
        }
        expected_ = now + STALL_PERIOD;
        wait_for_wake();
    });
}

StallMeter::Seconds StallMeter::stalled_time(Clock::time_point now) const {
    // Counted before the meter wakes, so that reads handled first in the
    // turn after a stall see it too.
    const auto overdue = now - expected_ - STALL_TOLERANCE;
    return stalled_ + std::max(Seconds(0), Seconds(overdue));
}

}  // namespace gk::server

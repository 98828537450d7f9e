#ifndef GK_TESTING_RUNLOOP_H
#define GK_TESTING_RUNLOOP_H

// Running an event loop from a test, always with an end in sight.

#include <chrono>
#include <functional>

#include <boost/asio/io_service.hpp>

namespace gk::test {

// Runs `io` in 5 ms slices until done() holds; false when `timeout` passes
// first. A loop that ran out of work is started again.
inline bool run_until(boost::asio::io_service& io, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `io` for `span` whatever happens (to show that nothing more arrives,
// or to let what was sent arrive).
inline void run_for(boost::asio::io_service& io, std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
}

}  // namespace gk::test

#endif

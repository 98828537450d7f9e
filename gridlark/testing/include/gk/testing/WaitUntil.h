#ifndef GK_TESTING_WAITUNTIL_H
#define GK_TESTING_WAITUNTIL_H

// Waiting for something outside the test (a child process, a terminal, a
// file) with an end in sight. For an event loop of the test's own, see
// RunLoop.h.

#include <chrono>
#include <functional>
#include <thread>

namespace gk::test {

// Polls done() every `every` until it holds or `limit` has passed; returns
// done()'s last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(40)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace gk::test

#endif

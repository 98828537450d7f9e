/*
 * Starts one thread per event loop, lets other threads run work on a loop and wait for it, and
 * ends the threads within a bounded time.
 */
#include "Loops.h"

#include <future>

namespace gk::load {

Loops::Loops(int count) {
    for (int i = 0; i < count; ++i) {
        auto loop = std::make_unique<Loop>();
        // Without this guard run() would return at once, as the new loop has no work yet.
        loop->work = std::make_unique<asio::executor_work_guard<asio::io_service::executor_type>>(
            asio::make_work_guard(loop->io));
        Loop* raw = loop.get();
        loop->thread = std::thread([raw] { raw->io.run(); });
        loops_.push_back(std::move(loop));
    }
}

// Must not be called from loop i's own thread: it would wait for work that only that thread can
// run. Waiting is also what lets the handler use the locals by reference.
void Loops::run_on(std::size_t i, const std::function<void()>& work) {
    std::promise<void> done;
    asio::post(io(i), [&work, &done] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void Loops::run_on_each(const std::function<void(std::size_t)>& work) {
    std::vector<std::promise<void>> done(loops_.size());
    for (std::size_t i = 0; i < loops_.size(); ++i)
        asio::post(loops_[i]->io, [&work, &done, i] {
            work(i);
            done[i].set_value();
        });
    for (auto& d : done) d.get_future().wait();
}

void Loops::stop(std::chrono::milliseconds grace) {
    if (stopped_) return;
    stopped_ = true;
    for (auto& loop : loops_) loop->work.reset();
    // One deadline for all loops together, not a grace period for each.
    const auto deadline = Clock::now() + grace;
    for (auto& loop : loops_) {
        // Handlers still pending (closes, cancelled timers) run out by themselves.
        while (!loop->io.stopped() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        loop->io.stop();
        if (loop->thread.joinable()) loop->thread.join();
    }
}

}  // namespace gk::load

#ifndef GK_LOAD_LOOPS_H
#define GK_LOAD_LOOPS_H

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Wire.h"

namespace gk::load {

// Event loops, each on a thread of its own, running from construction
// until stop(). Clients created for loop i live on its thread only; the
// owner reaches them through run_on().
class Loops {
public:
    explicit Loops(int count);
    ~Loops() { stop(); }
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    std::size_t size() const { return loops_.size(); }
    asio::io_service& io(std::size_t i) { return loops_[i % loops_.size()]->io; }
    // Runs `work` on loop i's thread and waits until it has run.
    void run_on(std::size_t i, const std::function<void()>& work);
    // Runs `work(i)` on every loop's thread and waits for all of them.
    void run_on_each(const std::function<void(std::size_t)>& work);
    // Lets every loop finish what is queued for up to `grace`, then ends
    // their threads. The loops themselves (and the sockets on them) last
    // until this is destroyed, so clients made for them must go first.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(200));

private:
    struct Loop {
        asio::io_service io;
        std::unique_ptr<asio::executor_work_guard<asio::io_service::executor_type>> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    bool stopped_ = false;
};

// Runs work(lane) for every lane at once, each on a thread of its own, and
// waits for all of them.
template <typename Lane>
void on_each_thread(std::vector<std::unique_ptr<Lane>>& lanes, const std::function<void(Lane&)>& work) {
    std::vector<std::thread> threads;
    for (auto& lane : lanes) threads.emplace_back([&work, &lane] { work(*lane); });
    for (auto& t : threads) t.join();
}

}  // namespace gk::load

#endif

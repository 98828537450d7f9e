#include <gk/server/ConnectionLoops.h>

#include <algorithm>
#include <string>

#include <pthread.h>
#include <sched.h>

#include <boost/log/trivial.hpp>

namespace gk::server {

ConnectionLoops::ConnectionLoops(int count) {
    for (int i = 0; i < count; ++i) {
        auto loop = std::make_unique<Loop>();
        // A loop makes its descriptors (epoll, eventfd, timerfd) for its
        // first socket: here, rather than at an accept that may find the
        // descriptor table full.
        boost::asio::ip::tcp::socket first(loop->io);
        loop->work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_service::executor_type>>(
            loop->io.get_executor());
        Loop& l = *loop;
        loop->thread = std::thread([&l] {
            for (;;) {
                try {
                    l.io.run();
                    return;
                } catch (const std::exception& e) {
                    BOOST_LOG_TRIVIAL(error) << "A connection loop failed: " << e.what();
                }
            }
        });
        // Named, so that top -H and /proc/PID/task tell the loops apart.
        const std::string name = "conn-loop-" + std::to_string(i + 1);
        pthread_setname_np(l.thread.native_handle(), name.c_str());
        loops_.push_back(std::move(loop));
    }
}

ConnectionLoops::~ConnectionLoops() { stop(); }

std::vector<boost::asio::io_service*> ConnectionLoops::loops() {
    std::vector<boost::asio::io_service*> out;
    for (auto& loop : loops_) out.push_back(&loop->io);
    return out;
}

void ConnectionLoops::stop() {
    for (auto& loop : loops_) loop->work.reset();
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
}

int ConnectionLoops::threads_for(int asked) {
    if (asked > 0) return asked;
    // The cores this process may run on (taskset, a container's cpuset),
    // not all the machine has: more threads than those only wait for them.
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = CPU_COUNT(&allowed);
    return std::clamp(cores, 1, MAX_THREADS);
}

}  // namespace gk::server

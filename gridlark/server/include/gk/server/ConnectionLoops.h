#ifndef GK_SERVER_CONNECTIONLOOPS_H
#define GK_SERVER_CONNECTIONLOOPS_H

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace gk::server {

// Loops for a GameServer's connections, each run by a thread of its own
// from construction until stop(). The server spreads the connections over
// them; its world stays on the server's own loop.
class ConnectionLoops {
public:
    explicit ConnectionLoops(int count);
    ~ConnectionLoops();
    ConnectionLoops(const ConnectionLoops&) = delete;
    ConnectionLoops& operator=(const ConnectionLoops&) = delete;

    // For the server's constructor.
    std::vector<boost::asio::io_service*> loops();
    // Lets every loop run out of work (the server stopped first: its
    // connections are closing), then ends the threads.
    void stop();

    // The threads of `--threads N`: the server's loop and N - 1 of these.
    // 0 asks for one per core the process may run on, at most MAX_THREADS.
    static constexpr int MAX_THREADS = 16;
    static int threads_for(int asked);

private:
    struct Loop {
        boost::asio::io_service io;
        std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_service::executor_type>> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace gk::server

#endif

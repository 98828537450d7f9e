#ifndef GK_TESTING_REDISPROCESS_H
#define GK_TESTING_REDISPROCESS_H

// A redis-server of a test's own: on a free loopback port, in a scratch
// directory, saving nothing unless asked; stopped (and reaped) at the
// latest when this goes out of scope. `extra_args` go to redis-server
// (such as "--requirepass", "PASSWORD"); `admin` is what this object's own
// connections log in with.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gk/redis_world/RedisConnection.h>
#include <gk/errors/Error.h>

#include <gk/testing/Subprocess.h>

namespace gk::server::test {

class RedisProcess {
public:
    explicit RedisProcess(std::vector<std::string> extra_args = {}, RedisCredentials admin = {})
        : extra_args_(std::move(extra_args)), admin_(std::move(admin)) {
        std::string pattern = ::testing::TempDir() + "gridlark_redis_XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        start();
    }
    ~RedisProcess() {
        kill();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    RedisProcess(const RedisProcess&) = delete;
    RedisProcess& operator=(const RedisProcess&) = delete;

    std::uint16_t port() const { return port_; }
    // `user_info`: "USER:PASSWORD", ":PASSWORD" or "USER", put before '@'.
    std::string url(const std::string& world = "world", const std::string& user_info = "") const {
        return "redis://" + (user_info.empty() ? "" : user_info + "@") + "127.0.0.1:" + std::to_string(port_) + "/" +
               world;
    }
    RedisEndpoint endpoint() const {
        return RedisEndpoint{"127.0.0.1", port_, "127.0.0.1:" + std::to_string(port_), admin_};
    }
    const std::string& dir() const { return dir_; }

    // Starts the server (again, on the same port and directory: a dump left
    // by stop(true) is loaded). Waits until it answers.
    void start() {
        for (int tries = 0; tries < 5; ++tries) {
            if (port_ == 0 || tries > 0) port_ = free_loopback_port();
            spawn();
            if (wait_ready()) return;
            kill();
        }
        throw std::runtime_error("redis-server did not start (see " + dir_ + "/redis.log)");
    }

    // SHUTDOWN, writing the data to disk first when `save`; waits for the
    // process to end (killing it if it does not within 10 s).
    void stop(bool save = false) {
        if (!running()) return;
        try {
            RedisSyncConnection redis(endpoint(), std::chrono::milliseconds(2000));
            redis.command({"SHUTDOWN", save ? "SAVE" : "NOSAVE"});
        } catch (const StoreError&) {
            // The server closes the connection as it goes: that is the answer.
        }
        if (!process_->wait(std::chrono::seconds(10))) process_->kill();
    }

    // Ends the process at once.
    void kill() {
        if (process_) process_->kill();
    }

    // Stops the process answering (SIGSTOP) with its connections open, and
    // lets it go on again.
    void freeze() { process_->signal(SIGSTOP); }
    void thaw() { process_->signal(SIGCONT); }

    bool running() { return process_ && process_->running(); }

    RedisValue command(const RedisCommand& words) {
        RedisSyncConnection redis(endpoint(), std::chrono::milliseconds(2000));
        return redis.command(words);
    }

private:
    void spawn() {
        const std::string port = std::to_string(port_);
        std::vector<std::string> args{"redis-server", "--port",      port,         "--bind",       "127.0.0.1",
                                      "--save",       "",            "--appendonly", "no",         "--dir",
                                      dir_,           "--daemonize", "no"};
        args.insert(args.end(), extra_args_.begin(), extra_args_.end());
        process_.reset();
        process_.emplace(helper_program(args, dir_ + "/redis.log"));
    }

    bool wait_ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!process_->running()) return false;
            try {
                RedisSyncConnection redis(endpoint(), std::chrono::milliseconds(200));
                if (redis.command({"PING"}).text == "PONG") return true;
            } catch (const StoreError&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::vector<std::string> extra_args_;
    RedisCredentials admin_;
    std::string dir_;
    std::uint16_t port_ = 0;
    std::optional<process::ChildProcess> process_;
};

}  // namespace gk::server::test

#endif

#ifndef GK_TESTING_REDISPROCESS_H
#define GK_TESTING_REDISPROCESS_H

// A redis-server of a test's own: on a free loopback port, in a scratch
// directory, saving nothing unless asked; stopped (and reaped) at the
// latest when this goes out of scope.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gk/redis_world/RedisConnection.h>
#include <gk/errors/Error.h>

namespace gk::server::test {

class RedisProcess {
public:
    RedisProcess() {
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
    std::string url(const std::string& world = "world") const {
        return "redis://127.0.0.1:" + std::to_string(port_) + "/" + world;
    }
    RedisEndpoint endpoint() const { return RedisEndpoint{"127.0.0.1", port_, "127.0.0.1:" + std::to_string(port_)}; }

    // Starts the server (again, on the same port and directory: a dump left
    // by stop(true) is loaded). Waits until it answers.
    void start() {
        for (int tries = 0; tries < 5; ++tries) {
            if (port_ == 0 || tries > 0) port_ = free_port();
            spawn();
            if (wait_ready()) return;
            kill();
        }
        throw std::runtime_error("redis-server did not start (see " + dir_ + "/redis.log)");
    }

    // SHUTDOWN, writing the data to disk first when `save`; waits for the
    // process to end (killing it if it does not within 10 s).
    void stop(bool save = false) {
        if (pid_ <= 0) return;
        try {
            RedisSyncConnection redis(endpoint(), std::chrono::milliseconds(2000));
            redis.command({"SHUTDOWN", save ? "SAVE" : "NOSAVE"});
        } catch (const StoreError&) {
            // The server closes the connection as it goes: that is the answer.
        }
        reap(std::chrono::seconds(10));
    }

    // Ends the process at once.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap(std::chrono::seconds(10));
    }

    bool running() const { return pid_ > 0; }

    RedisValue command(const RedisCommand& words) {
        RedisSyncConnection redis(endpoint(), std::chrono::milliseconds(2000));
        return redis.command(words);
    }

private:
    static std::uint16_t free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t size = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("no free port");
        }
        ::close(fd);
        return ntohs(address.sin_port);
    }

    void spawn() {
        const std::string port = std::to_string(port_);
        std::vector<std::string> args{"redis-server", "--port",      port,         "--bind",       "127.0.0.1",
                                      "--save",       "",            "--appendonly", "no",         "--dir",
                                      dir_,           "--daemonize", "no"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string log = dir_ + "/redis.log";
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }

    bool wait_ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            try {
                RedisSyncConnection redis(endpoint(), std::chrono::milliseconds(200));
                if (redis.command({"PING"}).text == "PONG") return true;
            } catch (const StoreError&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void reap(std::chrono::seconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace gk::server::test

#endif

#ifndef GK_TESTING_CHILDSERVER_H
#define GK_TESTING_CHILDSERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gk/process/ChildProcess.h>
#include <gk/testing/WaitUntil.h>

namespace gk::server::test {

using namespace std::chrono_literals;

// One gridlark-server process, its standard output and error read here;
// killed and reaped at the latest when this goes out of scope. `in_child`
// runs in the child before the program starts (to set limits or drop
// privileges).
class ChildServer {
public:
    explicit ChildServer(const std::vector<std::string>& args, const std::function<void()>& in_child = {})
        : process_(options(args, in_child)) {}
    ~ChildServer() { process_.kill(); }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    pid_t pid() const { return process_.pid(); }

    // What the child has written on standard output and standard error so
    // far.
    const std::string& output() { return process_.output(); }
    const std::string& errors() { return process_.errors(); }

    // Waits until standard error holds `text`; false on the time-out.
    bool wait_for_error(const std::string& text, std::chrono::milliseconds timeout = 10000ms) {
        return gk::test::wait_until([&] { return errors().find(text) != std::string::npos; }, timeout, 20ms);
    }

    // Everything the child printed up to the first line end (or the time-out).
    std::string first_line(std::chrono::milliseconds timeout = 10000ms) {
        gk::test::wait_until([&] { return output().find('\n') != std::string::npos; }, timeout, 10ms);
        return output().substr(0, output().find('\n'));
    }

    // The port from "listening on ADDRESS:PORT".
    std::uint16_t port() {
        const std::string line = first_line();
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
        return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    }

    void signal(int number) { process_.signal(number); }

    // The exit status (128 + the signal for a child a signal ended), or -1
    // when the child does not end in time.
    int wait_exit(std::chrono::milliseconds timeout = 10000ms) {
        return process_.wait(timeout) ? process_.exit_code() : -1;
    }

private:
    static process::ChildProcess::Options options(const std::vector<std::string>& args,
                                                  const std::function<void()>& in_child) {
        process::ChildProcess::Options options;
        options.argv = {GRIDLARK_SERVER_PROGRAM};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.output = process::Stream::pipe();
        options.errors = process::Stream::pipe();
        options.in_child = in_child;
        return options;
    }

    process::ChildProcess process_;
};

}  // namespace gk::server::test

#endif

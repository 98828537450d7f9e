#ifndef GK_TESTING_SUBPROCESS_H
#define GK_TESTING_SUBPROCESS_H

// Helper programs a test runs beside itself (redis-server, stunnel), and
// the free loopback ports they listen on.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gk/process/ChildProcess.h>

namespace gk::server::test {

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline std::uint16_t free_loopback_port() {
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

// True once something accepts connections on 127.0.0.1:port.
inline bool accepts_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

// A program found on PATH, its standard output and error appended to `log`
// (the options to start it with).
inline process::ChildProcess::Options helper_program(std::vector<std::string> args, const std::string& log) {
    process::ChildProcess::Options options;
    options.argv = std::move(args);
    options.search_path = true;
    options.output = process::Stream::appended_to(log);
    options.errors_to_output = true;
    return options;
}

}  // namespace gk::server::test

#endif

#ifndef GRIDLARK_CLIENT_OPTIONS_H
#define GRIDLARK_CLIENT_OPTIONS_H

#include <string>

namespace gk::client {

// What the client program was asked to do. Without --host it plays against
// a server of its own, started in the same process on a free loopback port.
struct ClientOptions {
    static constexpr const char* DEFAULT_PORT = "7750";

    std::string host;  // empty: embedded server
    std::string port = DEFAULT_PORT;
    // Empty: nothing is logged.
    std::string log_file;
    // Embedded server only: where the world is kept (empty: in memory), and
    // the mines of a new world.
    std::string world;
    double density = 0.15;
    double variation = 0.05;
    // The name other players see; empty: the user's login name.
    std::string name;
    // Ask for no players extension: no name, token, score or status line.
    bool plain = false;

    bool embedded() const { return host.empty(); }
};

// The options of a command line that does not ask for help. Throws
// gk::UsageError.
ClientOptions parse_client_options(int argc, const char* const* argv);

std::string client_usage();

}  // namespace gk::client

#endif

#include "ClientOptions.h"

#include <cerrno>
#include <cstdlib>

namespace gk::client {

namespace {

ParsedClientOptions fail(std::string message) {
    ParsedClientOptions parsed;
    parsed.action = ParsedClientOptions::Action::error;
    parsed.error = std::move(message);
    return parsed;
}

bool parse_fraction(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The negated range test also rejects NaN.
    if (errno != 0 || *end != '\0' || !(value >= 0.0 && value <= 1.0)) return false;
    out = value;
    return true;
}

bool valid_port(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

}  // namespace

ParsedClientOptions parse_client_options(int argc, const char* const* argv) {
    ParsedClientOptions parsed;
    ClientOptions& o = parsed.options;
    bool port_given = false;
    bool server_setting_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            parsed.action = ParsedClientOptions::Action::help;
            return parsed;
        }
        if (i + 1 >= argc) return fail("missing value for " + arg);
        const std::string value = argv[++i];
        if (arg == "--host") {
            if (value.empty()) return fail("--host needs an address");
            o.host = value;
        } else if (arg == "--port") {
            if (!valid_port(value)) return fail("--port must be 1 to 65535: " + value);
            o.port = value;
            port_given = true;
        } else if (arg == "--log") {
            if (value.empty()) return fail("--log needs a file name");
            o.log_file = value;
        } else if (arg == "--world") {
            if (value.empty()) return fail("--world needs a file name");
            o.world_file = value;
            server_setting_given = true;
        } else if (arg == "--density" || arg == "--variation") {
            double d = 0;
            if (!parse_fraction(value, d)) return fail(arg + " must be a number from 0 to 1: " + value);
            (arg == "--density" ? o.density : o.variation) = d;
            server_setting_given = true;
        } else {
            return fail("unknown option " + arg);
        }
    }
    if (port_given && o.embedded()) return fail("--port needs --host (without --host the game runs its own server)");
    if (server_setting_given && !o.embedded())
        return fail("--world, --density and --variation set up the embedded server; the server you join has its own");
    return parsed;
}

std::string client_usage() {
    return "Usage: gridlark-client [options]\n"
           "\n"
           "Plays minesweeper on an unbounded board in the terminal. Without --host\n"
           "it starts a server of its own on a free loopback port and plays alone.\n"
           "\n"
           "Options:\n"
           "  --host ADDRESS   join the server at ADDRESS instead\n"
           "  --port PORT      that server's port (default 7750)\n"
           "  --log FILE       append the log to FILE (default: no log)\n"
           "  --world FILE     own server: load the world from FILE and save it there\n"
           "                   every 30 seconds and when the game ends\n"
           "  --density D      own server: mean share of squares that hold mines (0.15)\n"
           "  --variation V    own server: spread of the density between chunks (0.05)\n"
           "  --help           show this text\n"
           "\n"
           "Keys: arrows move, Space opens, f flags, c centres the view on the cursor,\n"
           "0 goes back to the origin, b shows chunk borders, p saves board.png,\n"
           "q quits.\n";
}

}  // namespace gk::client

#include <gk/server/ServerOptions.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace gk::server {

namespace {

bool parse_double(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0') return false;
    out = value;
    return true;
}

bool parse_long(const std::string& text, long min, long max, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

ParsedOptions fail(std::string message) {
    ParsedOptions parsed;
    parsed.action = ParsedOptions::Action::error;
    parsed.error = std::move(message);
    return parsed;
}

}  // namespace

ParsedOptions parse_server_options(int argc, const char* const* argv) {
    ParsedOptions parsed;
    ServerOptions& o = parsed.options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            parsed.action = ParsedOptions::Action::help;
            return parsed;
        }
        if (i + 1 >= argc) return fail("missing value for " + arg);
        const std::string value = argv[++i];
        if (arg == "--host") {
            if (value.empty()) return fail("--host needs an address");
            o.host = value;
        } else if (arg == "--port") {
            long port = 0;
            if (!parse_long(value, 0, 65535, port)) return fail("--port must be 0 to 65535: " + value);
            o.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--density" || arg == "--variation") {
            double d = 0;
            // The negated test also rejects NaN.
            if (!parse_double(value, d) || !(d >= 0.0 && d <= 1.0))
                return fail(arg + " must be a number from 0 to 1: " + value);
            (arg == "--density" ? o.density : o.variation) = d;
        } else if (arg == "--world") {
            if (value.empty()) return fail("--world needs a file name");
            o.world_file = value;
        } else if (arg == "--save-interval") {
            long seconds = 0;
            if (!parse_long(value, 1, 86400, seconds))
                return fail("--save-interval must be 1 to 86400 seconds: " + value);
            o.save_interval_seconds = static_cast<int>(seconds);
        } else if (arg == "--log") {
            if (value.empty()) return fail("--log needs a file name");
            o.log_file = value;
        } else {
            return fail("unknown option " + arg);
        }
    }
    return parsed;
}

std::string server_usage() {
    const ServerOptions d;
    const ServerLimits& l = d.limits;
    std::ostringstream out;
    out << "Usage: gridlark-server [options]\n"
        << "  --host ADDRESS        address to listen on (default " << d.host << ")\n"
        << "  --port PORT           port to listen on, 0 for any free one (default " << d.port << ")\n"
        << "  --density D           mean mine density of new chunks, 0 to 1 (default " << d.density << ")\n"
        << "  --variation V         spread of the density per chunk, 0 to 1 (default " << d.variation << ")\n"
        << "  --world FILE          load the world from FILE (a new world if it does not exist)\n"
        << "                        and save it there periodically and on SIGINT/SIGTERM\n"
        << "  --save-interval S     seconds between saves (default " << d.save_interval_seconds << ")\n"
        << "  --log FILE            log everything from severity info up to FILE\n"
        << "                        (default: warnings and errors to stderr)\n"
        << "  --help                this text\n"
        << "On start the server prints \"listening on ADDRESS:PORT\".\n"
        << "Limits per connection (the connection is closed, or the request dropped):\n"
        << "  frame body over " << l.max_inbound_body << " bytes, a body that does not parse,\n"
        << "    a message without a type or of a kind only the server sends: closed\n"
        << "  more than " << l.max_outgoing_bytes << " bytes queued unread: closed\n"
        << "  CHUNK_REQUEST more than " << l.chunk_request_radius
        << " chunks from the cursor's chunk: dropped\n"
        << "  SQUARE_OPEN, SQUARE_FLAG, CLEAR_AT more than " << l.action_radius
        << " squares from the cursor: dropped\n"
        << "  CHUNK_REQUEST over " << l.chunk_request_rate << "/s (bursts of " << l.chunk_request_burst
        << "): dropped\n"
        << "  SQUARE_OPEN, SQUARE_FLAG, CLEAR_AT over " << l.action_rate << "/s (bursts of "
        << l.action_burst << "): dropped\n"
        << "  cursor moves reach the others at most once every " << l.relay_tick_ms << " ms\n"
        << "  anything before PLAYER_JOIN, a second PLAYER_JOIN or CLEAR_AT: dropped\n"
        << "  more than " << l.max_dropped_requests << " dropped requests in all: closed\n"
        << "Joins, quits and cursor moves reach the other players in batches every " << l.relay_tick_ms
        << " ms.\n";
    return out.str();
}

}  // namespace gk::server

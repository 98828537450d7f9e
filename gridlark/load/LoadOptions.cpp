#include "LoadOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <boost/program_options.hpp>

#include <gk/errors/Error.h>

namespace gk::load {

namespace po = boost::program_options;
using gk::UsageError;

namespace {

// Also caps movers, actors, watchers, holders and, except for the idle attack, connections. The
// option table repeats the figure as plain text, so both have to change together.
constexpr int MAX_CLIENTS = 100000;
// Players one thread of the load program drives by default.
constexpr int PLAYERS_PER_THREAD = 2500;

// Every value is read as text and converted here, so an error can say which
// option, what range and what was given.
long long whole_number(const std::string& option, const std::string& text, long long min, long long max) {
    // strtoll moves end to the first character it did not use: "12x" leaves it on the x, and "abc"
    // leaves it on the a, so both fail the end test below. Leading blanks and a plus sign are
    // accepted, as strtoll skips them.
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    const long long value = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    // The empty test has to come first: for empty text strtoll was not called and end is still
    // null, so reading *end would crash. Overflow shows up in errno, since the clamped result
    // could otherwise lie within a wide range.
    if (text.empty() || errno != 0 || *end != '\0' || value < min || value > max)
        throw UsageError("--" + option + " must be a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + text + "'");
    return value;
}

// Works like whole_number but through strtod, so exponents pass too: "1e3" is 1000. Infinity
// parses as well and is then stopped by the upper bound. Both bounds are inclusive.
double number(const std::string& option, const std::string& text, double min, double max) {
    char* end = nullptr;
    errno = 0;
    const double value = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // The negated test also rejects NaN.
    if (text.empty() || errno != 0 || *end != '\0' || !(value >= min && value <= max)) {
        // A stream prints the bounds briefly, 0.1 as 0.1, where std::to_string would give
        // 0.100000.
        std::ostringstream why;
        why << "--" << option << " must be a number from " << min << " to " << max << ", not '" << text << "'";
        throw UsageError(why.str());
    }
    return value;
}

// Keeps empty parts and returns at least one: "" gives one empty part, "a,,b" gives three, and
// "10," gives "10" and "". Callers rely on this, because a doubled or trailing comma then reaches
// the number conversion as empty text and is reported instead of being passed over.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        // May equal the text's length after a trailing separator; substr allows that position and
        // returns an empty string.
        start = end + 1;
    }
}

std::vector<std::pair<std::string, std::uint16_t>> parse_connect(const std::string& text) {
    std::vector<std::pair<std::string, std::uint16_t>> out;
    for (const std::string& item : split(text, ',')) {
        const auto colon = item.rfind(':');
        // A colon in first place means an empty host. An empty port, as in "localhost:", passes
        // here and is refused by whole_number.
        if (colon == std::string::npos || colon == 0)
            throw UsageError("--connect needs HOST:PORT[,HOST:PORT...], not '" + text + "'");
        // The range is what makes the narrowing to 16 bits below lossless.
        const auto port = whole_number("connect port", item.substr(colon + 1), 1, 65535);
        out.emplace_back(item.substr(0, colon), static_cast<std::uint16_t>(port));
    }
    return out;
}

// The one table behind both parsing and the usage text. Values are declared as std::string,
// because read fetches them as that type and any_cast fails on another; the repeatable server-arg
// is a vector and is fetched separately. Switches made with bool_switch default to false, so they
// are present in the map even when not given. Ranges and defaults in the descriptions are only
// words: the ranges are enforced in read and the defaults live in LoadOptions, so a change to
// either needs the text changed too.
po::options_description described_options() {
    po::options_description all("Options");
    // clang-format off
    all.add_options()
        ("help", "this text")
        ("clients", po::value<std::string>()->value_name("N"),
         "well-behaved players to connect, 1 to 100000 (default 10)")
        ("seconds", po::value<std::string>()->value_name("S"),
         "length of the run, 1 to 600, up to 3600 with --soak or --attack (default 10)")
        ("rate", po::value<std::string>()->value_name("R"),
         "actions per second per player, 0.1 to 40 (default 2; the server drops opens over 50/s per "
         "player); each action is a cursor move and a chunk request or an open")
        ("density", po::value<std::string>()->value_name("D"), "mine density for started servers (default 0.15)")
        ("threads", po::value<std::string>()->value_name("T"),
         "event-loop threads for the players, 1 to 64 (default: one per 2500 players, at least 4)")
        ("server", po::value<std::string>()->value_name("PATH"),
         "server program to start (default: gridlark-server next to this one)")
        ("servers", po::value<std::string>()->value_name("N"),
         "start N servers, 1 to 64 (default 1), all on the same --world; clients are spread over them "
         "round-robin and each server's memory and CPU are reported")
        ("server-arg", po::value<std::vector<std::string>>()->value_name("ARG"),
         "pass ARG to every started server (repeatable), e.g. --server-arg=--max-per-address=100000")
        ("world", po::value<std::string>()->value_name("PATH|URL"),
         "started servers keep their world there: a file, or redis://HOST:PORT/NAME shared by several")
        ("connect", po::value<std::string>()->value_name("H:P[,H:P...]"),
         "use running loopback servers instead, clients spread round-robin (no memory figures)")
        ("redis-pid", po::value<std::string>()->value_name("PID"), "also report this process's CPU over the run")
        ("clients-per-address", po::value<std::string>()->value_name("N"),
         "clients bind to a new source address of 127.0.0.0/8 every N (default 8)")
        ("no-spread", po::bool_switch(), "every client connects from 127.0.0.1")
        ("named", po::bool_switch(),
         "the players ask for the players extension (names, scores, news), as gridlark-client does")
        ("probe", po::bool_switch(),
         "one more honest client requests a new chunk near its cursor at a steady rate and reports the "
         "request-to-chunk latency")
        ("probe-rate", po::value<std::string>()->value_name("R"), "the probe's requests per second (default 20)")
        ("soak", po::bool_switch(),
         "a share of the clients misbehave, reconnecting all run long (exits 1 on a fault: server ended, "
         "well-behaved player disconnected, misbehaving connection not closed, opened squares lost across "
         "a restart on --world)")
        ("misbehaving", po::value<std::string>()->value_name("F"), "that share, 0 to 1 (default 0.3)")
        ("sample", po::value<std::string>()->value_name("S"),
         "seconds between VmRSS samples of the server (soak, far-cursor; default 5)")
        ("crowd", po::bool_switch(),
         "a crowd instead of spread players: --movers and --actors within --crowd-radius of --crowd-at, "
         "over the servers round-robin, and a far player timing its flags")
        ("movers", po::value<std::string>()->value_name("N"), "crowd: players moving their cursor (default 0)")
        ("actors", po::value<std::string>()->value_name("N"),
         "crowd: players opening and flagging squares of the area (default 0)")
        ("crowd-at", po::value<std::string>()->value_name("X,Y"), "crowd: its centre square (default 0,0)")
        ("crowd-radius", po::value<std::string>()->value_name("R"),
         "crowd: squares from the centre, 1 to 32 (default 10; 32 makes a 64x64 area)")
        ("move-rate", po::value<std::string>()->value_name("R"), "crowd: cursor moves per second per mover (default 20)")
        ("action-rate", po::value<std::string>()->value_name("R"),
         "crowd: opens and flags per second per actor (default 50, the server's budget)")
        ("far-rate", po::value<std::string>()->value_name("R"), "crowd: the far player's flags per second (default 10)")
        ("crowd-slow-read", po::value<std::string>()->value_name("B"),
         "crowd: one more mover reads only B bytes per second (default 64000; 0 for none)")
        ("attack", po::value<std::string>()->value_name("NAME"),
         "far-cursor, clear-at, churn, flags, stall, idle, per-address or new-ground (see below)")
        ("attack-rate", po::value<std::string>()->value_name("R"),
         "per second: far-cursor requests (480), flag toggles per toggler (48), stall chunk requests "
         "per honest client (480), new-ground opens per connection (49)")
        ("opens", po::value<std::string>()->value_name("N"), "clear-at: opens by each side (default 200)")
        ("cycles", po::value<std::string>()->value_name("N"), "churn: connect-join-close cycles (default 2000)")
        ("watchers", po::value<std::string>()->value_name("M"), "churn: idle players watching (default 200)")
        ("togglers", po::value<std::string>()->value_name("K"), "flags: toggling connections (default 1)")
        ("holders", po::value<std::string>()->value_name("H"), "flags: players holding the chunk (default 20)")
        ("slow-read", po::value<std::string>()->value_name("B"),
         "flags: bytes per second the slow honest reader reads (default 50000)")
        ("stall-seconds", po::value<std::string>()->value_name("S"), "stall: length of each stop (default 3)")
        ("stalls", po::value<std::string>()->value_name("N"), "stall: how many stops (default 3)")
        ("connections", po::value<std::string>()->value_name("N"),
         "idle: connections of each kind (default 2500); per-address: connections (default 200); new-ground: "
         "connections (default 16)")
        ("checkpoints", po::value<std::string>()->value_name("S,S..."),
         "idle: seconds at which open connections are counted (default 10,30,60)");
    // clang-format on
    return all;
}

const char* const EXPLANATION =
    "Every player starts 160 squares from the next, walks by up to 3 squares per\n"
    "action, and opens a closed square of the chunk under its cursor once the\n"
    "previous open has been answered (an open unanswered for 5 s is given up).\n"
    "Reported: messages per second, open-to-answer latency, and per started server\n"
    "its peak memory (VmHWM) and CPU.\n"
    "With --soak and --world the server is stopped with SIGTERM at the end, started\n"
    "again on the same world, and every square the players saw opened must still be.\n"
    "Attacks (one summary block each; memory figures need started servers):\n"
    "  far-cursor   one client jumps its cursor to random far places and requests the\n"
    "               chunk there; server VmRSS start, max, end and growth per minute\n"
    "  clear-at     a client that reconnects before every open (so each open follows a\n"
    "               CLEAR_AT) against one that does not: mines hit per 100 opens, and\n"
    "               whether numbers a watching player had seen changed\n"
    "  churn        connect-join-close cycles while idle players watch: bytes sent by\n"
    "               the churner, bytes delivered to each watcher\n"
    "  flags        connections toggle a flag in one chunk that others hold: bytes at\n"
    "               each holder per byte toggled; whether a slow honest reader survives\n"
    "  stall        the servers are stopped (SIGSTOP) a few times while honest clients\n"
    "               pace chunk requests: how many of them were closed\n"
    "  idle         silent and half-frame connections: how many the server still holds\n"
    "               at each checkpoint, and whether a new player still gets its WELCOME\n"
    "  per-address  many connections from one address: how many got a WELCOME\n"
    "  new-ground   connections jump to random far places and open a square there:\n"
    "               chunks stored a second (use --no-spread for one address)\n"
    "Crowd (--crowd): movers walk by one square within the radius; actors stand at\n"
    "the centre and open or flag random squares of the area (each actor squares of\n"
    "its own, so that no two undo each other), timing each to the chunk update\n"
    "that shows it; an actor opens only while over half of its squares are closed,\n"
    "then toggles flags, so that it acts at its whole rate all run long; a player\n"
    "5000 chunks away times its own flags.\n"
    "Reported: bytes per second at each receiver, whether the slow reader stayed,\n"
    "action latency and losses, the actions each actor made a second, the far\n"
    "player's latency, and per server its CPU and its Redis world's actions,\n"
    "conflicts and drops.\n"
    "e.g. gridlark-load --clients 1000 --rate 2 --seconds 20\n"
    "     gridlark-load --soak --clients 300 --seconds 600 --misbehaving 0.3 --world w.db\n"
    "     gridlark-load --attack flags --togglers 20 --holders 20 --seconds 20\n"
    "     gridlark-load --crowd --movers 2000 --crowd-radius 10 --probe --seconds 20\n"
    "     gridlark-load --crowd --actors 100 --crowd-radius 32 --servers 2 --world redis://127.0.0.1:6379/c\n";

// The message is built before the call even when ok is true, so its expression must be valid in
// both cases. That is why checks that quote *t stand inside the block that has found t non-null.
void check(bool ok, const std::string& message) {
    if (!ok) throw UsageError(message);
}

// The order of the steps matters: attack, soak and crowd are settled first because the limits of
// --seconds and --connections depend on them, and clients is read before the default thread count
// is derived from it. Checks across options throw at the first conflict found.
LoadOptions read(const po::variables_map& vm) {
    LoadOptions o;
    // Returns null when the option was not given, otherwise a pointer into vm, valid as long as vm
    // is. A misspelt name also yields null and so looks like an absent option. Use it only for
    // options declared as a single std::string.
    const auto text = [&vm](const char* name) -> const std::string* {
        return vm.count(name) ? &vm[name].as<std::string>() : nullptr;
    };
    // An empty o.attack means no attack in the checks below. An empty name is not in the list, so
    // it cannot be mistaken for a valid choice.
    if (auto* t = text("attack")) {
        const auto& names = attack_names();
        check(std::find(names.begin(), names.end(), *t) != names.end(),
              "--attack must be one of far-cursor, clear-at, churn, flags, stall, idle, per-address, new-ground, not '" + *t +
                  "'");
        o.attack = *t;
    }
    o.soak = vm["soak"].as<bool>();
    o.crowd = vm["crowd"].as<bool>();
    // Covers crowd against the other two; soak against attack is checked further down.
    check(!(o.crowd && (o.soak || !o.attack.empty())), "--crowd, --soak and --attack exclude each other");
    if (auto* t = text("movers")) o.movers = static_cast<int>(whole_number("movers", *t, 0, MAX_CLIENTS));
    if (auto* t = text("actors")) o.actors = static_cast<int>(whole_number("actors", *t, 0, MAX_CLIENTS));
    if (auto* t = text("crowd-at")) {
        // "10,-20" gives x 10 and y -20, while "10" or "1,2,3" fails the count of two. The bounds
        // of a thousand million either way fit a 32-bit int with room to add a radius.
        const std::vector<std::string> xy = split(*t, ',');
        check(xy.size() == 2, "--crowd-at needs X,Y, not '" + *t + "'");
        o.crowd_x = static_cast<int>(whole_number("crowd-at", xy[0], -1000000000, 1000000000));
        o.crowd_y = static_cast<int>(whole_number("crowd-at", xy[1], -1000000000, 1000000000));
    }
    if (auto* t = text("crowd-radius")) o.crowd_radius = static_cast<int>(whole_number("crowd-radius", *t, 1, 32));
    if (auto* t = text("move-rate")) o.move_rate = number("move-rate", *t, 0.1, 100);
    if (auto* t = text("action-rate")) o.action_rate = number("action-rate", *t, 0.1, 100);
    if (auto* t = text("far-rate")) o.far_rate = number("far-rate", *t, 0.1, 100);
    if (auto* t = text("crowd-slow-read")) o.crowd_slow_read = number("crowd-slow-read", *t, 0, 1e9);
    // Tests whether the options were given, not their values, so even --movers 0 is refused
    // without --crowd.
    check(o.crowd || !(text("movers") || text("actors") || text("crowd-at") || text("crowd-radius") ||
                       text("move-rate") || text("action-rate") || text("far-rate") || text("crowd-slow-read")),
          "--movers, --actors, --crowd-at, --crowd-radius, --move-rate, --action-rate, --far-rate and "
          "--crowd-slow-read are for --crowd");
    // Each count is at most 100000, so the sum cannot overflow. An explicit 0 for both counts as
    // an empty crowd.
    check(!o.crowd || o.movers + o.actors > 0, "--crowd needs --movers or --actors");
    check(!(o.soak && !o.attack.empty()), "--soak and --attack exclude each other");
    // Raises the upper limit of --seconds from 600 to 3600, so --seconds 1800 is accepted with
    // --soak and refused for a plain run.
    const bool long_run = o.soak || !o.attack.empty();

    if (auto* t = text("clients")) {
        o.clients = static_cast<int>(whole_number("clients", *t, 1, MAX_CLIENTS));
        // Lets later code tell an explicit --clients from a default of the same value.
        o.clients_given = true;
    }
    if (auto* t = text("seconds")) o.seconds = number("seconds", *t, 1, long_run ? 3600 : 600);
    if (auto* t = text("rate")) o.rate = number("rate", *t, 0.1, 40);
    if (auto* t = text("density")) o.density = number("density", *t, 0, 1);
    // Without --threads the client count is divided by 2500, rounded up, and held between 4 and
    // 64: 10 clients give 1, raised to 4; 10001 give 5; 100000 give 40. Only clients count here,
    // not movers, actors or an attack's connections.
    if (auto* t = text("threads"))
        o.threads = static_cast<int>(whole_number("threads", *t, 1, 64));
    else
        o.threads = std::clamp((o.clients + PLAYERS_PER_THREAD - 1) / PLAYERS_PER_THREAD, 4, 64);
    if (auto* t = text("server")) o.server_program = *t;
    if (auto* t = text("servers")) o.servers = static_cast<int>(whole_number("servers", *t, 1, 64));
    // Passed on as given, one element per occurrence and in command-line order; nothing here
    // checks their content.
    if (vm.count("server-arg")) o.server_args = vm["server-arg"].as<std::vector<std::string>>();
    if (auto* t = text("world")) {
        // Later checks read an empty world as "not given", so an explicitly empty one must not get
        // through.
        check(!t->empty(), "--world needs a path or a redis:// URL");
        o.world = *t;
    }
    if (auto* t = text("connect")) o.connect = parse_connect(*t);
    if (auto* t = text("redis-pid")) o.redis_pid = static_cast<int>(whole_number("redis-pid", *t, 1, 4194304));
    if (auto* t = text("clients-per-address"))
        o.clients_per_address = static_cast<int>(whole_number("clients-per-address", *t, 1, 1000000));
    // Zero stands for no spreading. The range of --clients-per-address starts at 1, so this switch
    // is the only way to set it here.
    if (vm["no-spread"].as<bool>()) {
        check(!text("clients-per-address"), "--no-spread and --clients-per-address exclude each other");
        o.clients_per_address = 0;
    }
    o.probe = vm["probe"].as<bool>();
    o.named = vm["named"].as<bool>();
    // From here to --stalls the options are only range-checked, whatever kind of run was chosen:
    // --cycles is accepted with --attack flags too.
    if (auto* t = text("probe-rate")) o.probe_rate = number("probe-rate", *t, 0.1, 1000);
    if (auto* t = text("misbehaving")) o.misbehaving = number("misbehaving", *t, 0, 1);
    if (auto* t = text("sample")) o.sample_seconds = number("sample", *t, 0.5, 600);
    if (auto* t = text("attack-rate")) o.attack_rate = number("attack-rate", *t, 0.1, 100000);
    if (auto* t = text("opens")) o.opens = static_cast<int>(whole_number("opens", *t, 1, 100000));
    if (auto* t = text("cycles")) o.cycles = static_cast<int>(whole_number("cycles", *t, 1, 1000000));
    if (auto* t = text("watchers")) o.watchers = static_cast<int>(whole_number("watchers", *t, 1, MAX_CLIENTS));
    if (auto* t = text("togglers")) o.togglers = static_cast<int>(whole_number("togglers", *t, 1, 1000));
    if (auto* t = text("holders")) o.holders = static_cast<int>(whole_number("holders", *t, 1, MAX_CLIENTS));
    if (auto* t = text("slow-read")) o.slow_read = number("slow-read", *t, 1000, 1e9);
    if (auto* t = text("stall-seconds")) o.stall_seconds = number("stall-seconds", *t, 0.1, 60);
    if (auto* t = text("stalls")) o.stalls = static_cast<int>(whole_number("stalls", *t, 1, 100));
    // The idle attack has a lower ceiling: --connections 8000 is refused with it and accepted with
    // per-address. This needs o.attack to be set already.
    if (auto* t = text("connections"))
        o.connections = static_cast<int>(whole_number("connections", *t, 1, o.attack == "idle" ? 5000 : MAX_CLIENTS));
    if (auto* t = text("checkpoints")) {
        // A given list replaces the default one. Without the clear, its first entry would be
        // compared with the last default and the rest appended after it.
        o.checkpoints.clear();
        for (const std::string& item : split(*t, ',')) {
            const double at = number("checkpoints", item, 1, 3600);
            // Strictly increasing, so "10,10" is refused as well as "30,10". The empty test must
            // come first, as back() on an empty vector is undefined.
            check(o.checkpoints.empty() || at > o.checkpoints.back(), "--checkpoints must be increasing: " + *t);
            o.checkpoints.push_back(at);
        }
    }

    // parse_connect returns at least one pair or throws, so a non-empty list means --connect was
    // given.
    if (!o.connect.empty()) {
        // The server program and server count are tested by presence because their fields may hold
        // defaults; --servers 1 therefore conflicts with --connect as well. For the other two an
        // empty field already means not given.
        check(!text("server") && !text("servers") && o.server_args.empty() && o.world.empty(),
              "--server, --servers, --server-arg and --world are for started servers; --connect uses running ones");
        check(!o.soak, "--soak samples and restarts its own server: it does not take --connect");
        for (const auto& [host, port] : o.connect) {
            (void)port;
            check(host == "localhost" || host.rfind("127.", 0) == 0, "--connect takes loopback servers only, not " + host);
        }
        check(o.attack != "stall", "--attack stall stops its own servers: it does not take --connect");
    }
    check(o.servers == 1 || o.world.empty() || o.world.rfind("redis://", 0) == 0,
          "--servers " + std::to_string(o.servers) + " share one world only through a redis:// URL, not '" + o.world +
              "'");
    return o;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. A new attack also has to be added to the error message in read and to both help
// texts. read compares against "idle" and "stall" literally, so renaming those here would quietly
// switch off their special rules.
const std::vector<std::string>& attack_names() {
    static const std::vector<std::string> names{"far-cursor", "clear-at", "churn",      "flags",
                                                "stall",      "idle",     "per-address", "new-ground"};
    return names;
}

// Boost's own errors are turned into UsageError here, so a caller meets one type for bad input
// whether the syntax or a value was wrong.
LoadOptions parse_load_options(int argc, const char* const* argv) {
    po::options_description visible = described_options();
    po::options_description all;
    // The extra option collects arguments without a leading dash so that they can be reported by
    // name. It is added only to this combined set and therefore stays out of the usage text.
    all.add(visible).add_options()("stray", po::value<std::vector<std::string>>());
    po::positional_options_description positional;
    // -1 lets it take any number of positional arguments.
    positional.add("stray", -1);
    // No abbreviations: --sec must not quietly mean --seconds.
    const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
    po::variables_map vm;
    try {
        // Repeating a single-valued option, as in --rate 2 --rate 3, makes store throw, and the
        // last handler reports it. The handlers must go from specific to general: the first two
        // types derive from po::error, which would otherwise catch them and lose the tailored
        // messages.
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).style(style).run(), vm);
        po::notify(vm);
    } catch (const po::unknown_option& e) {
        throw UsageError("unknown option " + e.get_option_name());
    } catch (const po::invalid_command_line_syntax& e) {
        // A lone --clients at the end of the line is a missing parameter and gets the short
        // wording; other syntax errors keep Boost's text.
        throw UsageError(e.kind() == po::invalid_syntax::missing_parameter ? e.get_option_name() + " needs a value"
                                                                           : e.what());
    } catch (const po::error& e) {
        throw UsageError(e.what());
    }
    // Only the first stray argument is named: "gridlark-load 1000 20" complains about '1000'. This
    // runs before read, so it is reported ahead of any value out of range.
    if (vm.count("stray"))
        throw UsageError("unexpected argument '" + vm["stray"].as<std::vector<std::string>>().front() + "'");
    return read(vm);
}

// Builds the table afresh and lets Boost lay out its columns, followed by the fixed explanation.
// It returns the text and leaves printing to the caller.
std::string load_usage() {
    std::ostringstream out;
    out << "Usage: gridlark-load [options]\n"
        << "Puts gridlark-server under load from many players on loopback and reports what it handled.\n"
        << described_options() << EXPLANATION;
    return out.str();
}

}  // namespace gk::load

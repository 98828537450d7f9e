#include <gk/server/ServerOptions.h>

#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <gk/cli/CommandLine.h>
#include <gk/errors/Error.h>
#include <gk/world/WorldUrl.h>

namespace gk::server {

namespace po = boost::program_options;

namespace {

// Compared exactly, so "Info" is refused. The help text and the error message in apply() spell the
// same five names out by hand; change them together.
const char* const LOG_LEVELS[] = {"trace", "debug", "info", "warning", "error"};
// Must stay the same as the name of the "config" entry in the table, as the reader is told by this
// name which option holds the file.
const char* const CONFIG_OPTION = "config";

// One table for reading and for --help, so the two cannot drift apart.
po::options_description server_option_table() {
    const ServerOptions d;
    std::ostringstream density, variation, cache, max_chunks, max_players, per_address, connections, new_chunks, idle, penalty;
    density << "share of squares that hold a mine in a new world, 0 to 1 (default " << d.density
            << "); a world that exists keeps its own mines";
    variation << "how much that share changes from one chunk of 16 by 16 squares to the next, 0 to 1 (default "
              << d.variation << ")";
    cache << "chunks kept in memory, about 300 bytes each (default " << d.cache_chunks << ", at least "
          << ServerOptions::MIN_CACHE_CHUNKS << ")";
    max_chunks << "most changed chunks the world stores (default " << d.max_chunks
               << "); past it, play continues on existing ground only";
    max_players << "most players connected at once (default " << d.max_players << ")";
    per_address << "most connections from one IP address (default " << d.max_per_address
                << "); an IPv6 address counts with its /64 in every limit per address";
    connections << "new connections a minute from one IP address (default " << d.connections_per_minute << ")";
    new_chunks << "budget of new ground per IP address: chunks a minute its actions may make the world store "
                  "(default "
               << d.new_chunks_per_minute
               << "); an action pays for every chunk it stored, a flood for all it reached; past the budget the "
                  "address's actions on new ground and its opens are dropped until the budget refills, so one "
                  "address cannot fill the world";
    idle << "close a player that has sent nothing for S seconds, to free its seat (default " << d.limits.idle_seconds
         << ")";
    penalty << "points a named player loses for opening a mine, 0 to 1000000 (default " << d.mine_penalty
            << "); each square a player's open reveals is worth 1";

    po::options_description table("Options");
    table.add_options()
        ("host", po::value<std::string>()->value_name("ADDRESS"),
         ("address to listen on (default " + d.host + ": this computer only; 0.0.0.0: every network)").c_str())
        ("port", po::value<std::string>()->value_name("PORT"),
         ("port to listen on, 0 for any free one (default " + std::to_string(d.port) + ")").c_str())
        ("density", po::value<std::string>()->value_name("D"), density.str().c_str())
        ("variation", po::value<std::string>()->value_name("V"), variation.str().c_str())
        ("world", po::value<std::string>()->value_name("PATH"),
         "where the world is kept: an SQLite database file, created when missing, or for a world shared by "
         "several servers through Redis, redis://[USER[:PASSWORD]@]HOST:PORT[/NAME] (NAME: world). Without "
         "--world the world lives in memory and is lost when the server stops")
        ("redis-password-file", po::value<std::string>()->value_name("FILE"),
         "with a redis:// --world: log in to Redis with the password on the one line of FILE, so that it is "
         "not on the command line (default: the password of --world, else of the environment variable "
         "GRIDLARK_REDIS_PASSWORD, else none)")
        ("import", po::value<std::string>()->value_name("FILE.json"),
         "load a JSON save file into the world of --world and exit; a world that already holds chunks is "
         "left as it is")
        ("replace", "with --import: replace what the world holds")
        ("import-lenient",
         "with --import: load the file as the game would, instead of refusing keys that are not two "
         "integers, chunks named twice and chunk strings longer than 256 bytes")
        ("into-other-world",
         "with --import: lay the chunks of a save file of another world on this world's ground (their numbers "
         "are counted again from this world's mines)")
        ("export", po::value<std::string>()->value_name("FILE.json"),
         "write the whole world of --world as a JSON save file and exit; the file carries the world's secret "
         "key, so keep it as private as the world")
        ("check", "check every chunk of the world of --world, list the damaged ones, and exit (1 when any is)")
        ("backup", po::value<std::string>()->value_name("PATH"),
         "write a consistent copy of the world of --world to PATH (a new file) and exit; a server may be playing "
         "on the world meanwhile")
        ("accept-lost-log",
         "play on a world that did not stop cleanly and lost its write-ahead log, as its file has it")
        ("cache-chunks", po::value<std::string>()->value_name("N"), cache.str().c_str())
        ("max-chunks", po::value<std::string>()->value_name("N"), max_chunks.str().c_str())
        ("max-players", po::value<std::string>()->value_name("N"), max_players.str().c_str())
        ("max-per-address", po::value<std::string>()->value_name("N"), per_address.str().c_str())
        ("connections-per-minute", po::value<std::string>()->value_name("N"), connections.str().c_str())
        ("new-chunks-per-minute", po::value<std::string>()->value_name("N"), new_chunks.str().c_str())
        ("idle-timeout", po::value<std::string>()->value_name("S"), idle.str().c_str())
        ("metrics", po::value<std::string>()->value_name("ADDRESS:PORT"),
         "serve Prometheus metrics at http://ADDRESS:PORT/metrics, such as 127.0.0.1:9750 (default: none)")
        ("threads", po::value<std::string>()->value_name("N"),
         "threads serving the game: one keeps the world, the others read and write the players' connections "
         "(default: one per core the server may run on, at most 16; 1: everything on one thread)")
        ("mine-penalty", po::value<std::string>()->value_name("N"), penalty.str().c_str())
        ("log", po::value<std::string>()->value_name("FILE"),
         "append the log to FILE (default: warnings and errors to standard error)")
        ("log-level", po::value<std::string>()->value_name("LEVEL"),
         ("least severity logged: trace, debug, info, warning or error (default " + d.log_level +
          "); a line for every chunk made or saved shows only at debug and trace")
             .c_str())
        ("config", po::value<std::string>()->value_name("FILE"),
         "read options from FILE first, one NAME = VALUE a line with the names above ('#' starts a comment); "
         "the command line overrides them")
        ("help", "show this text and exit");
    return table;
}

// Stores one option in its field. A field whose option is not given keeps its default, and a name
// without a branch changes nothing and raises no error. What depends on several options is left to
// check_combination(), because at this point the others may not have been read.
void apply(ServerOptions& o, const GivenOption& given) {
    const std::string& name = given.name;
    const std::string& value = given.value;
    if (name == "host") {
        o.host = read_text(name, value);
    } else if (name == "port") {
        o.port = read_port(name, value, 0);
    } else if (name == "density") {
        o.density = read_fraction(name, value);
    } else if (name == "variation") {
        o.variation = read_fraction(name, value);
    } else if (name == "world") {
        o.world = read_text(name, value);
        if (is_redis_world(o.world)) {
            try {
                // Called just for the exception it throws on a malformed URL; the result is
                // dropped and the text itself is kept in o.world. This way a typing error is
                // reported with the other usage errors instead of when the world is opened.
                parse_redis_world(o.world);
            } catch (const StoreError& e) {
                // Changes the store's error into a usage error and puts the option's name in
                // front, so the user sees which argument to mend.
                throw UsageError("--world " + std::string(e.what()));
            }
        }
    } else if (name == "redis-password-file") {
        o.redis_password_file = read_text(name, value);
    } else if (name == "import") {
        o.import_file = read_text(name, value);
    } else if (name == "replace") {
        // A switch carries no value worth reading; its presence is what counts.
        o.replace = true;
    } else if (name == "import-lenient") {
        o.import_lenient = true;
    } else if (name == "into-other-world") {
        o.into_other_world = true;
    } else if (name == "export") {
        o.export_file = read_text(name, value);
    } else if (name == "check") {
        o.check = true;
    } else if (name == "backup") {
        o.backup_file = read_text(name, value);
    } else if (name == "accept-lost-log") {
        o.accept_lost_log = true;
    } else if (name == "cache-chunks") {
        // The last two arguments are the smallest and largest count accepted. Here and for the int
        // fields below, the upper bound is the largest value the field's type can hold or less, so
        // the cast cannot cut off a number within the bounds.
        o.cache_chunks = static_cast<std::size_t>(
            read_count(name, value, ServerOptions::MIN_CACHE_CHUNKS, std::numeric_limits<std::size_t>::max()));
    } else if (name == "max-chunks") {
        // The lower bound of 1 means that 0 is not a way to ask for "no limit"; a very large
        // number serves for that.
        o.max_chunks = read_count(name, value, 1, std::numeric_limits<std::uint64_t>::max());
    } else if (name == "max-players") {
        o.max_players = static_cast<int>(read_count(name, value, 1, std::numeric_limits<int>::max()));
    } else if (name == "max-per-address") {
        o.max_per_address = static_cast<int>(read_count(name, value, 1, std::numeric_limits<int>::max()));
    } else if (name == "connections-per-minute") {
        // The field is a double although the option takes whole numbers; up to the bound of
        // 1000000000 a double holds each of them exactly.
        o.connections_per_minute = static_cast<double>(read_count(name, value, 1, 1000000000));
    } else if (name == "new-chunks-per-minute") {
        o.new_chunks_per_minute = static_cast<double>(read_count(name, value, 1, 1000000000));
    } else if (name == "idle-timeout") {
        o.limits.idle_seconds = static_cast<int>(read_count(name, value, 1, std::numeric_limits<int>::max()));
    } else if (name == "metrics") {
        o.metrics = read_text(name, value);
        // Tests for a colon and no more, which catches a bare port such as "9750". Whether the
        // address can be listened on is not known at this stage.
        if (o.metrics.find(':') == std::string::npos)
            throw UsageError("--metrics must be ADDRESS:PORT, such as 127.0.0.1:9750, not '" + value + "'");
    } else if (name == "threads") {
        // An explicit number may go up to 1024; the 16 named in the help limits the default alone.
        o.threads = static_cast<int>(read_count(name, value, 1, 1024));
    } else if (name == "mine-penalty") {
        // Unlike the limits above, 0 is allowed: opening a mine then costs no points.
        o.mine_penalty = static_cast<int>(read_count(name, value, 0, 1000000));
    } else if (name == "log") {
        o.log_file = read_text(name, value);
    } else if (name == "log-level") {
        // A match returns from the function, so the throw after the loop is reached when none of
        // the levels fits.
        for (const char* level : LOG_LEVELS)
            if (value == level) {
                o.log_level = value;
                return;
            }
        throw UsageError("--log-level must be trace, debug, info, warning or error, not '" + value + "'");
    }
}

// Options that only make sense together.
void check_combination(const ServerOptions& o) {
    // Counts how many of the four jobs that run and exit were asked for. --import with --check
    // gives 2 and is refused, while 0 means an ordinary server run. The switches that modify an
    // import are not counted, as they are no job by themselves.
    const int maintenance = int(!o.import_file.empty()) + int(!o.export_file.empty()) + int(o.check) +
                            int(!o.backup_file.empty());
    if (maintenance > 1) throw UsageError("--import, --export, --check and --backup cannot be used together");
    // From here on a job must have the option it works on, and a modifier must have its job. The
    // first rule broken is the one reported, so a user with two mistakes meets them one after the
    // other.
    if (o.check && o.world.empty()) throw UsageError("--check needs --world (the world to check)");
    if (!o.backup_file.empty() && o.world.empty()) throw UsageError("--backup needs --world (the world to copy)");
    // The test looks at import_file rather than at a switch: a non-empty file name is what marks
    // an import as requested.
    if (o.into_other_world && o.import_file.empty()) throw UsageError("--into-other-world goes only with --import");
    if (!o.import_file.empty() && o.world.empty()) throw UsageError("--import needs --world (the world to load into)");
    if (!o.export_file.empty() && o.world.empty()) throw UsageError("--export needs --world (the world to write out)");
    if (o.replace && o.import_file.empty()) throw UsageError("--replace goes only with --import");
    if (!o.redis_password_file.empty()) {
        if (!is_redis_world(o.world)) throw UsageError("--redis-password-file goes only with a redis:// --world");
        // apply() has parsed this same text already and reported a malformed URL, so this second
        // call is there to look at the credentials. Two sources of a password are refused rather
        // than ranked.
        if (parse_redis_world(o.world).credentials.given())
            throw UsageError("--world holds a password already; give it either there or in --redis-password-file");
    }
    if (o.import_lenient && o.import_file.empty()) throw UsageError("--import-lenient goes only with --import");
}

// "1 MiB" rather than "1048576 bytes" where it divides evenly.
std::string amount_of_bytes(std::size_t bytes) {
    // Larger unit first: 1048576 gives "1 MiB", while 1572864 is no whole number of MiB and falls
    // through to "1536 KiB". The lower bound keeps 0, which divides evenly by anything, from being
    // printed as "0 MiB".
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    // Whatever does not divide evenly is given exactly, without rounding: 1500 stays "1500 bytes".
    return std::to_string(bytes) + " bytes";
}

}  // namespace

// Either returns options that passed the checks of both steps or throws; the caller does not get a
// half-filled result.
ServerOptions parse_server_options(int argc, const char* const* argv) {
    ServerOptions options;
    // The lambda writes into the local options, one call per option given, so among repeated
    // values of one option the last one applied stays.
    apply_each(read_command_line_and_config(argc, argv, server_option_table(), CONFIG_OPTION),
               [&options](const GivenOption& given) { apply(options, given); });
    // Must follow the whole loop: judged earlier, --replace ahead of --import on the command line
    // would be refused although the pair is valid.
    check_combination(options);
    return options;
}

// Builds the table afresh and lists the long names, without the leading dashes, in the order in
// which the table declares them.
std::vector<std::string> server_option_names() {
    std::vector<std::string> names;
    const po::options_description table = server_option_table();
    for (const auto& option : table.options()) names.push_back(option->long_name());
    return names;
}

// Two sources feed this text. The rules for players print the limits passed in, whereas the
// defaults in the option list come from the fresh ServerOptions inside the table, so limits that
// differ from the defaults show in the rules alone.
std::string server_usage(const ServerLimits& l) {
    std::ostringstream out;
    // The lines are broken by hand around the numbers, so a limit with many digits makes its line
    // longer. Two figures are computed on the way: the news allowance adds the chunk and player
    // budgets, for the rate and for the burst, and the announcement rate per second is inverted
    // into the seconds between two announcements.
    out << "Usage: gridlark-server [options]\n"
        << "\n"
        << "Hosts a game of minesweeper on a board without edges for the players of\n"
        << "gridlark-client. Once it listens it prints \"listening on ADDRESS:PORT\";\n"
        << "SIGINT or SIGTERM stop it.\n"
        << "\n"
        << describe_options(server_option_table())
        << "\n"
        << "So that one player cannot spoil the game for the others:\n"
        << "  - a player may request chunks only near their cursor (within " << l.chunk_request_radius
        << " chunks),\n"
        << "    at most " << l.chunk_request_rate << " per second (" << l.chunk_request_burst << " at once)\n"
        << "  - a player may open or flag squares only within " << l.action_radius << " squares of their\n"
        << "    cursor, at most " << l.action_rate << " per second (" << l.action_burst << " at once)\n"
        << "  - a player sees the cursors of the players within reach of their own (the\n"
        << "    chunks they may request), and hears of an arrival when it comes near\n"
        << "  - arrivals, departures and cursor moves are passed on once every " << l.relay_tick_ms
        << " ms,\n"
        << "    each player at its last position; a changed chunk reaches the players\n"
        << "    who have it at most once every " << l.relay_tick_ms << " ms (the first change at once)\n"
        << "  - a connection that sends malformed messages (or one larger than " << amount_of_bytes(l.max_inbound_body)
        << ")\n"
        << "    is closed\n"
        << "  - what a player is sent of the others (chunk updates, arrivals, cursors,\n"
        << "    departures) is at most " << (l.chunk_news_rate + l.player_news_rate)
        << " bytes per second after a burst of " << (l.chunk_news_burst + l.player_news_burst) << ",\n"
        << "    however many players are near: what does not fit, or comes while the\n"
        << "    player has not read what it was sent, waits and is merged (a chunk in its\n"
        << "    newest form, a cursor at its last position, the nearest players first),\n"
        << "    so a slow reader falls behind on news, never out of the game\n"
        << "  - a connection that takes nothing of what it is sent for " << l.stalled_reader_seconds
        << " s, or that\n"
        << "    asks for more than it reads (" << amount_of_bytes(l.max_outgoing_bytes)
        << " of answers waiting), is closed, and so\n"
        << "    is one that has not joined the game " << l.join_timeout_seconds << " s after connecting\n"
        << "  - a player that sends nothing for " << l.idle_seconds << " s is closed (--idle-timeout)\n"
        << "  - a connection whose requests had to be turned down (too far, too many)\n"
        << "    " << l.max_dropped_requests << " times in all is closed\n"
        << "  - of the players connecting from one address, the others are told of\n"
        << "    " << l.announce_burst << " at once, then one every " << 1 / l.announce_rate
        << " s; the rest play unseen until then\n"
        << "  - a player is kept up to date on at most " << l.max_held_chunks
        << " chunks (those seen last)\n"
        << "Requests that piled up while the server itself was held up count at the pace\n"
        << "they were sent, not as a burst.\n";
    return out.str();
}

}  // namespace gk::server

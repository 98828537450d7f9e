/*
 * Turns the client's command line into a ClientOptions value and writes the help text.
 * parse_client_options and client_usage both build their table with client_option_table, which
 * takes the defaults it prints from a default-constructed ClientOptions. Parsing has two stages: a
 * loop reads and checks each given option by itself, then the combinations are checked once all
 * values are known. A bad combination ends in gk::UsageError, so the caller gets either a
 * consistent set of options or none.
 */
#include "ClientOptions.h"

#include <sstream>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <gk/cli/CommandLine.h>
#include <gk/world/PlayerNames.h>

namespace gk::client {

namespace po = boost::program_options;
using gk::server::GivenOption;
using gk::UsageError;

namespace {

// One table for reading and for --help, so the two cannot drift apart.
po::options_description client_option_table() {
    // Holds nothing but the member initialisers of ClientOptions, so a default changed in the
    // header reaches the help text without an edit here.
    const ClientOptions d;
    // A stream prints a double in short form, 0.15, where std::to_string would give 0.150000.
    std::ostringstream density, variation;
    density << "own server: share of squares that hold a mine in a new world, 0 to 1 (default " << d.density
            << ")";
    variation << "own server: how much that share changes from one chunk of 16 by 16 squares to the next, "
                 "0 to 1 (default "
              << d.variation << ")";
    po::options_description table("Options");
    table.add_options()
        ("host", po::value<std::string>()->value_name("ADDRESS"),
         "join the server at ADDRESS (a name or an IP address) instead of playing alone")
        ("port", po::value<std::string>()->value_name("PORT"),
         (std::string("with --host: that server's port (default ") + d.DEFAULT_PORT + ")").c_str())
        ("name", po::value<std::string>()->value_name("NAME"),
         "the name other players see, up to 24 characters (default: your login name)")
        ("plain", "play without a name, score, status line or ranking, as a client of the plain protocol")
        ("log", po::value<std::string>()->value_name("FILE"),
         "append the game's log to FILE (default: no log; the terminal belongs to the game)")
        ("world", po::value<std::string>()->value_name("PATH"),
         "own server: keep the world in PATH, to play it again next time (default: the world is lost when "
         "the game ends)")
        ("density", po::value<std::string>()->value_name("D"), density.str().c_str())
        ("variation", po::value<std::string>()->value_name("V"), variation.str().c_str())
        ("help", "show this text and exit");
    return table;
}

}  // namespace

// Starts from the defaults and overwrites a field for each option given. The rules between options
// wait until after the loop, so the order in which they were typed does not matter.
ClientOptions parse_client_options(int argc, const char* const* argv) {
    ClientOptions o;
    // Needed because o.port starts out as the default: its text cannot tell a typed --port 7750
    // from no --port.
    bool port_given = false;
    std::string server_setting;  // the first option meant for the own server
    for (const GivenOption& given : gk::server::read_command_line(argc, argv, client_option_table())) {
        const std::string& name = given.name;
        if (name == "host") {
            o.host = gk::server::read_text(name, given.value);
        } else if (name == "port") {
            // Checked as a number, kept as text for the resolver.
            o.port = std::to_string(gk::server::read_port(name, given.value, 1));
            port_given = true;
        } else if (name == "name") {
            o.name = gk::server::read_text(name, given.value);
            // An empty answer means the name is acceptable; otherwise it is the reason, shown to
            // the user behind the option's name.
            const std::string problem = gk::server::name_problem(o.name);
            if (!problem.empty()) throw UsageError("--name: " + problem);
        } else if (name == "plain") {
            o.plain = true;
        } else if (name == "log") {
            o.log_file = gk::server::read_text(name, given.value);
        } else if (name == "world") {
            o.world = gk::server::read_text(name, given.value);
        } else if (name == "density") {
            o.density = gk::server::read_fraction(name, given.value);
        } else if (name == "variation") {
            o.variation = gk::server::read_fraction(name, given.value);
        }
        // Later ones do not replace the first, as the message needs just one: --density 0.2 and
        // then --world w leaves --density here.
        if ((name == "world" || name == "density" || name == "variation") && server_setting.empty())
            server_setting = "--" + name;
    }
    if (o.plain && !o.name.empty()) throw UsageError("--name and --plain do not go together");
    // The own server picks a free port itself, so a port given without a host would have no
    // effect.
    if (port_given && o.embedded())
        throw UsageError("--port needs --host (without --host the game runs its own server)");
    if (!server_setting.empty() && !o.embedded())
        throw UsageError(server_setting + " sets up the game's own server; the server at --host has its own");
    return o;
}

// The option list comes from the table, but the keys and the exit status are fixed text: a change
// to either in the program must be made here too.
std::string client_usage() {
    std::ostringstream out;
    out << "Usage: gridlark-client [options]\n"
        << "\n"
        << "Plays minesweeper on a board without edges in the terminal. Without --host\n"
        << "it starts a server of its own on a free loopback port and you play alone.\n"
        << "\n"
        << gk::server::describe_options(client_option_table()) << "\n"
        << "Keys: arrows move, Space opens, f flags, c centres the view on the cursor,\n"
        << "0 goes back to the origin, b shows chunk borders, p saves board.png,\n"
        << "q quits. Against a server that keeps scores, r shows the ranking and a\n"
        << "status line shows your name, score and news.\n"
        << "When the game ends for another reason (the server cannot be reached or\n"
        << "goes away, the world cannot be saved), the reason is printed and the exit\n"
        << "status is 1.\n";
    return out.str();
}

}  // namespace gk::client

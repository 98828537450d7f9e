#ifndef GK_CLI_COMMANDLINE_H
#define GK_CLI_COMMANDLINE_H

// Reading a program's command line with Boost.Program_options, shared by
// gridlark-server and gridlark-client so both word their mistakes alike.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>

#include <gk/errors/Error.h>

namespace gk::server {

// One option as typed: its long name without the dashes, and its value
// (empty for a switch).
struct GivenOption {
    std::string name;
    std::string value;
};

// A program's main around its command line: with --help or -h anywhere in
// argv, prints usage() on stdout and returns 0. Otherwise returns start(),
// which reads the options and runs; a UsageError from it is printed on
// stderr as "PROGRAM: MESSAGE" with a pointer to --help, and gives 2.
int run_command_line(const std::string& program, int argc, const char* const* argv,
                     const std::function<std::string()>& usage, const std::function<int()>& start);

// True when --help or -h is anywhere in argv: asking for help wins over any
// mistake next to it.
bool asks_for_help(int argc, const char* const* argv);

// The options in argv, in the order typed, read against `known` (each takes
// one value or none); "--opt value" and "--opt=value" alike. An option typed
// twice appears twice: the caller applies them in order, so the later wins.
// Throws UsageError for an unknown option, a word that belongs to no
// option, an option without its value (also when the next word is another
// known option) and a value given to a switch.
std::vector<GivenOption> read_command_line(int argc, const char* const* argv,
                                           const boost::program_options::options_description& known);

// Values, each checked for option --`name`. They throw UsageError
// "--NAME needs a value" for an empty text and "--NAME must be ..., not
// 'TEXT'" for a bad one.
std::string read_text(const std::string& name, const std::string& text);
std::uint16_t read_port(const std::string& name, const std::string& text, std::uint16_t lowest);
// A number from 0 to 1.
double read_fraction(const std::string& name, const std::string& text);
// A whole number from `lowest` to `highest`.
std::uint64_t read_count(const std::string& name, const std::string& text, std::uint64_t lowest,
                         std::uint64_t highest);

// The option table as help text: one line (or more, wrapped) per option.
std::string describe_options(const boost::program_options::options_description& known);

}  // namespace gk::server

#endif

#ifndef GK_CLI_COMMANDLINE_H
#define GK_CLI_COMMANDLINE_H

// Reading a program's command line (and configuration file) with
// Boost.Program_options, shared by gridlark-server and gridlark-client so
// both word their mistakes alike.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>

#include <gk/errors/Error.h>

namespace gk::server {

// One option as typed: its long name without the dashes, its value (empty
// for a switch), and where it was written: empty on the command line,
// "FILE:LINE" in a configuration file.
struct GivenOption {
    std::string name;
    std::string value;
    std::string where;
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

// The options of a configuration file in Boost.Program_options' syntax, in
// the order written: one "NAME = VALUE" a line (blanks around either
// ignored), '#' to the end of a line a comment, "[SECTION]" putting
// "SECTION." before the names that follow. A switch takes true, yes, on or
// 1 (given), or false, no, off or 0 (left out). Throws UsageError naming the
// file and line ("FILE:LINE: ...") for an unknown name, a line that is not
// NAME = VALUE, a bad switch value, and any of `refused` (options that have
// no place in a file, such as --help); "cannot read the configuration
// file FILE: REASON" when it cannot be read.
std::vector<GivenOption> read_config_file(const std::string& path,
                                          const boost::program_options::options_description& known,
                                          const std::vector<std::string>& refused);

// The command line read against `known`, and when it gives
// --`config_option` FILE (the last one given wins), the options of that
// file before those of the command line, so that the command line
// overrides the file. --`config_option` itself is not among the options
// returned, nor may the file give it (nor --help). Throws UsageError.
std::vector<GivenOption> read_command_line_and_config(int argc, const char* const* argv,
                                                      const boost::program_options::options_description& known,
                                                      const std::string& config_option);

// Calls `apply` for each option in order; a UsageError it throws for an
// option from a file gets the option's "FILE:LINE: " in front.
void apply_each(const std::vector<GivenOption>& given, const std::function<void(const GivenOption&)>& apply);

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

/*
 * Turns a command line and an optional configuration file into one ordered list of options, then
 * checks and applies their values. Mistakes travel as UsageError: the readers and value checks
 * throw it, apply_each adds the file position, and run_command_line prints it and returns 2. File
 * options go ahead of typed ones in the list, so applying it in order lets the command line win.
 */
#include <gk/cli/CommandLine.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace gk::server {

namespace po = boost::program_options;

namespace {

// Words that belong to no option are gathered under this name, so that
// they can be named in the error instead of being counted.
constexpr const char* STRAY = "\x01stray";

std::string dashed(const std::string& name) { return "--" + name; }

// Builds the error without throwing it; the caller writes the throw.
UsageError bad_value(const std::string& name, const std::string& wanted, const std::string& text) {
    return UsageError(dashed(name) + " must be " + wanted + ", not '" + text + "'");
}

// "--bogus=1" is reported as "--bogus".
std::string option_typed(const std::string& token) { return token.substr(0, token.find('=')); }

// Carriage return counts as a blank, so files with CRLF line ends read the same. Text of blanks
// alone gives an empty string.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// An option that accepts no tokens at all is a switch.
bool takes_no_value(const po::option_description& option) { return option.semantic()->max_tokens() == 0; }

// A switch in a file: true (given) or false (left out), as the library
// reads a boolean.
bool switch_value(const std::string& where, const std::string& name, const std::string& text) {
    for (const char* yes : {"true", "yes", "on", "1"})
        if (text == yes) return true;
    for (const char* no : {"false", "no", "off", "0"})
        if (text == no) return false;
    // The words are compared exactly, so an empty value or "True" also ends up here.
    throw UsageError(where + ": " + name + " takes true or false, not '" + text + "'");
}

}  // namespace

int run_command_line(const std::string& program, int argc, const char* const* argv,
                     const std::function<std::string()>& usage, const std::function<int()>& start) {
    if (asks_for_help(argc, argv)) {
        std::cout << usage();
        return 0;
    }
    // Only UsageError becomes a message and status 2; any other exception passes through to the
    // caller, and the status from start() is returned unchanged.
    try {
        return start();
    } catch (const UsageError& e) {
        std::cerr << program << ": " << e.what() << "\n(--help lists the options)\n";
        return 2;
    }
}

bool asks_for_help(int argc, const char* const* argv) {
    // Starts at 1 to skip the program name. Words are compared whole and without parsing, so a
    // "-h" typed as another option's value counts as well.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") return true;
    }
    return false;
}

std::vector<GivenOption> read_command_line(int argc, const char* const* argv,
                                           const po::options_description& known) {
    // The catch-all option is added to a copy, so `known` stays free of it for the lookup further
    // down and for the caller's help text.
    po::options_description all;
    all.add(known);
    all.add_options()(STRAY, po::value<std::vector<std::string>>());
    po::positional_options_description words;
    // -1 sets no limit on how many stray words are gathered.
    words.add(STRAY, -1);

    // Declared outside the try because the loop after it reads the result. The xor below clears
    // the guessing bit, which unix_style contains. The handlers run from specific to general: both
    // specific exceptions derive from po::error, so that one must come last.
    po::parsed_options parsed(nullptr);
    try {
        // Without guessing, "--ho" is not taken for "--host".
        parsed = po::command_line_parser(argc, argv)
                     .options(all)
                     .positional(words)
                     .style(po::command_line_style::unix_style ^ po::command_line_style::allow_guessing)
                     .run();
    } catch (const po::unknown_option& e) {
        throw UsageError("unknown option " + option_typed(e.get_option_name()));
    } catch (const po::invalid_command_line_syntax& e) {
        // "--host" as the last word and "--host=" both lack a value; a switch typed as
        // "--switch=1" has one too many.
        switch (e.kind()) {
            case po::invalid_command_line_syntax::missing_parameter:
            case po::invalid_command_line_syntax::empty_adjacent_parameter:
                throw UsageError(e.get_option_name() + " needs a value");
            case po::invalid_command_line_syntax::extra_parameter:
                throw UsageError(e.get_option_name() + " takes no value");
            default:
                throw UsageError(e.what());
        }
    } catch (const po::error& e) {
        throw UsageError(e.what());
    }

    std::vector<GivenOption> given;
    for (const po::option& option : parsed.options) {
        // Options are checked in the order typed, so the first stray word or forgotten value is
        // the one reported.
        if (option.string_key == STRAY) throw UsageError("unexpected argument '" + option.value.at(0) + "'");
        GivenOption one{option.string_key, option.value.empty() ? std::string() : option.value.front(), ""};
        // "--host --port 1" takes "--port" for the host; the user forgot
        // the value.
        const std::string next = option_typed(one.value);
        // The value is cut at '=' first, so "--host --port=1" is caught too: "--port" names a
        // known option. A value with dashes that names no known option passes this test, while
        // "--host=--port" is refused like the spaced form.
        if (next.rfind("--", 0) == 0 && known.find_nothrow(next.substr(2), false))
            throw UsageError(dashed(one.name) + " needs a value");
        given.push_back(std::move(one));
    }
    return given;
}

std::vector<GivenOption> read_config_file(const std::string& path, const po::options_description& known,
                                          const std::vector<std::string>& refused) {
    std::ifstream in(path);
    if (!in) throw UsageError("cannot read the configuration file " + path + ": " + std::strerror(errno));
    std::vector<GivenOption> given;
    std::string section;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank and comment lines are counted too, so the number matches what an editor shows.
        ++number;
        const std::string where = path + ":" + std::to_string(number);
        // The cut is made at the first '#' wherever it stands, even inside a value: "name = a#b"
        // gives "a".
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty()) continue;
        if (text.front() == '[' && text.back() == ']') {
            // A section holds until the next header: after "[net]", "port = 1" is looked up as
            // "net.port". An empty "[]" goes back to names without a prefix.
            section = trimmed(text.substr(1, text.size() - 2));
            if (!section.empty()) section += '.';
            continue;
        }
        // Only the first '=' separates, so "a = b=c" gives the name "a" and the value "b=c".
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos || trimmed(text.substr(0, equals)).empty())
            throw UsageError(where + ": expected NAME = VALUE, not '" + text + "'");
        const std::string name = section + trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        const po::option_description* option = known.find_nothrow(name, false);
        if (!option) throw UsageError(where + ": unknown option '" + name + "'");
        // The full name is compared, section included, and only after it was found in `known`; a
        // refused name missing there is reported as unknown instead.
        for (const std::string& no : refused)
            if (name == no) throw UsageError(where + ": " + dashed(name) + " has no place in a configuration file");
        if (takes_no_value(*option)) {
            // A switch that is on is stored with an empty value, just as read_command_line stores
            // it, so the caller need not tell the two sources apart.
            if (switch_value(where, name, value)) given.push_back({name, "", where});
            continue;
        }
        given.push_back({name, value, where});
    }
    // The loop ends both at the end of the file and on a read error; bad() tells them apart, so a
    // half-read file is not taken for a complete one.
    if (in.bad()) throw UsageError("cannot read the configuration file " + path + ": " + std::strerror(errno));
    return given;
}

std::vector<GivenOption> read_command_line_and_config(int argc, const char* const* argv,
                                                      const po::options_description& known,
                                                      const std::string& config_option) {
    std::vector<GivenOption> typed = read_command_line(argc, argv, known);
    std::string config_file;
    std::vector<GivenOption> given;
    for (GivenOption& option : typed) {
        if (option.name == config_option)
            config_file = read_text(option.name, option.value);
        else
            given.push_back(std::move(option));
    }
    if (config_file.empty()) return given;
    // Refusing the configuration option itself keeps one file from naming another.
    std::vector<GivenOption> all = read_config_file(config_file, known, {config_option, "help"});
    // With "port = 1" in the file and "--port 2" typed, the list holds 1 and then 2, and the later
    // one wins when applied.
    all.insert(all.end(), given.begin(), given.end());
    return all;
}

void apply_each(const std::vector<GivenOption>& given, const std::function<void(const GivenOption&)>& apply) {
    for (const GivenOption& option : given) {
        try {
            apply(option);
        } catch (const UsageError& e) {
            // A typed option has no position to add, so its error is rethrown as it is.
            if (option.where.empty()) throw;
            throw UsageError(option.where + ": " + e.what());
        }
    }
}

std::string read_text(const std::string& name, const std::string& text) {
    if (text.empty()) throw UsageError(dashed(name) + " needs a value");
    return text;
}

std::uint16_t read_port(const std::string& name, const std::string& text, std::uint16_t lowest) {
    // Checked outside the try so that an empty text keeps its "needs a value" message; inside, it
    // would be reworded as a bad range.
    read_text(name, text);
    const std::string wanted = std::to_string(lowest) + " to 65535";
    try {
        // read_count has already held the value to 65535, so the cast loses nothing. Its error is
        // replaced by a shorter one: with lowest 1, "70000" gives "must be 1 to 65535, not
        // '70000'".
        return static_cast<std::uint16_t>(read_count(name, text, lowest, 65535));
    } catch (const UsageError&) {
        throw bad_value(name, wanted, text);
    }
}

double read_fraction(const std::string& name, const std::string& text) {
    // Must come first: front() below needs a text that is not empty.
    read_text(name, text);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older error would look like
    // a bad number. If nothing could be parsed, `end` stays at the first character and the test
    // for '\0' refuses the text.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The negated range test also refuses NaN; strtod would skip leading
    // blanks.
    if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(text.front())) ||
        !(value >= 0.0 && value <= 1.0))
        throw bad_value(name, "a number from 0 to 1", text);
    return value;
}

std::uint64_t read_count(const std::string& name, const std::string& text, std::uint64_t lowest,
                         std::uint64_t highest) {
    read_text(name, text);
    const std::string wanted = highest == std::numeric_limits<std::uint64_t>::max()
                                   ? "a whole number of at least " + std::to_string(lowest)
                                   : "a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest);
    // strtoull alone would take " 8", "+8" and "-8" (as a huge number).
    for (char c : text)
        if (c < '0' || c > '9') throw bad_value(name, wanted, text);
    // On overflow strtoull returns the largest value, which would pass the range test when
    // `highest` is that same maximum. Only errno shows that 18446744073709551616 did not fit.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || value < lowest || value > highest) throw bad_value(name, wanted, text);
    return value;
}

std::string describe_options(const po::options_description& known) {
    std::ostringstream out;
    out << known;
    // The library leaves a blank at the end of every wrapped line.
    std::istringstream lines(out.str());
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        // On a line of blanks the search gives npos, and npos + 1 wraps to 0, so the whole line is
        // erased.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

}  // namespace gk::server

#ifndef GK_TESTING_OPTIONTABLE_H
#define GK_TESTING_OPTIONTABLE_H

// Tables of command lines for the programs' option parsers: each row an
// argument list and what the parser must make of it. Shared by the server's
// and the client's option tests.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gk/cli/CommandLine.h>

namespace gk::test {

// What a program makes of a command line (see gk::server::run_command_line):
// run with the options, show the help, or show the UsageError's message.
enum class Action { run, help, error };

template <typename Options>
struct Parsed {
    Action action = Action::run;
    Options options;
    std::string error;
};

// Options: the parsed options type.
template <typename Options>
struct OptionRows {
    struct Row {
        std::vector<std::string> args;
        Action action;
        // run: the changes to the defaults; error: the message, exactly.
        std::function<void(Options&)> expected;
        std::string error;
    };

    static Row run(std::vector<std::string> args, std::function<void(Options&)> expected) {
        return {std::move(args), Action::run, std::move(expected), ""};
    }
    static Row help(std::vector<std::string> args) { return {std::move(args), Action::help, nullptr, ""}; }
    static Row error(std::vector<std::string> args, std::string message) {
        return {std::move(args), Action::error, nullptr, std::move(message)};
    }
};

// What the program decides for args: parse(argc, argv) is called with argv
// as main gets it (the program's name first, argv[argc] null) unless args
// ask for help.
template <typename Parse>
auto parse_command_line(const char* program, const std::vector<std::string>& args, Parse parse) {
    std::vector<const char*> argv{program};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;
    Parsed<decltype(parse(argc, argv.data()))> parsed;
    if (gk::server::asks_for_help(argc, argv.data())) {
        parsed.action = Action::help;
        return parsed;
    }
    try {
        parsed.options = parse(argc, argv.data());
    } catch (const UsageError& e) {
        parsed.action = Action::error;
        parsed.error = e.what();
    }
    return parsed;
}

// "args: [a] [b]", for failure messages.
inline std::string describe(const std::vector<std::string>& args) {
    std::string text = "args:";
    for (const std::string& a : args) text += " [" + a + "]";
    return text;
}

// The text with every run of blanks and line ends as one blank, so that
// phrases are found wherever a help text wraps them.
inline std::string flowing(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

}  // namespace gk::test

#endif

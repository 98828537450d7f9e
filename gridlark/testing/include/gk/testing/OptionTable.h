#ifndef GK_TESTING_OPTIONTABLE_H
#define GK_TESTING_OPTIONTABLE_H

// Tables of command lines for the programs' option parsers: each row an
// argument list and what the parser must make of it. Shared by the server's
// and the client's option tests.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace gk::test {

// Options: the parsed options type; Action: its run / help / error enum.
template <typename Options, typename Action>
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

// Calls parse(argc, argv) with argv as main gets it: the program's name
// first, argv[argc] null.
template <typename Parse>
auto parse_command_line(const char* program, const std::vector<std::string>& args, Parse parse) {
    std::vector<const char*> argv{program};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return parse(static_cast<int>(argv.size()) - 1, argv.data());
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

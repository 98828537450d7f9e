/*
 * Checks how a command line becomes ParsedOptions. A helper puts a program name before the given
 * arguments and calls parse_server_options; the tests then look at the resulting action, and at
 * the option values when that action is a run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <gk/server/ServerOptions.h>

namespace gk::server {
namespace {

ParsedOptions parse(std::vector<std::string> args) {
    // The pointers refer to the strings in args, a by-value parameter that lives until the call
    // has returned. The first entry stands in the program name's place and is not read as an
    // option.
    std::vector<const char*> argv{"gridlark-server"};
    for (const auto& a : args) argv.push_back(a.c_str());
    return parse_server_options(static_cast<int>(argv.size()), argv.data());
}

TEST(ServerOptions, DefaultsWithoutArguments) {
    const ParsedOptions p = parse({});
    ASSERT_EQ(p.action, ParsedOptions::Action::run);
    EXPECT_EQ(p.options.host, "127.0.0.1");
    EXPECT_EQ(p.options.port, 7750);
    EXPECT_DOUBLE_EQ(p.options.density, 0.15);
    EXPECT_DOUBLE_EQ(p.options.variation, 0.05);
    EXPECT_EQ(p.options.world_file, "");
    EXPECT_EQ(p.options.save_interval_seconds, 30);
    EXPECT_EQ(p.options.log_file, "");
}

TEST(ServerOptions, EveryOptionIsRead) {
    // Port 0, density 1 and variation 0 lie on the edge of their ranges and must be accepted.
    const ParsedOptions p = parse({"--host", "0.0.0.0", "--port", "0", "--density", "1", "--variation", "0",
                                   "--world", "w.json", "--save-interval", "5", "--log", "s.log"});
    ASSERT_EQ(p.action, ParsedOptions::Action::run) << p.error;
    EXPECT_EQ(p.options.host, "0.0.0.0");
    EXPECT_EQ(p.options.port, 0);
    EXPECT_DOUBLE_EQ(p.options.density, 1.0);
    EXPECT_DOUBLE_EQ(p.options.variation, 0.0);
    EXPECT_EQ(p.options.world_file, "w.json");
    EXPECT_EQ(p.options.save_interval_seconds, 5);
    EXPECT_EQ(p.options.log_file, "s.log");
}

TEST(ServerOptions, HelpWinsAndItsTextListsTheLimits) {
    // Help takes effect even after another valid option.
    EXPECT_EQ(parse({"--port", "1", "--help"}).action, ParsedOptions::Action::help);
    const std::string usage = server_usage();
    for (const char* word : {"--host", "--port", "--density", "--variation", "--world", "--save-interval",
                             "--log", "1024 bytes", "1048576 bytes", "32 chunks", "dropped requests"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

TEST(ServerOptions, BadValuesAreRefused) {
    // Covers values out of range, text that is no number or has a tail such as "80x", empty
    // strings, a missing value and an unknown option. "nan" needs its own case because comparisons
    // with NaN are false, so a check for "below 0 or above 1" would let it pass.
    const std::vector<std::vector<std::string>> bad = {
        {"--density", "1.5"},   {"--density", "-0.1"}, {"--density", "nan"},      {"--variation", "2"},
        {"--density", "abc"},   {"--density", ""},     {"--port", "65536"},       {"--port", "-1"},
        {"--port", "80x"},      {"--save-interval", "0"}, {"--save-interval", "x"}, {"--world", ""},
        {"--port"},             {"--bogus", "1"},      {"--host", ""},
    };
    for (const auto& args : bad) {
        const ParsedOptions p = parse(args);
        // The case with "--port" alone has no second argument to print.
        EXPECT_EQ(p.action, ParsedOptions::Action::error) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(p.error.empty());
    }
}

}  // namespace
}  // namespace gk::server

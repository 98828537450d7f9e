// The client program's command line: a table of argument lists and what
// each must give (action, fields, or an error naming the culprit).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientOptions.h"

namespace {

using gk::client::ClientOptions;
using gk::client::ParsedClientOptions;
using Action = ParsedClientOptions::Action;

// Lets a test list just what a user would type. The program name goes in front, as in main, and
// must not be taken for a stray word.
ParsedClientOptions parse(const std::vector<const char*>& args) {
    std::vector<const char*> argv{"gridlark-client"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);  // argv[argc] is null, as for main
    // The count includes the program name but not the closing null: for {"--help"} the vector
    // holds three entries and 2 is passed.
    return gk::client::parse_client_options(static_cast<int>(argv.size()) - 1, argv.data());
}

// Brackets make empty and padded arguments visible in a failure: {"--port", " 80"} reads "args:
// [--port] [ 80]".
std::string describe(const std::vector<const char*>& args) {
    std::string text = "args:";
    for (const char* a : args) text += std::string(" [") + a + "]";
    return text;
}

// ---------------------------------------------------------------- defaults

TEST(ClientOptions, NoArgumentsRunsTheEmbeddedServerWithDefaults) {
    const ParsedClientOptions p = parse({});
    // Asserted before the fields are looked at, because they say little once parsing has failed;
    // the parser's own message is then printed.
    ASSERT_EQ(p.action, Action::run) << p.error;
    EXPECT_TRUE(p.error.empty());
    EXPECT_TRUE(p.options.embedded());
    EXPECT_EQ(p.options.host, "");
    EXPECT_EQ(p.options.port, "7750");
    EXPECT_EQ(p.options.log_file, "");
    EXPECT_EQ(p.options.world_file, "");
    EXPECT_DOUBLE_EQ(p.options.density, 0.15);
    EXPECT_DOUBLE_EQ(p.options.variation, 0.05);
}

// Code that builds ClientOptions directly must start from the same host and port as an empty
// command line, so a default changed in one place alone fails here.
TEST(ClientOptions, DefaultStructMatchesTheParsedDefaults) {
    const ClientOptions fresh;
    const ParsedClientOptions p = parse({});
    EXPECT_EQ(p.options.host, fresh.host);
    EXPECT_EQ(p.options.port, fresh.port);
    // EXPECT_EQ on two C strings would compare addresses, so the constant is turned into a
    // std::string first.
    EXPECT_EQ(std::string(ClientOptions::DEFAULT_PORT), "7750");
}

// --------------------------------------------------------- accepted lists

struct Accepted {
    // A row spells out each field, even those left at their defaults, so an option that disturbs
    // another one's value is caught.
    std::vector<const char*> args;
    std::string host;
    std::string port;
    std::string log_file;
    std::string world_file;
    double density;
    double variation;
};

// The rows cover both orders of host and port, the port limits 1 and 65535, and the density limits
// 0 and 1. A repeated option is no error.
TEST(ClientOptions, AcceptedArgumentLists) {
    const std::vector<Accepted> table = {
        {{"--host", "127.0.0.1", "--port", "9000"}, "127.0.0.1", "9000", "", "", 0.15, 0.05},
        {{"--port", "9000", "--host", "127.0.0.1"}, "127.0.0.1", "9000", "", "", 0.15, 0.05},
        {{"--host", "localhost"}, "localhost", "7750", "", "", 0.15, 0.05},
        {{"--host", "::1", "--port", "1"}, "::1", "1", "", "", 0.15, 0.05},
        {{"--host", "10.0.0.7", "--port", "65535"}, "10.0.0.7", "65535", "", "", 0.15, 0.05},
        {{"--host", "h", "--log", "client.log"}, "h", "7750", "client.log", "", 0.15, 0.05},
        {{"--log", "x.log"}, "", "7750", "x.log", "", 0.15, 0.05},
        {{"--world", "w.json"}, "", "7750", "", "w.json", 0.15, 0.05},
        {{"--density", "0.05", "--variation", "0"}, "", "7750", "", "", 0.05, 0.0},
        {{"--density", "0"}, "", "7750", "", "", 0.0, 0.05},
        {{"--density", "1"}, "", "7750", "", "", 1.0, 0.05},
        {{"--variation", "0.5"}, "", "7750", "", "", 0.15, 0.5},
        {{"--density", "0.3", "--world", "a b.json", "--log", "l"}, "", "7750", "l", "a b.json", 0.3, 0.05},
        // A later value replaces an earlier one.
        {{"--host", "first", "--host", "second"}, "second", "7750", "", "", 0.15, 0.05},
        {{"--density", "0.2", "--density", "0.4"}, "", "7750", "", "", 0.4, 0.05},
    };
    for (const Accepted& row : table) {
        SCOPED_TRACE(describe(row.args));
        const ParsedClientOptions p = parse(row.args);
        ASSERT_EQ(p.action, Action::run) << p.error;
        EXPECT_EQ(p.options.host, row.host);
        EXPECT_EQ(p.options.port, row.port);
        EXPECT_EQ(p.options.log_file, row.log_file);
        EXPECT_EQ(p.options.world_file, row.world_file);
        // Compares within a few units in the last place, which is enough for text such as "0.3"
        // that has no exact binary form.
        EXPECT_DOUBLE_EQ(p.options.density, row.density);
        EXPECT_DOUBLE_EQ(p.options.variation, row.variation);
        // The embedded server is chosen by the absence of a host and nothing else, so the expected
        // value is derived from the host column.
        EXPECT_EQ(p.options.embedded(), row.host.empty());
    }
}

// --------------------------------------------------------------- help

TEST(ClientOptions, HelpInAnyPosition) {
    // No row has a fault before the help option, so the result for such a list is left open here.
    const std::vector<std::vector<const char*>> table = {
        {"--help"},
        {"-h"},
        {"--host", "127.0.0.1", "--help"},
        {"--log", "x", "-h"},
        // Help wins even over options that would be rejected later.
        {"--help", "--bogus"},
        {"--help", "--port", "0"},
    };
    for (const auto& args : table) {
        SCOPED_TRACE(describe(args));
        EXPECT_EQ(parse(args).action, Action::help);
    }
}

TEST(ClientOptions, UsageListsEveryOption) {
    const std::string usage = gk::client::client_usage();
    // This list is kept by hand: a new option must be added here, or its absence from the usage
    // text goes unnoticed.
    for (const char* option : {"--host", "--port", "--log", "--world", "--density", "--variation", "--help"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    EXPECT_NE(usage.find("7750"), std::string::npos) << "the default port is documented";
}

// ------------------------------------------------------------- rejected

struct Rejected {
    // Each list is meant to hold a single fault, so the expected word points to one cause.
    std::vector<const char*> args;
    // A word the message must contain, so the user knows what is wrong.
    std::string mentions;
};

// Some faults depend on a combination of options, and order must not hide them: in {"--variation",
// "0.1", "--host", "h"} the conflict shows only when the host is read at the end. Likewise --port
// can be judged only once it is known whether a host was given.
TEST(ClientOptions, RejectedArgumentLists) {
    // Numbers must use up the whole text: "80x" and " 80" fail although a lenient conversion would
    // read 80 from both. 65536 is the first port out of range and would wrap to 0 in 16 bits.
    // "nan" is neither below 0 nor above 1, so a check that only rejects values outside the limits
    // would let it through.
    const std::vector<Rejected> table = {
        // --port alone would silently be ignored by the embedded server.
        {{"--port", "9000"}, "--port"},
        {{"--log", "x", "--port", "9000"}, "--port"},
        // Bad ports.
        {{"--host", "h", "--port", "0"}, "--port"},
        {{"--host", "h", "--port", "65536"}, "--port"},
        {{"--host", "h", "--port", "99999"}, "--port"},
        {{"--host", "h", "--port", "-1"}, "--port"},
        {{"--host", "h", "--port", "abc"}, "--port"},
        {{"--host", "h", "--port", "80x"}, "--port"},
        {{"--host", "h", "--port", " 80"}, "--port"},
        {{"--host", "h", "--port", ""}, "--port"},
        {{"--host", "h", "--port", "123456"}, "--port"},
        // Bad densities and variations.
        {{"--density", "1.5"}, "--density"},
        {{"--density", "-0.1"}, "--density"},
        {{"--density", "abc"}, "--density"},
        {{"--density", "0.1x"}, "--density"},
        {{"--density", ""}, "--density"},
        {{"--density", "nan"}, "--density"},
        {{"--density", "inf"}, "--density"},
        {{"--variation", "2"}, "--variation"},
        {{"--variation", "-1"}, "--variation"},
        // Server settings make no sense when joining another server.
        {{"--host", "h", "--density", "0.1"}, "--density"},
        {{"--host", "h", "--world", "w.json"}, "--world"},
        {{"--variation", "0.1", "--host", "h"}, "--variation"},
        // Unknown options and stray words.
        {{"--bogus", "1"}, "--bogus"},
        {{"--Host", "h"}, "--Host"},
        {{"-p", "9000"}, "-p"},
        // Missing values.
        {{"--host"}, "--host"},
        {{"--port"}, "--port"},
        {{"--log"}, "--log"},
        {{"--world"}, "--world"},
        {{"--density"}, "--density"},
        {{"--host", "h", "--port"}, "--port"},
        // Empty values where a name is needed.
        {{"--host", ""}, "--host"},
        {{"--log", ""}, "--log"},
        {{"--world", ""}, "--world"},
    };
    for (const Rejected& row : table) {
        SCOPED_TRACE(describe(row.args));
        const ParsedClientOptions p = parse(row.args);
        // Stops at the first list that is wrongly accepted, since there is no message to inspect
        // then.
        ASSERT_EQ(p.action, Action::error);
        // Looks for the option's name alone, so the rest of the wording may change without
        // breaking the table.
        EXPECT_NE(p.error.find(row.mentions), std::string::npos) << "message: " << p.error;
    }
}

TEST(ClientOptions, UnknownOptionWithoutValueIsAnError) {
    // Whether it is reported as unknown or as missing its value, it must
    // not be accepted.
    const std::vector<std::vector<const char*>> table = {{"--bogus"}, {"stray"}, {"--host", "h", "--bogus"}};
    // The last list puts the unknown word after a complete, valid pair, so a good start must not
    // hide it.
    for (const auto& args : table) {
        SCOPED_TRACE(describe(args));
        const ParsedClientOptions p = parse(args);
        EXPECT_EQ(p.action, Action::error);
        // No particular word is demanded here, but an error without a message would leave the user
        // with no reason.
        EXPECT_FALSE(p.error.empty());
    }
}

}  // namespace

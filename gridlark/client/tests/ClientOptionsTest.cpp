// The client program's command line: one table of argument lists with what
// each must give, checked against the parser and against the program.

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientOptions.h"
#include <gk/testing/OptionTable.h>
#include "PlayHarness.h"

namespace {

using gk::client::ClientOptions;
using ParsedClientOptions = gk::test::Parsed<gk::client::ClientOptions>;
using Action = gk::test::Action;

using Rows = gk::test::OptionRows<ClientOptions>;
using Row = Rows::Row;
// Short names for the static row builders, so that each table line reads as the outcome it
// demands, followed by the arguments. A run row also takes a function that edits options, an error
// row the message.
constexpr auto run = &Rows::run;
constexpr auto help = &Rows::help;
constexpr auto error = &Rows::error;
using gk::test::describe;
using gk::test::flowing;

// Both table tests walk these rows, so a new one is checked against the parser and, unless it is a
// run row, against the real program too. Error texts are compared in full, so rewording a message
// in the parser means changing its rows here.
const std::vector<Row>& table() {
    // Built once, on the first call. A run row's function states only what differs from the
    // defaults: {"--density", ".5"} sets density to 0.5 and thereby also demands that port stays
    // "7750" and host stays empty. The word after an option is not always its value: in {"--host",
    // "--port", "9000"} the --port is not taken as a host, while after --port the word -1 is taken
    // and then fails the range.
    static const std::vector<Row> rows = {
        run({}, [](ClientOptions&) {}),
        // Both spellings of a value.
        run({"--host", "127.0.0.1", "--port", "9000"}, [](ClientOptions& o) { o.host = "127.0.0.1"; o.port = "9000"; }),
        run({"--host=127.0.0.1", "--port=9000"}, [](ClientOptions& o) { o.host = "127.0.0.1"; o.port = "9000"; }),
        run({"--port", "9000", "--host", "::1"}, [](ClientOptions& o) { o.host = "::1"; o.port = "9000"; }),
        run({"--host", "localhost"}, [](ClientOptions& o) { o.host = "localhost"; }),
        run({"--host", "h", "--port", "1"}, [](ClientOptions& o) { o.host = "h"; o.port = "1"; }),
        run({"--host", "h", "--port", "65535"}, [](ClientOptions& o) { o.host = "h"; o.port = "65535"; }),
        run({"--host", "h", "--log", "client.log"}, [](ClientOptions& o) { o.host = "h"; o.log_file = "client.log"; }),
        run({"--log=x.log"}, [](ClientOptions& o) { o.log_file = "x.log"; }),
        run({"--world", "a b.json", "--density", "0.3", "--variation=0"},
            [](ClientOptions& o) { o.world = "a b.json"; o.density = 0.3; o.variation = 0; }),
        run({"--density", "0"}, [](ClientOptions& o) { o.density = 0; }),
        run({"--density", "1", "--variation", "1"}, [](ClientOptions& o) { o.density = 1; o.variation = 1; }),
        run({"--density", ".5"}, [](ClientOptions& o) { o.density = 0.5; }),
        // A later value replaces an earlier one.
        run({"--host", "first", "--host", "second"}, [](ClientOptions& o) { o.host = "second"; }),
        run({"--density", "0.2", "--density=0.4"}, [](ClientOptions& o) { o.density = 0.4; }),

        // Help wins wherever it is, even next to mistakes.
        help({"--help"}),
        help({"-h"}),
        help({"--host", "127.0.0.1", "--help"}),
        help({"--help", "--bogus"}),
        help({"--port", "0", "-h"}),

        // Unknown options and stray words.
        error({"--bogus"}, "unknown option --bogus"),
        error({"--bogus=1"}, "unknown option --bogus"),
        error({"--Host", "h"}, "unknown option --Host"),
        error({"--ho", "h"}, "unknown option --ho"),
        error({"-p", "9000"}, "unknown option -p"),
        error({"--host", "h", "--bogus"}, "unknown option --bogus"),
        error({"stray"}, "unexpected argument 'stray'"),
        error({"--host", "h", "9000"}, "unexpected argument '9000'"),
        // Missing values.
        error({"--host"}, "--host needs a value"),
        error({"--host="}, "--host needs a value"),
        error({"--host", ""}, "--host needs a value"),
        error({"--host", "--port", "9000"}, "--host needs a value"),
        error({"--host", "h", "--port"}, "--port needs a value"),
        error({"--log"}, "--log needs a value"),
        error({"--log", ""}, "--log needs a value"),
        error({"--world"}, "--world needs a value"),
        error({"--world", ""}, "--world needs a value"),
        error({"--density"}, "--density needs a value"),
        error({"--density", ""}, "--density needs a value"),
        error({"--help=1"}, "--help takes no value"),
        // Bad values and values out of range.
        error({"--host", "h", "--port", "0"}, "--port must be 1 to 65535, not '0'"),
        error({"--host", "h", "--port", "65536"}, "--port must be 1 to 65535, not '65536'"),
        error({"--host", "h", "--port=123456"}, "--port must be 1 to 65535, not '123456'"),
        error({"--host", "h", "--port", "-1"}, "--port must be 1 to 65535, not '-1'"),
        error({"--host", "h", "--port", "abc"}, "--port must be 1 to 65535, not 'abc'"),
        error({"--host", "h", "--port", "80x"}, "--port must be 1 to 65535, not '80x'"),
        error({"--host", "h", "--port", " 80"}, "--port must be 1 to 65535, not ' 80'"),
        error({"--host", "h", "--port", "+80"}, "--port must be 1 to 65535, not '+80'"),
        error({"--density", "1.5"}, "--density must be a number from 0 to 1, not '1.5'"),
        error({"--density", "-0.1"}, "--density must be a number from 0 to 1, not '-0.1'"),
        error({"--density", "abc"}, "--density must be a number from 0 to 1, not 'abc'"),
        error({"--density", "0.1x"}, "--density must be a number from 0 to 1, not '0.1x'"),
        error({"--density", " 0.1"}, "--density must be a number from 0 to 1, not ' 0.1'"),
        error({"--density", "nan"}, "--density must be a number from 0 to 1, not 'nan'"),
        error({"--density", "inf"}, "--density must be a number from 0 to 1, not 'inf'"),
        error({"--variation=2"}, "--variation must be a number from 0 to 1, not '2'"),
        // --port alone would be ignored by the game's own server.
        error({"--port", "9000"}, "--port needs --host (without --host the game runs its own server)"),
        error({"--log", "x", "--port", "9000"}, "--port needs --host (without --host the game runs its own server)"),
        // Settings of the own server make no sense when joining another.
        error({"--host", "h", "--density", "0.1"},
              "--density sets up the game's own server; the server at --host has its own"),
        error({"--world", "w.json", "--host", "h"},
              "--world sets up the game's own server; the server at --host has its own"),
        error({"--variation", "0.1", "--host", "h", "--world", "w"},
              "--variation sets up the game's own server; the server at --host has its own"),
    };
    return rows;
}

// Adapts the client's parser to the shared test helper, which is handed the program's name apart
// from the arguments. The result carries the action, the error text and the options in one value.
ParsedClientOptions parse(const std::vector<std::string>& args) {
    return gk::test::parse_command_line("gridlark-client", args, gk::client::parse_client_options);
}

// Compares field by field, so that a failure names the setting that differs. A field added to
// ClientOptions needs a line here, or the table will not notice wrong values in it.
void expect_same(const ClientOptions& got, const ClientOptions& want) {
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.log_file, want.log_file);
    EXPECT_EQ(got.world, want.world);
    EXPECT_DOUBLE_EQ(got.density, want.density);
    EXPECT_DOUBLE_EQ(got.variation, want.variation);
    // Playing on the game's own server hangs on host alone: embedded() has to be true exactly when
    // no host is wanted. For --host localhost, want.host is not empty and the expected value is
    // false.
    EXPECT_EQ(got.embedded(), want.host.empty());
}

// Pins the defaults as literal values. The table test builds its expectations on a default
// ClientOptions, so a changed default would pass there unseen.
TEST(ClientOptions, DefaultsPlayAloneOnTheUsualPort) {
    const ClientOptions d;
    EXPECT_TRUE(d.embedded());
    EXPECT_EQ(d.port, "7750");
    EXPECT_EQ(d.log_file, "");
    EXPECT_EQ(d.world, "");
    EXPECT_DOUBLE_EQ(d.density, 0.15);
    EXPECT_DOUBLE_EQ(d.variation, 0.05);
}

TEST(ClientOptions, CommandLineTable) {
    for (const Row& row : table()) {
        SCOPED_TRACE(describe(row.args));
        const ParsedClientOptions p = parse(row.args);
        // ASSERT ends the whole test at the first row with the wrong action, since its options or
        // message would mean little then; the parser's own message is printed with it. The EXPECT
        // checks that follow let the later rows go on.
        ASSERT_EQ(p.action, row.action) << p.error;
        EXPECT_EQ(p.error, row.error);
        // Help and error rows are given no function that builds options, so row.expected is called
        // for run rows alone.
        if (row.action != Action::run) continue;
        ClientOptions want;
        row.expected(want);
        expect_same(p.options, want);
    }
}

// The program prints what the parser decided: usage on stdout with status
// 0, or the message and a pointer to --help on stderr with status 2.
TEST(ClientOptions, TheProgramReportsTheTableRows) {
    // The two output files are reused by each row, so they have to be read before the next run.
    // The directory goes away when the test ends, also after failed checks.
    gk::playtest::TempDir dir;
    const std::string out_path = dir.path() + "/out";
    const std::string err_path = dir.path() + "/err";
    for (const Row& row : table()) {
        if (row.action == Action::run) continue;  // would start a game
        SCOPED_TRACE(describe(row.args));
        // The program goes first, as argv[0], and the row's words follow as separate entries, so
        // an empty word or ' 80' needs no quoting.
        std::vector<std::string> argv{GRIDLARK_CLIENT_PROGRAM};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        // A run that outlasts the default limit of 20 seconds gives -1, which is neither 0 nor 2,
        // so a client that starts a game by mistake fails its row instead of hanging the test.
        const int status = gk::playtest::run_program(argv, out_path, err_path);
        const std::string out = gk::playtest::read_file(out_path);
        const std::string err = gk::playtest::read_file(err_path);
        if (row.action == Action::help) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(out, gk::client::client_usage());
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(status, 2);
            EXPECT_EQ(out, "");
            // The row holds just the parser's message; the program adds its name before it and the
            // hint after it. For {"--log"} the first line must be "gridlark-client: --log needs a
            // value".
            EXPECT_EQ(err, "gridlark-client: " + row.error + "\n(--help lists the options)\n");
        }
    }
}

TEST(ClientOptions, UsageNamesEveryOptionWithItsDefault) {
    const std::string usage = gk::client::client_usage();
    // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(usage.rfind("Usage: gridlark-client [options]\n", 0), 0u) << usage;
    // The defaults are spelled out here as text and in the first test as values, so changing one
    // in ClientOptions means changing both tests.
    for (const char* text : {"--host ADDRESS", "--port PORT", "--log FILE", "--world PATH", "--density D",
                             "--variation V", "--help", "(default 7750)", "(default 0.15)", "(default 0.05)"})
        EXPECT_NE(flowing(usage).find(text), std::string::npos) << text << " in\n" << usage;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        // empty() is asked first because back() on an empty string is undefined.
        EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: [" << line << "]";
    }
}

}  // namespace

// The server's command line: one table of argument lists checked against
// the parser and against the program; the --help text; and what the
// logging and maintenance options do in the running program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gk/SaveLoad.h>
#include <gk/server/ServerOptions.h>

#include <gk/testing/ChildServer.h>
#include <gk/testing/OptionTable.h>
#include <gk/testing/ServerTestSupport.h>

namespace gk::server {
namespace {

using namespace std::chrono_literals;
using Action = gk::test::Action;
using ParsedOptions = gk::test::Parsed<ServerOptions>;

// Every field, so that a row also shows that nothing else changed.
std::string fields(const ServerOptions& o) {
    std::ostringstream out;
    out << "host=" << o.host << " port=" << o.port << " density=" << o.density << " variation=" << o.variation
        << " world=" << o.world << " password_file=" << o.redis_password_file << " import=" << o.import_file
        << " replace=" << o.replace << " lenient=" << o.import_lenient << " export=" << o.export_file
        << " cache=" << o.cache_chunks
        << " max_chunks=" << o.max_chunks
        << " max_players=" << o.max_players << " per_address=" << o.max_per_address
        << " connections_per_minute=" << o.connections_per_minute << " new_chunks_per_minute=" << o.new_chunks_per_minute
        << " idle=" << o.limits.idle_seconds << " log=" << o.log_file << " level=" << o.log_level << " metrics=" << o.metrics
        << " threads=" << o.threads;
    return out.str();
}

using Rows = gk::test::OptionRows<ServerOptions>;
using Row = Rows::Row;
constexpr auto run = &Rows::run;
constexpr auto help = &Rows::help;
constexpr auto error = &Rows::error;
using gk::test::describe;
using gk::test::flowing;

ParsedOptions parse(const std::vector<std::string>& args) {
    return gk::test::parse_command_line("gridlark-server", args, parse_server_options);
}

const std::vector<Row>& table() {
    static const std::vector<Row> rows = {
        run({}, [](ServerOptions&) {}),
        // Both spellings of a value, every option.
        run({"--host", "0.0.0.0", "--port", "0", "--density", "1", "--variation", "0", "--world", "w.db", "--log",
             "s.log", "--log-level", "debug", "--cache-chunks", "1024", "--max-chunks", "1", "--max-players", "1",
             "--max-per-address", "1"},
            [](ServerOptions& o) {
                o.host = "0.0.0.0";
                o.port = 0;
                o.density = 1;
                o.variation = 0;
                o.world = "w.db";
                o.log_file = "s.log";
                o.log_level = "debug";
                o.cache_chunks = 1024;
                o.max_chunks = 1;
                o.max_players = 1;
                o.max_per_address = 1;
            }),
        run({"--host=::1", "--port=65535", "--density=0.5", "--variation=1", "--world=redis://127.0.0.1:6379",
             "--log=s.log", "--log-level=error", "--cache-chunks=2000000", "--max-chunks=18446744073709551615",
             "--max-players=2147483647", "--max-per-address=100000"},
            [](ServerOptions& o) {
                o.host = "::1";
                o.port = 65535;
                o.density = 0.5;
                o.variation = 1;
                o.world = "redis://127.0.0.1:6379";
                o.log_file = "s.log";
                o.log_level = "error";
                o.cache_chunks = 2000000;
                o.max_chunks = 18446744073709551615ull;
                o.max_players = 2147483647;
                o.max_per_address = 100000;
            }),
        run({"--connections-per-minute", "1", "--new-chunks-per-minute=1000000000", "--idle-timeout", "1"},
            [](ServerOptions& o) {
                o.connections_per_minute = 1;
                o.new_chunks_per_minute = 1000000000;
                o.limits.idle_seconds = 1;
            }),
        run({"--world", "redis://cache.local:6380/second"}, [](ServerOptions& o) { o.world = "redis://cache.local:6380/second"; }),
        run({"--log-level", "trace"}, [](ServerOptions& o) { o.log_level = "trace"; }),
        run({"--metrics", "0.0.0.0:9750"}, [](ServerOptions& o) { o.metrics = "0.0.0.0:9750"; }),
        run({"--log-level", "warning"}, [](ServerOptions& o) { o.log_level = "warning"; }),
        run({"--port", "1", "--port", "2"}, [](ServerOptions& o) { o.port = 2; }),
        // Maintenance runs.
        run({"--world", "w.db", "--import", "save.json"}, [](ServerOptions& o) { o.world = "w.db"; o.import_file = "save.json"; }),
        run({"--import=save.json", "--replace", "--world=w.db"},
            [](ServerOptions& o) { o.world = "w.db"; o.import_file = "save.json"; o.replace = true; }),
        run({"--world", "w.db", "--import-lenient", "--import", "save.json"},
            [](ServerOptions& o) { o.world = "w.db"; o.import_file = "save.json"; o.import_lenient = true; }),
        run({"--export", "out.json", "--world", "w.db"}, [](ServerOptions& o) { o.world = "w.db"; o.export_file = "out.json"; }),

        // Help wins wherever it is, even next to mistakes.
        help({"--help"}),
        help({"-h"}),
        help({"--port", "1", "--help"}),
        help({"--bogus", "--help"}),
        help({"--import", "x", "-h"}),

        // Unknown options and stray words.
        error({"--bogus"}, "unknown option --bogus"),
        error({"--bogus", "1"}, "unknown option --bogus"),
        error({"--port=0", "--bogus=3"}, "unknown option --bogus"),
        error({"--save-interval", "5"}, "unknown option --save-interval"),
        error({"--hos", "h"}, "unknown option --hos"),
        error({"-p", "1"}, "unknown option -p"),
        error({"foo"}, "unexpected argument 'foo'"),
        error({"--port", "1", "2"}, "unexpected argument '2'"),
        // Missing values.
        error({"--port"}, "--port needs a value"),
        error({"--port="}, "--port needs a value"),
        error({"--port", ""}, "--port needs a value"),
        error({"--host", ""}, "--host needs a value"),
        error({"--host", "--port", "1"}, "--host needs a value"),
        error({"--world"}, "--world needs a value"),
        error({"--world", ""}, "--world needs a value"),
        error({"--log", ""}, "--log needs a value"),
        error({"--import"}, "--import needs a value"),
        error({"--export", "--world", "w"}, "--export needs a value"),
        error({"--cache-chunks"}, "--cache-chunks needs a value"),
        error({"--replace=yes"}, "--replace takes no value"),
        // Bad values and values out of range.
        error({"--port", "x"}, "--port must be 0 to 65535, not 'x'"),
        error({"--port", "65536"}, "--port must be 0 to 65535, not '65536'"),
        error({"--port=-1"}, "--port must be 0 to 65535, not '-1'"),
        error({"--port", "80x"}, "--port must be 0 to 65535, not '80x'"),
        error({"--density", "1.5"}, "--density must be a number from 0 to 1, not '1.5'"),
        error({"--density", "-0.1"}, "--density must be a number from 0 to 1, not '-0.1'"),
        error({"--density", "nan"}, "--density must be a number from 0 to 1, not 'nan'"),
        error({"--density", "abc"}, "--density must be a number from 0 to 1, not 'abc'"),
        error({"--variation", "2"}, "--variation must be a number from 0 to 1, not '2'"),
        error({"--cache-chunks", "1023"}, "--cache-chunks must be a whole number of at least 1024, not '1023'"),
        error({"--cache-chunks", "99999999999999999999"},
              "--cache-chunks must be a whole number of at least 1024, not '99999999999999999999'"),
        error({"--cache-chunks", "4k"}, "--cache-chunks must be a whole number of at least 1024, not '4k'"),
        error({"--max-chunks", "0"}, "--max-chunks must be a whole number of at least 1, not '0'"),
        error({"--max-players", "0"}, "--max-players must be a whole number from 1 to 2147483647, not '0'"),
        error({"--max-players", "2147483648"},
              "--max-players must be a whole number from 1 to 2147483647, not '2147483648'"),
        error({"--max-per-address", "-3"}, "--max-per-address must be a whole number from 1 to 2147483647, not '-3'"),
        error({"--connections-per-minute", "0"},
              "--connections-per-minute must be a whole number from 1 to 1000000000, not '0'"),
        error({"--new-chunks-per-minute", "1.5"},
              "--new-chunks-per-minute must be a whole number from 1 to 1000000000, not '1.5'"),
        error({"--idle-timeout", "0"}, "--idle-timeout must be a whole number from 1 to 2147483647, not '0'"),
        error({"--idle-timeout"}, "--idle-timeout needs a value"),
        error({"--metrics", "9750"}, "--metrics must be ADDRESS:PORT, such as 127.0.0.1:9750, not '9750'"),
        run({"--threads", "1"}, [](ServerOptions& o) { o.threads = 1; }),
        run({"--threads=16"}, [](ServerOptions& o) { o.threads = 16; }),
        error({"--threads", "0"}, "--threads must be a whole number from 1 to 1024, not '0'"),
        error({"--threads", "1025"}, "--threads must be a whole number from 1 to 1024, not '1025'"),
        error({"--log-level", "loud"}, "--log-level must be trace, debug, info, warning or error, not 'loud'"),
        error({"--log-level", "INFO"}, "--log-level must be trace, debug, info, warning or error, not 'INFO'"),
        run({"--world", "redis://h"}, [](ServerOptions& o) { o.world = "redis://h"; }),
        error({"--world", "redis://:6379"},
              "--world 'redis://:6379' is not a valid world address: no host (expected redis://[USER[:PASSWORD]@]HOST:PORT/NAME)"),
        error({"--world", "redis://h:0"}, "--world 'redis://h:0' is not a valid world address: the port must be 1 to "
                                          "65535 (expected redis://[USER[:PASSWORD]@]HOST:PORT/NAME)"),
        error({"--world", "redis://h:6379/"}, "--world 'redis://h:6379/' is not a valid world address: the world name "
                                              "after '/' is empty (expected redis://[USER[:PASSWORD]@]HOST:PORT/NAME)"),
        error({"--world", "redis://h:6379/a:b"},
              "--world 'redis://h:6379/a:b' is not a valid world address: a world name holds only letters, digits "
              "and ._- (expected redis://[USER[:PASSWORD]@]HOST:PORT/NAME)"),
        // Credentials: in the address, or the password from a file; a
        // malformed address never shows its password.
        run({"--world", "redis://gridlark:s3cret@h:1/w"}, [](ServerOptions& o) { o.world = "redis://gridlark:s3cret@h:1/w"; }),
        run({"--world", "redis://gridlark@h/w", "--redis-password-file", "/etc/pw"},
            [](ServerOptions& o) { o.world = "redis://gridlark@h/w"; o.redis_password_file = "/etc/pw"; }),
        run({"--redis-password-file=pw", "--world=redis://h"},
            [](ServerOptions& o) { o.world = "redis://h"; o.redis_password_file = "pw"; }),
        error({"--world", "redis://u:s3cret@h:0/w"},
              "--world 'redis://u:***@h:0/w' is not a valid world address: the port must be 1 to 65535 (expected "
              "redis://[USER[:PASSWORD]@]HOST:PORT/NAME)"),
        error({"--redis-password-file", ""}, "--redis-password-file needs a value"),
        error({"--redis-password-file", "pw"}, "--redis-password-file goes only with a redis:// --world"),
        error({"--world", "w.db", "--redis-password-file", "pw"},
              "--redis-password-file goes only with a redis:// --world"),
        error({"--world", "redis://:s3cret@h/w", "--redis-password-file", "pw"},
              "--world holds a password already; give it either there or in --redis-password-file"),
        // Options that go only together, or not at all.
        error({"--import", "save.json"}, "--import needs --world (the world to load into)"),
        error({"--export", "out.json"}, "--export needs --world (the world to write out)"),
        error({"--world", "w", "--import", "a.json", "--export", "b.json"},
              "--import, --export, --check and --backup cannot be used together"),
        error({"--world", "w", "--check", "--backup", "b.db"},
              "--import, --export, --check and --backup cannot be used together"),
        error({"--check"}, "--check needs --world (the world to check)"),
        error({"--backup", "b.db"}, "--backup needs --world (the world to copy)"),
        error({"--world", "w", "--into-other-world"}, "--into-other-world goes only with --import"),
        error({"--world", "w", "--replace"}, "--replace goes only with --import"),
        error({"--world", "w", "--import-lenient"}, "--import-lenient goes only with --import"),
        error({"--world", "w", "--export", "b.json", "--replace"}, "--replace goes only with --import"),
    };
    return rows;
}

TEST(ServerOptions, Defaults) {
    const ServerOptions d;
    EXPECT_EQ(fields(d),
              "host=127.0.0.1 port=7750 density=0.15 variation=0.05 world= password_file= import= replace=0 lenient=0 export= "
              "cache=65536 "
              "max_chunks=50000000 max_players=10000 per_address=16 connections_per_minute=120 "
              "new_chunks_per_minute=600 idle=1800 log= level=info metrics= threads=0");
}

TEST(ServerOptions, CommandLineTable) {
    for (const Row& row : table()) {
        SCOPED_TRACE(describe(row.args));
        const ParsedOptions p = parse(row.args);
        ASSERT_EQ(p.action, row.action) << p.error;
        EXPECT_EQ(p.error, row.error);
        if (row.action != Action::run) continue;
        ServerOptions want;
        row.expected(want);
        EXPECT_EQ(fields(p.options), fields(want));
    }
}

// ------------------------------------------------------ configuration files

// A scratch directory of the test's own, removed after it.
class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "gridlark_server_options_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

// A configuration file of its own for each row, named by the row, so that
// the messages can be given whole.
class ConfigFile : public ScratchDirTest {
protected:
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(ConfigFile, Table) {
    struct FileRow {
        const char* name;
        std::string text;
        std::vector<std::string> args;  // "--config FILE" is put first
        std::function<void(ServerOptions&)> expected;
        std::string error;  // after "FILE:"; empty: runs
    };
    const FileRow rows[] = {
        {"values", "host = 0.0.0.0\nport=7751\n# a comment\n\n  density = 0.3   # after a value\n"
                   "world = w.db\nmax-players = 20\nlog-level = debug\n",
         {}, [](ServerOptions& o) {
             o.host = "0.0.0.0";
             o.port = 7751;
             o.density = 0.3;
             o.world = "w.db";
             o.max_players = 20;
             o.log_level = "debug";
         }, ""},
        {"the-command-line-wins", "port = 7751\nlog-level = debug\n", {"--port", "7752"},
         [](ServerOptions& o) { o.port = 7752; o.log_level = "debug"; }, ""},
        {"the-later-line-wins", "port = 1\nport = 2\n", {}, [](ServerOptions& o) { o.port = 2; }, ""},
        {"switches", "world = w.db\nimport = s.json\nreplace = yes\n", {},
         [](ServerOptions& o) { o.world = "w.db"; o.import_file = "s.json"; o.replace = true; }, ""},
        {"a-switch-off", "world = w.db\nimport = s.json\nreplace = false\n", {},
         [](ServerOptions& o) { o.world = "w.db"; o.import_file = "s.json"; }, ""},
        {"an-empty-file", "", {}, [](ServerOptions&) {}, ""},
        {"unknown", "host = h\n\nbogus = 1\n", {}, nullptr, ":3: unknown option 'bogus'"},
        {"a-dashed-name", "--port = 1\n", {}, nullptr, ":1: unknown option '--port'"},
        {"a-section", "[server]\nport = 1\n", {}, nullptr, ":2: unknown option 'server.port'"},
        {"a-bad-value", "host = h\n# two\n\nport = 99999\n", {}, nullptr,
         ":4: --port must be 0 to 65535, not '99999'"},
        {"a-bad-fraction", "density = 0.5\nvariation = lots\n", {}, nullptr,
         ":2: --variation must be a number from 0 to 1, not 'lots'"},
        {"no-value", "port =\n", {}, nullptr, ":1: --port needs a value"},
        {"no-equals", "port 7750\n", {}, nullptr, ":1: expected NAME = VALUE, not 'port 7750'"},
        {"no-name", "= 7750\n", {}, nullptr, ":1: expected NAME = VALUE, not '= 7750'"},
        {"a-bad-switch", "replace = maybe\n", {}, nullptr, ":1: replace takes true or false, not 'maybe'"},
        {"config-in-config", "config = other.conf\n", {}, nullptr,
         ":1: --config has no place in a configuration file"},
        {"help-in-config", "help = true\n", {}, nullptr, ":1: --help has no place in a configuration file"},
        // A bad value on the command line is still the command line's.
        {"good-file-bad-argument", "port = 1\n", {"--port", "x"}, nullptr, "--port must be 0 to 65535, not 'x'"},
        {"a-bad-redis-address", "world = redis://u:s3cret@h:0/w\n", {}, nullptr,
         ":1: --world 'redis://u:***@h:0/w' is not a valid world address: the port must be 1 to 65535 (expected "
         "redis://[USER[:PASSWORD]@]HOST:PORT/NAME)"},
    };
    for (const FileRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = write(row.name, row.text);
        std::vector<std::string> args{"--config", path};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ParsedOptions p = parse(args);
        if (!row.expected) {
            ASSERT_EQ(p.action, Action::error);
            const std::string want = row.error.rfind("--", 0) == 0 ? row.error : path + row.error;
            EXPECT_EQ(p.error, want);
            continue;
        }
        ASSERT_EQ(p.action, Action::run) << p.error;
        ServerOptions want;
        row.expected(want);
        EXPECT_EQ(fields(p.options), fields(want));
    }

    // The file's place on the command line does not matter; a missing file
    // is named.
    const std::string file = write("port", "port = 7751\n");
    EXPECT_EQ(parse({"--port", "7752", "--config", file}).options.port, 7752);
    EXPECT_EQ(parse({"--config", dir_ + "/missing.conf"}).error,
              "cannot read the configuration file " + dir_ + "/missing.conf: No such file or directory");
}

// The example configuration that the package installs: it names every
// option, runs as it is, and the defaults it shows are the defaults.
TEST_F(ConfigFile, TheExampleNamesEveryOptionWithItsDefault) {
    std::ifstream in(GRIDLARK_EXAMPLE_CONFIG);
    ASSERT_TRUE(in) << GRIDLARK_EXAMPLE_CONFIG;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    // "NAME = VALUE" or "# NAME = VALUE": the option the line sets or shows.
    auto option_of = [](const std::string& line) {
        const std::string text = line.rfind("# ", 0) == 0 ? line.substr(2) : line;
        const std::size_t equals = text.find(" = ");
        if (equals == std::string::npos || text.find(' ') < equals) return std::string();
        return text.substr(0, equals);
    };
    std::set<std::string> named;
    for (const std::string& line : lines) named.insert(option_of(line));
    for (const std::string& name : server_option_names()) {
        if (name == "help" || name == "config") continue;
        EXPECT_TRUE(named.count(name)) << "the example configuration does not name --" << name;
    }

    const ParsedOptions as_it_is = parse({"--config", GRIDLARK_EXAMPLE_CONFIG});
    ASSERT_EQ(as_it_is.action, Action::run) << as_it_is.error;
    ServerOptions packaged;
    packaged.world = "/var/lib/gridlark/world.db";
    EXPECT_EQ(fields(as_it_is.options), fields(packaged));

    // With every default shown set, nothing changes. Lines of options with
    // no default (the one-off runs, files, threads per machine) show examples
    // instead.
    const std::set<std::string> examples{"import", "replace", "export", "log", "redis-password-file",
                                          "metrics", "threads"};
    std::string uncommented;
    for (const std::string& line : lines) {
        const std::string name = option_of(line);
        const bool shows_default = line.rfind("# ", 0) == 0 && !name.empty() && !examples.count(name);
        uncommented += (shows_default ? line.substr(2) : line) + "\n";
    }
    const ParsedOptions all_set = parse({"--config", write("all-set.conf", uncommented)});
    ASSERT_EQ(all_set.action, Action::run) << all_set.error;
    EXPECT_EQ(fields(all_set.options), fields(packaged));
}

// ------------------------------------------------------------ the program

using test::ChildServer;
using test::read_text;

class ServerProgram : public ScratchDirTest {};

// The program prints what the parser decided: usage on stdout with status
// 0, or the message and a pointer to --help on stderr with status 2.
TEST_F(ServerProgram, ReportsTheTableRows) {
    for (const Row& row : table()) {
        if (row.action == Action::run) continue;  // would start serving
        SCOPED_TRACE(describe(row.args));
        ChildServer program(row.args);
        const int status = program.wait_exit();
        if (row.action == Action::help) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(program.output(), server_usage());
            EXPECT_EQ(program.errors(), "");
        } else {
            EXPECT_EQ(status, 2);
            EXPECT_EQ(program.output(), "");
            EXPECT_EQ(program.errors(), "gridlark-server: " + row.error + "\n(--help lists the options)\n");
        }
    }
}

// Which lines reach the log at each level, and where they go without a log
// file. A player plays a little, and SIGINT stops the server.
TEST_F(ServerProgram, LogLevels) {
    struct Case {
        std::vector<std::string> args;
        bool with_world;
        bool to_file;  // else: stderr
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::string accepted = "] [info] Connection 1 accepted";
    const std::string new_world = "] [info] New world '";
    const Case cases[] = {
        {{}, true, true, {accepted, "] [info] Signal 2: saving and stopping", new_world}, {}},
        {{"--log-level", "info"}, false, true, {accepted, "] [info] Signal 2: stopping"}, {"saving", new_world}},
        {{"--log-level", "debug"}, true, true, {accepted, new_world}, {}},
        {{"--log-level=trace"}, false, true, {accepted}, {}},
        {{"--log-level", "warning"}, true, true, {}, {accepted, new_world, "Signal"}},
        // Without a file: warnings and errors to stderr, or fewer.
        {{}, true, false, {}, {accepted, new_world, "Signal"}},
        {{"--log-level", "debug"}, true, false, {}, {accepted, new_world, "Signal"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args) + (c.with_world ? " world" : "") + (c.to_file ? " file" : " stderr"));
        const std::string log = dir_ + "/server" + std::to_string(n) + ".log";
        const std::string world = dir_ + "/world" + std::to_string(n++) + ".db";
        std::vector<std::string> args{"--port", "0"};
        if (c.to_file) args.insert(args.end(), {"--log", log});
        if (c.with_world) args.insert(args.end(), {"--world", world});
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildServer program(args);
        const std::uint16_t port = program.port();
        ASSERT_NE(port, 0) << program.errors();
        {
            test::TestPlayer player(port);
            player.join();
            ASSERT_TRUE(player.fetch_chunk(0, 0));
            player.send(test::clear_at(4, 4));
            player.send(test::open_at(4, 4));
            ASSERT_TRUE(player.fetch_chunk(0, 1));
        }
        program.signal(SIGINT);
        EXPECT_EQ(program.wait_exit(), 0);
        const std::string text = c.to_file ? read_text(log) : program.errors();
        for (const std::string& line : c.present)
            EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
        for (const std::string& line : c.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << line << " in\n" << text;
        if (c.to_file) {
            EXPECT_EQ(program.errors(), "");
        }
    }
}

// Writing a save file logs a line per chunk at severity info; the server's
// log keeps those only at debug and trace.
TEST_F(ServerProgram, PerChunkLinesOnlyAtDebug) {
    const std::string save = dir_ + "/save.json";
    Board board(FieldSeeder(0.2, 0.0));
    for (int i = 0; i < 5; ++i) board.get(Coordinates(16 * i, 0));
    ASSERT_TRUE(Saver::saveGame(Game(std::move(board)), save));
    const std::string world = dir_ + "/world.db";
    ASSERT_EQ(ChildServer({"--world", world, "--import", save}).wait_exit(), 0);
    const std::string chunk_saved = "] [info] [Saver] Writing chunk ";
    for (const char* level : {"info", "debug", "trace", "warning"}) {
        SCOPED_TRACE(level);
        const std::string log = dir_ + "/export-" + level + ".log";
        ChildServer program({"--world", world, "--export", dir_ + "/out.json", "--log", log, "--log-level", level});
        EXPECT_EQ(program.wait_exit(), 0);
        const std::string text = read_text(log);
        const bool wanted = std::string(level) == "debug" || std::string(level) == "trace";
        std::size_t lines = 0;
        for (std::size_t at = text.find(chunk_saved); at != std::string::npos; at = text.find(chunk_saved, at + 1))
            ++lines;
        EXPECT_EQ(lines, wanted ? 5u : 0u) << text;
    }
}

// --import and --export over a world store: a round trip, and the refusals.
TEST_F(ServerProgram, ImportAndExport) {
    const std::string save = dir_ + "/save.json";
    const std::string world = dir_ + "/world.db";
    const std::string copy = dir_ + "/copy.json";
    Board board(FieldSeeder(0.2, 0.0));
    board.get(Coordinates(5, 5));
    board.get(Coordinates(-20, 40));
    const std::size_t chunks = board.get_chunks().size();
    ASSERT_GE(chunks, 2u);
    ASSERT_TRUE(Saver::saveGame(Game(std::move(board)), save));

    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // the last line of stderr
    };
    const std::string n = std::to_string(chunks);
    const std::string again = dir_ + "/again.db", copy_again = dir_ + "/again.json", other = dir_ + "/other.db";
    ASSERT_EQ(ChildServer({"--world", other, "--import", save}).wait_exit(), 0);
    // A client's save carries no world: its chunks are numbered again on
    // the new world's ground (these are all closed).
    const std::string imported = "imported " + n + " chunks from " + save + " into " + world +
                                 "\nthe file's chunks lie on this world's own ground, which differs from theirs: 0 "
                                 "opened squares on their borders were counted again from the mines beside them";
    const Step steps[] = {
        {{"--export", copy, "--world", world}, 1, "", "gridlark-server: world '" + world + "' does not exist"},
        {{"--import", dir_ + "/none.json", "--world", world}, 1, "",
         "gridlark-server: cannot open save file '" + dir_ + "/none.json': No such file or directory"},
        {{"--import", save, "--world", world}, 0, imported, ""},
        {{"--import", save, "--world", world}, 1, "",
         "gridlark-server: world '" + world + "' already holds " + n + " chunks; add --replace to replace them with those of " + save},
        {{"--import", save, "--world", world, "--replace"}, 0, imported, ""},
        {{"--export", copy, "--world", world}, 0, "exported " + n + " chunks from " + world + " to " + copy, ""},
        // The export carries its world: a new world made from it is the same.
        {{"--import", copy, "--world", again}, 0,
         "imported " + n + " chunks from " + copy + " into " + again +
             "\nthe new world has the mines of the world the file was exported from",
         ""},
        {{"--export", copy_again, "--world", again}, 0, "exported " + n + " chunks from " + again + " to " + copy_again,
         ""},
        {{"--import", copy, "--world", other}, 1, "",
         "gridlark-server: '" + copy + "' is a save file of another world than '" + other +
             "' (other mines beneath its untouched ground); import it into a new world, or add --into-other-world "
             "to lay its chunks on this world's ground"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(describe(step.args));
        ChildServer program(step.args);
        EXPECT_EQ(program.wait_exit(), step.status);
        EXPECT_EQ(program.output(), step.out.empty() ? "" : step.out + "\n");
        std::string err = program.errors();
        while (!err.empty() && err.back() == '\n') err.pop_back();
        err = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
        EXPECT_EQ(err, step.err);
    }
    EXPECT_EQ(read_text(copy_again), read_text(copy)) << "the world did not come back as it was exported";
    // Mines and states are the save's; the client's reader takes the export.
    const auto exported = Loader::loadGame(copy);
    ASSERT_TRUE(exported);
    const auto original = Loader::loadGame(save);
    ASSERT_EQ(exported->board.chunk_count(), original->board.chunk_count());
    original->board.for_each_chunk([&](const Coordinates& c, const Chunk& chunk) {
        const Chunk* back = exported->board.find_chunk(c);
        ASSERT_TRUE(back);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                ASSERT_EQ(back->get(x, y).is_mine, chunk.get(x, y).is_mine);
                ASSERT_EQ(back->get(x, y).state, chunk.get(x, y).state);
            }
    });
    EXPECT_NE(read_text(copy).find(",\"version\":1,\"world\":{\"density\":"), std::string::npos);
}

// --import refuses, before it touches the world, a file whose chunks the
// game's loader would read only in part or not as written; --import-lenient
// imports what the loader reads.
TEST_F(ServerProgram, ImportRefusesWhatItJudgesUnsafe) {
    std::string zeros;
    for (int i = 0; i < 256; ++i) zeros += "\\u0000";
    const auto file_of = [](const std::string& members) { return R"({"chunks":{)" + members + R"(},"version":1})"; };
    const std::string chunk = "\"" + zeros + "\"";
    struct Case {
        const char* name;
        std::string text;
        std::string problem;  // empty: imported either way
        int chunks;           // imported with --import-lenient
    };
    const Case cases[] = {
        {"three numbers in a key", file_of(R"("1:2:3":)" + chunk), "chunk key '1:2:3' is not two integers", 1},
        {"a blank after y", file_of(R"("3:-2 ":)" + chunk), "chunk key '3:-2 ' is not two integers", 1},
        {"a key twice", file_of(R"("1:2":)" + chunk + R"(,"1:2":)" + chunk), "chunk key '1:2' appears twice", 1},
        {"two keys for one chunk", file_of(R"("1:2":)" + chunk + R"(,"01:2":)" + chunk),
         "chunk keys '1:2' and '01:2' name the same chunk", 1},
        {"a chunk string of 257 bytes", file_of(R"("0:0":")" + zeros + R"(\t")"),
         "chunk '0:0' holds 257 bytes, more than the 256 of a chunk", 1},
        {"escapes above U+007F that make the string too long",
         file_of(R"("0:0":"\u00e9)" + zeros.substr(6) + "\""), "chunk '0:0' holds 257 bytes", 1},
        {"blanks, signs and escapes that fit", file_of(R"(" -1:+2":"\u00e9)" + zeros.substr(12) + "\""), "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string save = dir_ + "/case.json";
        std::ofstream(save, std::ios::binary) << c.text;
        const std::string world = dir_ + "/strict.db";
        std::filesystem::remove(world);
        ChildServer strict({"--import", save, "--world", world});
        if (c.problem.empty()) {
            EXPECT_EQ(strict.wait_exit(), 0) << strict.errors();
        } else {
            EXPECT_EQ(strict.wait_exit(), 1);
            const std::string expected = "gridlark-server: '" + save + "' is refused for import: " + c.problem;
            EXPECT_EQ(strict.errors().rfind(expected, 0), 0u) << strict.errors();
            EXPECT_NE(strict.errors().find("(--import-lenient imports it as the game would load it)"),
                      std::string::npos)
                << strict.errors();
            EXPECT_FALSE(std::filesystem::exists(world)) << "the world was touched";
        }
        const std::string lenient_world = dir_ + "/lenient.db";
        std::filesystem::remove(lenient_world);
        ChildServer lenient({"--import", save, "--world", lenient_world, "--import-lenient"});
        EXPECT_EQ(lenient.wait_exit(), 0) << lenient.errors();
        // A client's save carries no world, so its chunks are numbered on this
        // world's ground, and import says how many opened squares changed.
        const std::string imported =
            "imported " + std::to_string(c.chunks) + " chunks from " + save + " into " + lenient_world + "\n";
        EXPECT_EQ(lenient.output().rfind(imported, 0), 0u) << lenient.output();
    }
}

// A save that can be read only once (standard input here, as for a process
// substitution) is checked and then imported whole.
TEST_F(ServerProgram, ImportsAndChecksWhatCanBeReadOnlyOnce) {
    std::string zeros;
    for (int i = 0; i < 256; ++i) zeros += "\\u0000";
    const std::string good = R"({"chunks":{"4:5":")" + zeros + R"(","6:7":")" + zeros + R"("},"version":1})";
    const std::string bad = R"({"chunks":{"4:5:6":")" + zeros + R"("},"version":1})";
    for (const auto& [text, status] : {std::pair{good, 0}, std::pair{bad, 1}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        const std::string world = dir_ + "/piped" + std::to_string(status) + ".db";
        ChildServer program({"--import", "/dev/stdin", "--world", world}, [&] { ::dup2(fds[0], STDIN_FILENO); });
        ::close(fds[0]);
        EXPECT_EQ(program.wait_exit(), status) << program.errors();
        if (status == 0) {
            EXPECT_EQ(program.output(), "imported 2 chunks from /dev/stdin into " + world + "\n" +
                                            "the file's chunks lie on this world's own ground, which differs from theirs: 0 opened squares on "
                                        "their borders were counted again from the mines beside them\n");
        } else {
            EXPECT_NE(program.errors().find("chunk key '4:5:6' is not two integers"), std::string::npos)
                << program.errors();
        }
    }
}

// ---------------------------------------------------------------- --help

TEST(ServerOptions, UsageNamesEveryOptionAndFollowsTheLimits) {
    const std::string usage = server_usage();
    const std::string words = flowing(usage);
    EXPECT_EQ(usage.rfind("Usage: gridlark-server [options]\n", 0), 0u) << usage;
    for (const char* text :
         {"--host ADDRESS", "--port PORT", "--density D", "--variation V", "--world PATH", "redis://[USER[:PASSWORD]@]HOST:PORT[/NAME]",
          "--redis-password-file FILE", "GRIDLARK_REDIS_PASSWORD", "--config FILE",
          "--import FILE.json", "--replace", "--import-lenient", "--export FILE.json", "--cache-chunks N", "--max-chunks N",
          "--import FILE.json", "--replace", "--into-other-world", "--export FILE.json", "--check", "--backup PATH",
          "--accept-lost-log", "--cache-chunks N", "--max-chunks N",
          "--max-players N", "--max-per-address N", "--log FILE", "--log-level LEVEL", "--help", "(default 7750)",
          "(default 0.15)", "(default 0.05)", "(default 65536", "(default 50000000)", "(default 10000)",
          "(default 16)", "(default info)", "within 32 chunks", "at most 512 per second",
          "within 32 squares of their", "at most 50 per second", "once every 50 ms,",
          "(1 MiB of answers waiting)", "at most 48000 bytes per second after a burst of 9600", "256 times", "every 50 ms", "joined the game 10 s after",
          "--connections-per-minute N", "--new-chunks-per-minute N", "--idle-timeout S", "(default 120)",
          "(default 600)", "(default 1800)", "counts with its /64", "cannot fill the world",
          "sends nothing for 1800 s is closed"})
        EXPECT_NE(words.find(text), std::string::npos) << text << " in\n" << usage;
    // Players' words: no message names or framing.
    for (const char* word : {"CHUNK_REQUEST", "CLEAR_AT", "SQUARE_OPEN", "CURSOR_MOVE", "PLAYER_JOIN", "frame",
                             "--save-interval"})
        EXPECT_EQ(usage.find(word), std::string::npos) << word;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: [" << line << "]";
    }

    // The limits' text comes from the limits themselves.
    ServerLimits other;
    other.chunk_request_radius = 7;
    other.chunk_request_rate = 11;
    other.action_radius = 13;
    other.action_rate = 17;
    other.join_timeout_seconds = 19;
    other.max_outgoing_bytes = 3 * 1024 * 1024;
    other.max_inbound_body = 1000;
    other.max_dropped_requests = 23;
    other.relay_tick_ms = 29;
    other.chunk_news_rate = 1000;
    other.player_news_rate = 300;
    other.chunk_news_burst = 200;
    other.player_news_burst = 31;
    const std::string changed = flowing(server_usage(other));
    for (const char* text : {"within 7 chunks", "at most 11 per second", "within 13 squares", "at most 17 per second",
                             "joined the game 19 s after", "(3 MiB of answers waiting)", "larger than 1000 bytes",
                             "23 times", "every 29 ms", "at most 1300 bytes per second after a burst of 231"})
        EXPECT_NE(changed.find(text), std::string::npos) << text << " in\n" << changed;
}

}  // namespace
}  // namespace gk::server

// The gridlark-server program as a child process: start-up, signals and
// the world file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <sqlite3.h>

#include <gk/local_world/SqliteStore.h>
#include <gk/world/Visibility.h>

#include <gk/testing/ChildServer.h>
#include <gk/testing/ServerTestSupport.h>

namespace gk::server::test {
namespace {

// The visible bytes of chunk c as stored in the world at `path`, or ""
// when it is not stored.
std::string stored_chunk(const std::string& path, const Coordinates& c = Coordinates(0, 0)) {
    auto store = SqliteStore::open(path, WorldSettings(), SqliteStore::Mode::read);
    Chunk chunk;
    return store->read(c, chunk) ? visible_chunk_bytes(chunk) : "";
}

// Opens square (4, 4) as a client's first open and returns chunk (0, 0)
// as the player then sees it.
std::string open_first_square(std::uint16_t port) {
    TestPlayer player(port);
    player.join();
    if (!player.fetch_chunk(0, 0)) return "";
    player.send(clear_at(4, 4));
    player.send(open_at(4, 4));
    if (!player.fetch_chunk(0, 1)) return "";
    return player.chunks.at({0, 0});
}

// Unique per process: several runs of these tests may share one machine.
// The world's side files go with it.
class TempWorld {
public:
    explicit TempWorld(const char* name) : path(::testing::TempDir() + std::to_string(::getpid()) + "_" + name) {
        remove();
    }
    ~TempWorld() { remove(); }
    void remove() const {
        for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) std::remove((path + suffix).c_str());
    }
    const std::string path;
};

// Runs fn as the unprivileged user when the tests run as root, so that file
// permissions hold.
void drop_root() {
    if (::geteuid() != 0) return;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
}

TEST(ServerProcess, SigtermWritesEveryChange) {
    TempWorld world("gridlark_server_sigterm.db");
    ChildServer child({"--port", "0", "--world", world.path, "--density", "0.2"});
    const std::uint16_t port = child.port();
    const std::string seen = open_first_square(port);
    ASSERT_EQ(seen.size(), 256u);
    ASSERT_EQ(seen[16 * 4 + 4] & 0x07, 1);
    TestPlayer player(port);
    player.join();
    ASSERT_TRUE(player.fetch_chunk(-1, -1));
    // A square the first open's flood left closed.
    const std::string before = player.chunks.at({-1, -1});
    int square = 255;
    while (square > 0 && before[std::size_t(square)] != 0) --square;
    ASSERT_EQ(before[std::size_t(square)], 0);
    player.send(flag_at(-16 + square % 16, -16 + square / 16));
    // The update may wait for the server's tick.
    ASSERT_TRUE(player.receive_until([square](const MessageWrapper& m) {
        return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().x() == -1 && m.chunkbytes().y() == -1 &&
               m.chunkbytes().data()[std::size_t(square)] == 0x02;
    }));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(stored_chunk(world.path), seen);
    EXPECT_EQ(stored_chunk(world.path, {-1, -1}), player.chunks.at({-1, -1}));
}

// Changes reach the store within a fraction of a second, so a killed server
// loses at most what it was told in its last second.
TEST(ServerProcess, KillLosesAtMostTheLastSecond) {
    TempWorld world("gridlark_server_kill.db");
    ChildServer child({"--port", "0", "--world", world.path});
    const std::string seen = open_first_square(child.port());
    ASSERT_EQ(seen.size(), 256u);
    std::this_thread::sleep_for(1s);
    child.signal(SIGKILL);
    child.wait_exit();
    EXPECT_EQ(stored_chunk(world.path), seen);
    // A restart serves what was stored.
    ChildServer again({"--port", "0", "--world", world.path});
    TestPlayer player(again.port());
    player.join();
    ASSERT_TRUE(player.fetch_chunk(0, 0));
    EXPECT_EQ(player.chunks.at({0, 0}), seen);
}

void sqlite_exec(const std::string& path, const std::string& sql) {
    SqliteDatabase db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec(sql);
}

TEST(ServerProcess, StoresThatCannotBeUsedStopTheStart) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        const char* message;
        std::function<void()> in_child;
    };
    const Case cases[] = {
        {"text file", [](const std::string& p) { std::ofstream(p) << "just some text, not a world\n"; },
         "is not a world database", {}},
        {"JSON save file", [](const std::string& p) { std::ofstream(p) << "  {\"version\":1}"; }, "--import", {}},
        {"another program's database",
         [](const std::string& p) { sqlite_exec(p, "CREATE TABLE notes(text)"); }, "but not a gridlark world", {}},
        {"unknown table format",
         [](const std::string& p) {
             SqliteStore::open(p, WorldSettings(), SqliteStore::Mode::play).reset();
             sqlite_exec(p, "PRAGMA user_version=99");
         },
         "has table format 99", {}},
        {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "is not a regular file", {}},
        {"empty file", [](const std::string& p) { std::ofstream{p}; }, "is an empty file, not a world database", {}},
        {"file cut short",
         [](const std::string& p) {
             {
                 auto store = SqliteStore::open(p, WorldSettings(), SqliteStore::Mode::play);
                 std::vector<ChunkRecord> records(40);
                 for (std::size_t i = 0; i < records.size(); ++i) records[i].chunk = Coordinates(int(i), 0);
                 store->open_writer().write(records);
             }
             std::filesystem::resize_file(p, std::filesystem::file_size(p) * 9 / 10);
         },
         "is damaged: the file is cut short", {}},
        {"read-only file",
         [](const std::string& p) {
             SqliteStore::open(p, WorldSettings(), SqliteStore::Mode::play).reset();
             ::chmod(p.c_str(), 0444);
         },
         "is read-only", drop_root},
        {"disk full", [](const std::string&) {}, "the disk is full",
         [] {
             const rlimit small{4096, 4096};
             ::setrlimit(RLIMIT_FSIZE, &small);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempWorld world("gridlark_server_bad.db");
        c.make(world.path);
        const std::string before = read_text(world.path);
        ChildServer child({"--port", "0", "--world", world.path}, c.in_child);
        EXPECT_EQ(child.wait_exit(), 1);
        EXPECT_NE(child.errors().find(c.message), std::string::npos) << child.errors();
        EXPECT_EQ(read_text(world.path), before) << "the file is left as it was";
        ::rmdir(world.path.c_str());
    }
    TempWorld missing_dir("no/such/dir/world.db");
    ChildServer child({"--port", "0", "--world", missing_dir.path});
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_NE(child.errors().find("cannot open world"), std::string::npos) << child.errors();
}

// A server killed, whose write-ahead log is then lost, lost changes: the
// next start says so and names the option that plays on regardless.
TEST(ServerProcess, ALostLogAfterAKillIsRefusedUntilAccepted) {
    TempWorld world("gridlark_server_lost_log.db");
    {
        ChildServer child({"--port", "0", "--world", world.path});
        ASSERT_EQ(open_first_square(child.port()).size(), 256u);
        std::this_thread::sleep_for(1s);
        child.signal(SIGKILL);
        child.wait_exit();
    }
    for (const char* suffix : {"-wal", "-shm"}) std::remove((world.path + suffix).c_str());
    ChildServer refused({"--port", "0", "--world", world.path});
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_NE(refused.errors().find("did not stop cleanly and its write-ahead log"), std::string::npos)
        << refused.errors();
    EXPECT_NE(refused.errors().find("start with --accept-lost-log"), std::string::npos) << refused.errors();
    ChildServer accepted({"--port", "0", "--world", world.path, "--accept-lost-log"});
    EXPECT_NE(accepted.port(), 0);
    EXPECT_TRUE(accepted.wait_for_error("playing on as the file has it"));
}

// --backup copies a world a server is playing on; --check reads every
// chunk and names the damaged ones; a server on a damaged world starts,
// says so within seconds, and serves the sound chunks.
TEST(ServerProcess, BackupAndCheckOfALiveWorld) {
    TempWorld world("gridlark_server_live.db"), copy("gridlark_server_live_copy.db");
    ChildServer server({"--port", "0", "--world", world.path});
    const std::string seen = open_first_square(server.port());
    ASSERT_EQ(seen.size(), 256u);
    std::this_thread::sleep_for(1s);

    ChildServer backup({"--world", world.path, "--backup", copy.path});
    EXPECT_EQ(backup.wait_exit(), 0);
    EXPECT_EQ(backup.output(), "copied " + world.path + " to " + copy.path + "\n");
    ChildServer again({"--world", world.path, "--backup", copy.path});
    EXPECT_EQ(again.wait_exit(), 1);
    EXPECT_NE(again.errors().find("exists already"), std::string::npos) << again.errors();
    EXPECT_EQ(stored_chunk(copy.path), seen);

    ChildServer check({"--world", world.path, "--check"});
    EXPECT_EQ(check.wait_exit(), 0);
    EXPECT_NE(check.output().find(" chunks of " + world.path + ": all sound\n"), std::string::npos) << check.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);

    // Damage chunk (0, 0) of the copy.
    sqlite_exec(copy.path, "UPDATE chunks SET squares = zeroblob(256) WHERE key = 0");
    ChildServer damaged({"--world", copy.path, "--check"});
    EXPECT_EQ(damaged.wait_exit(), 1);
    EXPECT_NE(damaged.output().find("damaged: chunk 0:0 is damaged: its checksum does not match its squares\n"),
              std::string::npos)
        << damaged.output();
    EXPECT_NE(damaged.output().find(": 1 damaged, 0 problems in the file\n"), std::string::npos) << damaged.output();

    ChildServer on_damage({"--port", "0", "--world", copy.path});
    ASSERT_NE(on_damage.port(), 0);
    EXPECT_TRUE(on_damage.wait_for_error("World check of '" + copy.path + "': chunk 0:0 is damaged"));
    TestPlayer player(on_damage.port());
    player.join();
    EXPECT_TRUE(player.fetch_chunk(5, 5)) << "sound ground is served";
}

TEST(ServerProcess, AWorldInUseIsRefused) {
    TempWorld world("gridlark_server_in_use.db");
    {
        ChildServer first({"--port", "0", "--world", world.path});
        ASSERT_NE(first.port(), 0);
        ChildServer second({"--port", "0", "--world", world.path});
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_NE(second.errors().find("is in use by another server"), std::string::npos) << second.errors();
    }
    // Another program holding a write transaction.
    SqliteDatabase holder(world.path, SQLITE_OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    ChildServer blocked({"--port", "0", "--world", world.path});
    EXPECT_EQ(blocked.wait_exit(), 1);
    EXPECT_NE(blocked.errors().find("is locked by another program"), std::string::npos) << blocked.errors();
    holder.exec("ROLLBACK");
}

// A store that stops taking writes while the server runs (here: a file size
// limit lowered under the server) costs nothing the players did: the server
// says so, keeps serving, keeps the changes in memory and writes them once
// it can again.
TEST(ServerProcess, AStoreThatStopsTakingWritesLosesNothing) {
    TempWorld world("gridlark_server_full.db");
    ChildServer child({"--port", "0", "--world", world.path});
    const std::uint16_t port = child.port();
    TestPlayer player(port);
    player.join();
    for (int cx = -2; cx <= 1; ++cx) ASSERT_TRUE(player.fetch_chunk(cx, 0));

    // The log cannot grow beyond what it holds now.
    rlimit full{};
    struct stat log {};
    ASSERT_EQ(::stat((world.path + "-wal").c_str(), &log), 0);
    full.rlim_cur = rlim_t(log.st_size);
    full.rlim_max = RLIM_INFINITY;
    ASSERT_EQ(::prlimit(child.pid(), RLIMIT_FSIZE, &full, nullptr), 0) << std::strerror(errno);
    for (int cx = -2; cx <= 1; ++cx) player.send(flag_at(16 * cx + 3, 3));
    ASSERT_TRUE(child.wait_for_error("Cannot write world"));
    for (int cx = -2; cx <= 1; ++cx) player.send(flag_at(16 * cx + 5, 5));
    ASSERT_TRUE(player.fetch_chunk(0, 1));
    EXPECT_EQ(stored_chunk(world.path, {0, 0}), "") << "nothing written while the limit holds";

    const rlimit open_again{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(child.pid(), RLIMIT_FSIZE, &open_again, nullptr), 0);
    ASSERT_TRUE(child.wait_for_error("is written again"));
    child.signal(SIGTERM);
    // Nothing was lost, and the exit status says the store failed a while.
    EXPECT_EQ(child.wait_exit(), 3);
    // Every flag was within reach of the cursor at (0, 0), and arrived.
    for (int cx = -2; cx <= 1; ++cx) {
        EXPECT_EQ(stored_chunk(world.path, {cx, 0}), player.chunks.at({cx, 0})) << cx;
        EXPECT_EQ(player.chunks.at({cx, 0})[16 * 5 + 5], 0x02) << cx;
    }
}

// Out of descriptors, the server refuses newcomers at once (rather than
// leaving them without a WELCOME), says why, and its world store, which
// needs none, goes on writing.
TEST(ServerProcess, OutOfDescriptorsNewcomersAreRefusedAndTheWorldIsKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    // The sanitizers' runtime needs descriptors of its own for its checks
    // (it probes memory through a pipe), so with none left it reports
    // errors that are not there.
    GTEST_SKIP() << "not under the sanitizers: their runtime needs descriptors";
#endif
    TempWorld world("gridlark_server_descriptors.db");
    ChildServer child({"--port", "0", "--world", world.path, "--max-per-address", "1000"});
    const std::uint16_t port = child.port();
    TestPlayer player(port);
    player.join();
    ASSERT_TRUE(player.fetch_chunk(0, 0));

    int open = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd"))
        ++open;
    rlimit before{};
    ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &before), 0) << std::strerror(errno);
    // New descriptors take the lowest free numbers, below the limit.
    const rlimit full{rlim_t(open), before.rlim_max};
    ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, &full, nullptr), 0) << std::strerror(errno);
    // Free numbers below the limit (where higher ones are taken) may still
    // take a few.
    std::vector<std::unique_ptr<TestPlayer>> newcomers;
    bool refused = false;
    for (int i = 0; i < 20 && !refused; ++i) {
        newcomers.push_back(std::make_unique<TestPlayer>(port));
        refused = newcomers.back()->closed_by_server(500ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(child.wait_for_error("too many open files")) << child.errors();

    player.send(flag_at(3, 3));
    ASSERT_TRUE(player.receive_until([](const MessageWrapper& m) {
        return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().data()[16 * 3 + 3] == 0x02;
    }));
    ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    newcomers.clear();
    TestPlayer later(port);
    ASSERT_NO_THROW(later.join()) << child.errors();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(stored_chunk(world.path, {0, 0})[16 * 3 + 3], 0x02);
}

TEST(ServerProcess, CommandLineErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* first_line;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: gridlark-server [options]"},
        {{"--density", "1.5"}, 2, ""},
        {{"--port", "x"}, 2, ""},
        {{"--frobnicate"}, 2, ""},
    };
    for (const auto& c : cases) {
        ChildServer child(c.args);
        EXPECT_EQ(child.first_line(), c.first_line) << c.args[0];
        EXPECT_EQ(child.wait_exit(), c.status) << c.args[0];
    }
}

}  // namespace
}  // namespace gk::server::test

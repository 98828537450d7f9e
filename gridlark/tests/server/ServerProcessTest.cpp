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

#include <gk/SaveLoad.h>
#include <gk/server/Visibility.h>

#include "ServerTestSupport.h"

namespace gk::server::test {
namespace {

// One gridlark-server process; killed and reaped at the latest when this
// goes out of scope.
class ChildServer {
public:
    explicit ChildServer(const std::vector<std::string>& args) {
        int out[2];
        // Both pipe ends close on exec, so no other child inherits them. The copy that dup2 makes
        // lacks that flag, and so the child's standard output stays open.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> all{GRIDLARK_SERVER_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers lead into the strings of all, which must be complete by now because growing
        // it could move them. Building the list before fork leaves the child nothing to allocate.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // If execv returns, it has failed; _exit then ends the child without running the test
        // program's exit handlers, and wait_exit would report 127.
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's write end closed, reading gives end of file once the child is gone,
        // instead of waiting for the time-out.
        out_ = out[0];
    }
    ~ChildServer() {
        // After a successful wait_exit pid_ is -1, and kill with -1 would signal every process
        // this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // A copy would kill the same process and close the same descriptor a second time.
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    // Everything the child printed up to the first line end (or the time-out).
    std::string first_line(std::chrono::milliseconds timeout = 10000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text;
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            // Polling in 50 ms slices lets the loop notice the deadline while the child prints
            // nothing.
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        // Without a line end find returns npos, and substr then gives all the text, which is ""
        // for a silent child. Bytes read past the line end are dropped, so a later call can't
        // return them.
        return text.substr(0, text.find('\n'));
    }

    // The port from "listening on ADDRESS:PORT".
    std::uint16_t port() {
        const std::string line = first_line();
        const std::string prefix = "listening on 127.0.0.1:";
        // rfind with position 0 matches only at the start of the line.
        if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
        return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    }

    // Use this only before wait_exit has reaped the child, as pid_ is -1 afterwards.
    void signal(int number) { ::kill(pid_, number); }

    // The exit status, or -1 when the child does not end in time (it is
    // then killed).
    int wait_exit(std::chrono::milliseconds timeout = 10000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // Death by a signal gives 128 plus its number, so SIGKILL (9) shows as 137 and
                // can't pass for a normal exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        // pid_ is still set, so the destructor does the killing and reaping.
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// A missing file gives "" just like an empty one, which lets a test check that nothing was saved
// yet.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The visible bytes of chunk (0, 0) in the world file, or "" without one.
std::string saved_chunk_00(const std::string& path) {
    auto game = Loader::loadGame(path);
    if (!game) return "";
    const Chunk* chunk = game->board.find_chunk(Coordinates(0, 0));
    return chunk ? visible_chunk_bytes(*chunk) : "";
}

// Opens square (4, 4) as a client's first open and returns chunk (0, 0)
// as the player then sees it.
std::string open_first_square(std::uint16_t port) {
    TestPlayer player(port);
    player.join();
    if (!player.fetch_chunk(0, 0)) return "";
    player.send(clear_at(4, 4));
    player.send(open_at(4, 4));
    // This fetch serves as a barrier: it follows the open on the same connection, so once it is
    // answered the open has been handled and the player's copy of chunk (0, 0) is current.
    if (!player.fetch_chunk(0, 1)) return "";
    return player.chunks.at({0, 0});
}

// Unique per process: several runs of these tests may share one machine.
std::string temp_world(const char* name) {
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_" + name;
    std::remove(path.c_str());
    return path;
}

TEST(ServerProcess, SigtermSavesTheWorld) {
    const std::string world = temp_world("gridlark_server_sigterm.json");
    // Port 0 lets the system pick a free port, which port() then reads from the child's first
    // line.
    ChildServer child({"--port", "0", "--world", world, "--density", "0.2"});
    const std::string seen = open_first_square(child.port());
    ASSERT_EQ(seen.size(), 256u);
    // Square (4, 4) is byte 68, and a 1 in the low three bits marks it as opened. This makes sure
    // there is a change worth saving.
    ASSERT_EQ(seen[16 * 4 + 4] & 0x07, 1);
    EXPECT_EQ(read_file(world), "") << "nothing saved before the signal";
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(saved_chunk_00(world), seen);
    std::remove(world.c_str());
}

TEST(ServerProcess, SavesEveryIntervalSoAKillLosesLittle) {
    // The world file is rewritten every 30 seconds while it has changes.
    const std::string world = temp_world("gridlark_server_interval.json");
    ChildServer child({"--port", "0", "--world", world});
    const std::string seen = open_first_square(child.port());
    ASSERT_EQ(seen.size(), 256u);
    // The limit leaves 15 seconds beyond the 30 second interval.
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (saved_chunk_00(world) != seen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    // SIGKILL can't be handled, so there is no final save and the file's content must come from
    // the interval.
    child.signal(SIGKILL);
    child.wait_exit();
    EXPECT_EQ(saved_chunk_00(world), seen);
    // A restart serves what was saved.
    ChildServer again({"--port", "0", "--world", world});
    TestPlayer player(again.port());
    player.join();
    ASSERT_TRUE(player.fetch_chunk(0, 0));
    EXPECT_EQ(player.chunks.at({0, 0}), seen);
    std::remove(world.c_str());
}

TEST(ServerProcess, AWorldFileThatDoesNotLoadStopsTheStartAndIsKept) {
    // In order: text that is not JSON, another version number, an array at the top level, and a
    // chunk key that is not a pair of numbers.
    const char* contents[] = {"{not json", "{\"version\":2}", "[1,2]", "{\"version\":1,\"chunks\":{\"a:1\":\"\"}}"};
    for (const char* text : contents) {
        const std::string world = temp_world("gridlark_server_bad.json");
        // The temporary stream is destroyed at the end of this statement, so the text is on file
        // before the child starts.
        std::ofstream(world, std::ios::binary) << text;
        ChildServer child({"--port", "0", "--world", world});
        EXPECT_EQ(child.wait_exit(), 1) << text;
        EXPECT_EQ(read_file(world), text);
        std::remove(world.c_str());
    }
}

TEST(ServerProcess, CommandLineErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* first_line;
    };
    // Only standard output is captured. Command line errors leave it empty and exit with 2, unlike
    // the 1 for a world file that does not load.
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

#ifndef GK_TESTS_CLIENT_PLAYHARNESS_H
#define GK_TESTS_CLIENT_PLAYHARNESS_H

// Helpers for driving the real programs end to end: the game's screen
// read from a terminal of a private tmux server (gk/testing/Terminal.h), a
// scratch directory, and child processes that are always ended.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gk/process/ChildProcess.h>
#include <gk/testing/Terminal.h>
#include <gk/testing/WaitUntil.h>

namespace gk::playtest {

using namespace std::chrono_literals;
using test::Cell;
using test::Screen;
using test::sh_quote;
using test::Tmux;
using test::wait_until;

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// ---------------------------------------------------------------- the game

// Geometry of the game's screen at 80x24: the board view covers columns
// 0-58 in cells three columns wide, the sidebar starts at column 60.
constexpr int COLUMNS = 80;
constexpr int ROWS = 24;
constexpr int VIEW_COLUMNS = 19;  // (80 - 21) / 3
constexpr int VIEW_ROWS = 24;
constexpr int CENTRE_X = 9;  // view cell of the cursor after centring
constexpr int CENTRE_Y = 12;
constexpr int SIDEBAR_COLUMN = 60;

struct ViewCell {
    int x;
    int y;
    bool operator==(const ViewCell& o) const { return x == o.x && y == o.y; }
};

// The three terminal cells of a view cell.
const Cell& left_of(const Screen& s, ViewCell v);
const Cell& middle_of(const Screen& s, ViewCell v);
const Cell& right_of(const Screen& s, ViewCell v);

// A closed square: drawn as three blanks, black on white.
bool is_closed(const Screen& s, ViewCell v);
// An opened square without a mine: a blank or a digit on the default
// background.
bool is_opened(const Screen& s, ViewCell v);
// A flag: "#" in the middle column on the default background.
bool is_flag(const Screen& s, ViewCell v);
int count_opened(const Screen& s);
int count_closed(const Screen& s);
// True when the view shows the same characters and colours on both screens.
bool same_board(const Screen& a, const Screen& b);

// The sidebar's text lines (columns 60-79).
std::vector<std::string> sidebar_lines(const Screen& s);
// Player ids listed in the sidebar (eight hexadecimal digits each).
std::vector<std::string> listed_ids(const Screen& s);
// The "(x, y)" line under the listed id, or empty.
std::string listed_position(const Screen& s, const std::string& id);
// The cell of the coloured dot before the id in the sidebar, if listed.
std::optional<Cell> listed_dot(const Screen& s, const std::string& id);
// The "Pos: " line's text after "Pos: ", up to the closing bar, trimmed.
std::string sidebar_value(const Screen& s, const std::string& label);

// ------------------------------------------------------------ processes

// Compiles into `directory` a terminal description named xterm-256color
// that is the system's one without back-colour erase; returns `directory`
// (for TERMINFO). tmux 3.3 drops the colour of cells erased on a line that
// holds nothing yet, so with back-colour erase a row of closed squares
// painted by an erase shows up blank in captures; without it curses writes
// the coloured blanks.
std::string make_terminfo(const std::string& directory);

// A temporary directory removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Creates (if needed) and returns a subdirectory.
    std::string sub(const std::string& name) const;

private:
    std::string path_;
};

// A program started with its standard input from /dev/null and its output
// in files (the options to start it with).
process::ChildProcess::Options with_output_in(const std::vector<std::string>& argv, const std::string& stdout_path,
                                              const std::string& stderr_path);

// Runs a program to its end (bounded) with output in files; its exit
// status (128 + the signal for a signal), or -1 when it did not end in time
// (it is then killed).
int run_program(const std::vector<std::string>& argv, const std::string& stdout_path,
                const std::string& stderr_path, std::chrono::milliseconds limit = 20s);

// A TCP port on 127.0.0.1 bound but not listening, held while the object
// lives: connecting to it is refused and nobody else can take it.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A TCP port on 127.0.0.1 where something other than a game server
// listens: it takes connections and, when `reply` is empty, says nothing
// and keeps them open; otherwise it answers whatever arrives with `reply`
// and hangs up, as a Redis server does with bytes it cannot parse.
class ForeignServer {
public:
    explicit ForeignServer(std::string reply);
    ~ForeignServer();
    ForeignServer(const ForeignServer&) = delete;
    ForeignServer& operator=(const ForeignServer&) = delete;
    int port() const { return port_; }

private:
    void serve();
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<int> held_;
    std::thread thread_;
};

// A game server as one without the players extension sees its clients: a
// relay on 127.0.0.1 to the server at `target_port` that drops the Hello
// from each client's first frame (such a server skips that field unread)
// and passes everything else on as it is.
class HelloStrippingRelay {
public:
    explicit HelloStrippingRelay(int target_port);
    ~HelloStrippingRelay();
    HelloStrippingRelay(const HelloStrippingRelay&) = delete;
    HelloStrippingRelay& operator=(const HelloStrippingRelay&) = delete;
    int port() const { return port_; }
    // Hellos dropped so far.
    int stripped() const { return stripped_; }

private:
    void serve();
    void relay(int client, int server);
    int target_port_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> stripped_{0};
    std::vector<std::thread> relays_;
    std::thread thread_;
};

// ------------------------------------------------------------ PNG files

struct PngInfo {
    bool signature_ok = false;
    unsigned width = 0;
    unsigned height = 0;
    bool decodes = false;  // libpng reads every row without error
    std::string problem;
};

PngInfo inspect_png(const std::string& path);

}  // namespace gk::playtest

#endif

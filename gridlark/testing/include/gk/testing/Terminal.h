#ifndef GK_TESTING_TERMINAL_H
#define GK_TESTING_TERMINAL_H

// Programs run in real terminals for tests: a private tmux server, and its
// panes' screens parsed into cells with their colours.

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace gk::test {

// Shell quoting with single quotes.
std::string sh_quote(const std::string& text);
// What a shell command writes on its standard output.
std::string output_of(const std::string& command);

// One terminal cell: its character (UTF-8, empty for the second half of a
// wide character) and colours (0-255, -1 for the terminal's default).
struct Cell {
    std::string ch = " ";
    int fg = -1;
    int bg = -1;
};

struct Screen {
    int columns = 0;
    int rows = 0;
    std::vector<std::vector<Cell>> cells;

    const Cell& at(int column, int row) const { return cells.at(row).at(column); }
    // Characters of cells [first, first + count) of a row (all the way to
    // its end without a count); cells off the screen count as nothing.
    std::string text(int row, int first = 0, int count = std::numeric_limits<int>::max()) const;
    // Whole screen as lines of text, coloured blanks marked (for failure
    // messages).
    std::string dump() const;
    bool contains(const std::string& needle) const;
};

// Parses the output of `capture-pane -p -e` into a columns x rows screen:
// SGR colours (8, 16 and 256 of them) are kept, other escape sequences
// skipped, wide characters take two cells.
Screen parse_capture(const std::string& text, int columns, int rows);

// A private tmux server (a socket of its own), killed with every pane's
// process on destruction. Sessions are named by the caller; the server
// and its panes run in a UTF-8 locale.
class Tmux {
public:
    Tmux();
    ~Tmux();
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // New detached session of columns x rows running `command` through the
    // shell. Throws std::runtime_error when tmux refuses.
    void start(const std::string& session, const std::string& command, int columns = 80, int rows = 24);
    // tmux key names ("Right", "C-c"), sent in one call.
    void keys(const std::string& session, const std::vector<std::string>& names);
    // Literal text typed in one call.
    void type(const std::string& session, const std::string& text);
    Screen screen(const std::string& session, int columns = 80, int rows = 24);
    void resize(const std::string& session, int columns, int rows);
    // The pane's lines as text, each wrapped line joined with its
    // continuation and trailing blanks removed.
    std::vector<std::string> lines(const std::string& session);
    // A tmux format evaluated for the session's pane, e.g. "#{alternate_on}".
    std::string display(const std::string& session, const std::string& format);
    // Polls the screen until check() holds; `last` is the last screen seen.
    bool wait_screen(const std::string& session, const std::function<bool(const Screen&)>& check, Screen& last,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
    void kill_server();
    const std::string& socket() const { return socket_; }

private:
    std::string run(const std::string& arguments);
    std::string socket_;
    bool alive_ = false;
};

}  // namespace gk::test

#endif

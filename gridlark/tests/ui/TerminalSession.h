#ifndef GK_TESTS_UI_TERMINALSESSION_H
#define GK_TESTS_UI_TERMINALSESSION_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gk/testing/Terminal.h>

namespace gk::uitest {

using test::Cell;
using test::Screen;

// The UI driver running in a private tmux server at a fixed size, with its
// event file and command FIFO. The server is killed and the temporary files
// removed on destruction.
class TerminalSession {
public:
    struct Options {
        int columns = 80;
        int rows = 24;
        // Shell redirection put before the driver's standard input, e.g.
        // "< /dev/null"; empty keeps the terminal. Without a terminal on
        // its input the driver gets no command FIFO, so it can end by itself.
        std::string input_prefix;
        std::string input_suffix;
    };

    TerminalSession();
    explicit TerminalSession(const Options& options);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // tmux key names, one send-keys call (e.g. {"Right", "Right"}).
    void keys(const std::vector<std::string>& names);
    // Literal text typed in one send-keys call.
    void type(const std::string& text);
    // One line for the driver's command FIFO (join/cursor/quit).
    void command(const std::string& line);
    void resize(int columns, int rows);

    std::vector<std::string> text();
    Screen cells();
    std::vector<std::string> events() const;
    std::size_t event_count() const { return events().size(); }

    // Polls until done() is true or the time runs out; returns done().
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until the event file holds at least n lines.
    bool wait_for_events(std::size_t n);
    // Waits until the screen shows `needle` somewhere.
    bool wait_for_text(const std::string& needle);

    int columns() const { return columns_; }
    int rows() const { return rows_; }

private:
    test::Tmux tmux_;
    std::string dir_;
    std::string events_path_;
    std::string fifo_path_;
    int columns_;
    int rows_;
};

}  // namespace gk::uitest

#endif

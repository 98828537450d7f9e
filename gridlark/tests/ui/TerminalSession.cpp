/*
 * Runs the UI driver inside tmux and gives tests three channels to it: keys and screen text go
 * through tmux, network-side commands through a FIFO, and events come back in a file. The
 * constructor prepares the files before it starts the driver, which opens them by path. The driver
 * is a separate process, so a test acts and then polls with the wait methods until the result
 * shows.
 */
#include "TerminalSession.h"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <fstream>
#include <stdexcept>

#include <gk/testing/WaitUntil.h>

namespace gk::uitest {

namespace {

// The driver's one session in its tmux server.
const std::string SESSION = "ui";

}  // namespace

TerminalSession::TerminalSession() : TerminalSession(Options{}) {}

TerminalSession::TerminalSession(const Options& options) : columns_(options.columns), rows_(options.rows) {
    char pattern[] = "/tmp/gk-ui-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    events_path_ = dir_ + "/events";
    std::ofstream(events_path_).close();

    using test::sh_quote;
    std::string driver = "env TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 " + sh_quote(GK_UI_DRIVER) + " " +
                         sh_quote(events_path_);
    std::string command;
    if (options.input_prefix.empty() && options.input_suffix.empty()) {
        fifo_path_ = dir_ + "/commands";
        if (::mkfifo(fifo_path_.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        // exec puts the driver in the shell's place, and the process id lets it end by itself once
        // this process is gone.
        command = "exec " + driver + " " + sh_quote(fifo_path_) + " " + std::to_string(::getpid());
    } else {
        // The shell stays to append the exit status, so a normal run ends its event file with
        // "ended" and "status 0". fifo_path_ stays empty, so command() throws.
        command = options.input_prefix + " " + driver + " " + options.input_suffix + "; echo \"status $?\" >> " +
                  sh_quote(events_path_);
    }
    tmux_.start(SESSION, command, columns_, rows_);
}

TerminalSession::~TerminalSession() {
    // The session ends before its files are removed; rmdir comes last because it takes only an
    // empty directory.
    tmux_.kill_server();
    if (!fifo_path_.empty()) {
        ::unlink(fifo_path_.c_str());
    }
    ::unlink(events_path_.c_str());
    ::rmdir(dir_.c_str());
}

void TerminalSession::keys(const std::vector<std::string>& names) { tmux_.keys(SESSION, names); }

void TerminalSession::type(const std::string& text) { tmux_.type(SESSION, text); }

// The driver opens the FIFO shortly before it writes "ready", so a call before that event can
// throw.
void TerminalSession::command(const std::string& line) {
    // Non-blocking, so a driver that is gone fails the test instead of
    // hanging it.
    const int fd = ::open(fifo_path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        throw std::runtime_error("command FIFO has no reader");
    }
    const std::string data = line + "\n";
    const ssize_t written = ::write(fd, data.data(), data.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(data.size())) {
        throw std::runtime_error("short write to the command FIFO");
    }
}

void TerminalSession::resize(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
    tmux_.resize(SESSION, columns, rows);
}

std::vector<std::string> TerminalSession::text() { return tmux_.lines(SESSION); }

Screen TerminalSession::cells() { return tmux_.screen(SESSION, columns_, rows_); }

std::vector<std::string> TerminalSession::events() const {
    std::vector<std::string> lines;
    std::ifstream in(events_path_);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

bool TerminalSession::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return test::wait_until(done, limit);
}

// n counts from the start of the session, draw and log lines included: after 5 events, one more
// means n = 6.
bool TerminalSession::wait_for_events(std::size_t n) {
    return wait_until([&] { return event_count() >= n; });
}

bool TerminalSession::wait_for_text(const std::string& needle) {
    return wait_until([&] {
        for (const auto& line : text()) {
            if (line.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

}  // namespace gk::uitest

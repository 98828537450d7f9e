#include "TerminalSession.h"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace gk::uitest {

namespace {

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string run(const std::string& command) {
    std::string output;
    if (std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            output.append(chunk, n);
        }
        ::pclose(pipe);
    }
    return output;
}

// Decodes one UTF-8 sequence starting at text[i]; advances i.
char32_t decode(const std::string& text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i++);
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t ch = extra == 3 ? lead & 0x07 : extra == 2 ? lead & 0x0F : extra == 1 ? lead & 0x1F : lead;
    while (extra-- > 0 && i < text.size()) {
        ch = (ch << 6) | (byte(i++) & 0x3F);
    }
    return ch;
}

void encode(char32_t ch, std::string& out) {
    if (ch < 0x80) {
        out += static_cast<char>(ch);
    } else if (ch < 0x800) {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
        out += static_cast<char>(0xE0 | (ch >> 12));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (ch >> 18));
        out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    }
}

// Cells a character takes, as tmux counts them in a UTF-8 locale.
int cell_width(char32_t ch) {
    static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    (void)utf8;
    const int width = ::wcwidth(static_cast<wchar_t>(ch));
    return width == 2 ? 2 : 1;
}

void apply_sgr(const std::string& parameters, Cell& pen) {
    std::vector<int> codes;
    std::stringstream list(parameters);
    std::string item;
    while (std::getline(list, item, ';')) {
        codes.push_back(item.empty() ? 0 : std::atoi(item.c_str()));
    }
    if (codes.empty()) {
        codes.push_back(0);
    }
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const int code = codes[k];
        if (code == 0) {
            pen.fg = pen.bg = -1;
        } else if (code >= 30 && code <= 37) {
            pen.fg = code - 30;
        } else if (code == 39) {
            pen.fg = -1;
        } else if (code >= 40 && code <= 47) {
            pen.bg = code - 40;
        } else if (code == 49) {
            pen.bg = -1;
        } else if (code >= 90 && code <= 97) {
            pen.fg = code - 90 + 8;
        } else if (code >= 100 && code <= 107) {
            pen.bg = code - 100 + 8;
        } else if ((code == 38 || code == 48) && k + 2 < codes.size() && codes[k + 1] == 5) {
            (code == 38 ? pen.fg : pen.bg) = codes[k + 2];
            k += 2;
        }
    }
}

std::atomic<int> session_counter{0};

}  // namespace

Screen parse_capture(const std::string& text, int columns, int rows) {
    Screen screen(1);
    Cell pen;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\033') {
            std::size_t end = i + 1;
            if (end < text.size() && text[end] == '[') {
                ++end;
                while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) {
                    ++end;
                }
                if (end < text.size() && text[end] == 'm') {
                    apply_sgr(text.substr(i + 2, end - i - 2), pen);
                }
            }
            i = end + 1;
        } else if (c == '\n') {
            screen.emplace_back();
            ++i;
        } else {
            Cell cell = pen;
            cell.ch = decode(text, i);
            screen.back().push_back(cell);
            if (cell_width(cell.ch) == 2) {
                Cell padding = pen;
                padding.ch = 0;
                screen.back().push_back(padding);
            }
        }
    }
    screen.resize(static_cast<std::size_t>(rows));
    for (auto& row : screen) {
        row.resize(static_cast<std::size_t>(columns));
    }
    return screen;
}

std::string row_text(const Screen& screen, int row, int first, int count) {
    std::string text;
    if (row < 0 || row >= static_cast<int>(screen.size())) {
        return text;
    }
    const auto& cells = screen[static_cast<std::size_t>(row)];
    for (int col = first; col < first + count && col < static_cast<int>(cells.size()); ++col) {
        if (col >= 0 && cells[static_cast<std::size_t>(col)].ch != 0) {
            encode(cells[static_cast<std::size_t>(col)].ch, text);
        }
    }
    return text;
}

TerminalSession::TerminalSession() : TerminalSession(Options{}) {}

TerminalSession::TerminalSession(const Options& options) : columns_(options.columns), rows_(options.rows) {
    char pattern[] = "/tmp/gk-ui-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    events_path_ = dir_ + "/events";
    socket_ = "gk-ui-" + std::to_string(::getpid()) + "-" + std::to_string(session_counter++);
    std::ofstream(events_path_).close();

    std::string driver = "env TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 " + quote(GK_UI_DRIVER) +
                         " " + quote(events_path_);
    std::string command;
    if (options.input_prefix.empty() && options.input_suffix.empty()) {
        fifo_path_ = dir_ + "/commands";
        if (::mkfifo(fifo_path_.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        command = "exec " + driver + " " + quote(fifo_path_) + " " + std::to_string(::getpid());
    } else {
        command = options.input_prefix + " " + driver + " " + options.input_suffix +
                  "; echo \"status $?\" >> " + quote(events_path_);
    }
    tmux("new-session -d -s ui -x " + std::to_string(columns_) + " -y " + std::to_string(rows_) + " " +
         quote(command));
}

TerminalSession::~TerminalSession() {
    tmux("kill-server");
    if (!fifo_path_.empty()) {
        ::unlink(fifo_path_.c_str());
    }
    ::unlink(events_path_.c_str());
    ::rmdir(dir_.c_str());
}

std::string TerminalSession::tmux(const std::string& arguments) {
    return run("env -u TMUX LANG=C.UTF-8 LC_ALL=C.UTF-8 tmux -u -f /dev/null -L " + socket_ + " " + arguments);
}

void TerminalSession::keys(const std::vector<std::string>& names) {
    std::string arguments = "send-keys -t ui";
    for (const auto& name : names) {
        arguments += " " + quote(name);
    }
    tmux(arguments);
}

void TerminalSession::type(const std::string& text) { tmux("send-keys -t ui -l " + quote(text)); }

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
    tmux("resize-window -t ui -x " + std::to_string(columns) + " -y " + std::to_string(rows));
}

std::vector<std::string> TerminalSession::text() {
    std::vector<std::string> lines;
    std::stringstream output(tmux("capture-pane -p -t ui"));
    std::string line;
    while (std::getline(output, line)) {
        lines.push_back(line);
    }
    return lines;
}

Screen TerminalSession::cells() { return parse_capture(tmux("capture-pane -p -e -N -t ui"), columns_, rows_); }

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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return true;
}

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

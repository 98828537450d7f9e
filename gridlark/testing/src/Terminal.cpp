/*
 * Runs tmux through shell commands and turns what a pane shows into a grid of coloured cells. Each
 * Tmux command goes through run(), which adds the socket and locale, and output_of(), which
 * returns what was printed. screen() passes that text to parse_capture(), and the Screen lookups
 * read the resulting cells. start() comes first: it sets alive_, without which kill_server()
 * returns at once.
 */
#include <gk/testing/Terminal.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <sstream>
#include <stdexcept>

#include <gk/testing/WaitUntil.h>

namespace gk::test {

// Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// ------------------------------------------------------------------ screen

namespace {

// Leaves i past the character, at least one byte on, so the parser's loop moves forward even on
// malformed input. Each byte after the lead adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
char32_t decode_utf8(const std::string& text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i++);
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t ch = extra == 3 ? lead & 0x07 : extra == 2 ? lead & 0x0F : extra == 1 ? lead & 0x1F : lead;
    while (extra-- > 0 && i < text.size()) ch = (ch << 6) | (byte(i++) & 0x3F);
    return ch;
}

// Cells a character takes, as tmux counts them in a UTF-8 locale.
int cell_width(char32_t ch) {
    // wcwidth() answers by the process's LC_CTYPE locale, so it is set, once, before the first
    // width is asked for.
    static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    (void)utf8;
    return ::wcwidth(static_cast<wchar_t>(ch)) == 2 ? 2 : 1;
}

void apply_sgr(const std::string& parameters, Cell& pen) {
    std::vector<int> codes;
    std::stringstream in(parameters);
    std::string part;
    while (std::getline(in, part, ';')) codes.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
    // ESC[m carries no parameters and means a reset, the same as code 0.
    if (codes.empty()) codes.push_back(0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const int c = codes[i];
        if (c == 0) {
            pen.fg = pen.bg = -1;
        } else if (c >= 30 && c <= 37) {
            pen.fg = c - 30;
        } else if (c == 39) {
            pen.fg = -1;
        } else if (c >= 40 && c <= 47) {
            pen.bg = c - 40;
        } else if (c == 49) {
            pen.bg = -1;
        } else if (c >= 90 && c <= 97) {
            pen.fg = c - 90 + 8;
        } else if (c >= 100 && c <= 107) {
            pen.bg = c - 100 + 8;
        } else if ((c == 38 || c == 48) && i + 1 < codes.size()) {
            // For 38;5;208 the foreground becomes 208 and i steps over the 5 and the 208, which
            // would otherwise be read as codes of their own.
            if (codes[i + 1] == 5 && i + 2 < codes.size()) {
                (c == 38 ? pen.fg : pen.bg) = codes[i + 2];
                i += 2;
            } else if (codes[i + 1] == 2) {
                i += 4;  // direct colour: not used by the programs under test
            }
        }
    }
}

}  // namespace

Screen parse_capture(const std::string& text, int columns, int rows) {
    Screen screen;
    screen.columns = columns;
    screen.rows = rows;
    screen.cells.assign(rows, std::vector<Cell>(columns));
    // The pen outlives line ends: a colour holds until a later code changes it.
    Cell pen;
    int row = 0;
    int column = 0;
    std::size_t i = 0;
    while (i < text.size() && row < rows) {
        const char c = text[i];
        if (c == '\033') {
            if (i + 1 < text.size() && text[i + 1] == '[') {
                // The sequence runs to its final byte, 0x40 to 0x7E. If the text ends first, i
                // lands past the end and the loop stops.
                std::size_t j = i + 2;
                while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
                if (j < text.size() && text[j] == 'm') apply_sgr(text.substr(i + 2, j - i - 2), pen);
                i = j + 1;
            } else if (i + 1 < text.size() && text[i + 1] == ']') {
                std::size_t j = i + 2;
                while (j < text.size() && text[j] != '\a' &&
                       !(text[j] == '\033' && j + 1 < text.size() && text[j + 1] == '\\'))
                    ++j;
                i = j < text.size() && text[j] == '\a' ? j + 1 : j + 2;
            } else {
                i += 2;
            }
            continue;
        }
        if (c == '\n') {
            ++row;
            column = 0;
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t ch = decode_utf8(text, i);
        const int width = cell_width(ch);
        // Characters beyond the right edge are decoded and dropped, not wrapped onto the next row.
        if (column < columns) {
            Cell& cell = screen.cells[row][column];
            cell.ch = text.substr(start, i - start);
            cell.fg = pen.fg;
            cell.bg = pen.bg;
            if (width == 2 && column + 1 < columns) {
                Cell& pad = screen.cells[row][column + 1];
                pad.ch = "";
                pad.fg = pen.fg;
                pad.bg = pen.bg;
            }
        }
        column += width;
    }
    return screen;
}

std::string Screen::text(int row, int first, int count) const {
    std::string out;
    if (row < 0 || row >= rows) return out;
    // Added as long long because count defaults to the largest int, and adding a positive first to
    // that would overflow. A negative first shortens the range: text(0, -2, 5) gives cells 0 to 2.
    const long long end = std::min<long long>(columns, static_cast<long long>(first) + count);
    for (int c = std::max(0, first); c < end; ++c) out += cells[row][c].ch;
    return out;
}

std::string Screen::dump() const {
    // Blanks on a white background show as ".", on red as "r", on any other
    // colour as ":".
    std::string out;
    for (int r = 0; r < rows; ++r) {
        out += "|";
        for (int c = 0; c < columns; ++c) {
            const Cell& cell = cells[r][c];
            if (cell.ch == " " && cell.bg != -1)
                out += cell.bg == 7 ? "." : cell.bg == 1 ? "r" : ":";
            else
                out += cell.ch;
        }
        out += "|\n";
    }
    return out;
}

bool Screen::contains(const std::string& needle) const {
    for (int r = 0; r < rows; ++r)
        if (text(r).find(needle) != std::string::npos) return true;
    return false;
}

// ------------------------------------------------------------------ tmux

std::string output_of(const std::string& command) {
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[8192];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

Tmux::Tmux() {
    static std::atomic<int> counter{0};
    socket_ = "gk-tmux-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

Tmux::~Tmux() { kill_server(); }

std::string Tmux::run(const std::string& arguments) {
    // -f /dev/null keeps the user's tmux configuration out, and 2>&1 puts error messages into the
    // result, which start() depends on. The shell reads arguments as they are, so callers quote
    // free text with sh_quote().
    return output_of("env -u TMUX LANG=C.UTF-8 LC_ALL=C.UTF-8 tmux -u -f /dev/null -L " + socket_ + " " +
                          arguments + " 2>&1");
}

void Tmux::start(const std::string& session, const std::string& command, int columns, int rows) {
    // Set before the command runs, so that cleanup also happens when start() throws.
    alive_ = true;
    const std::string out = run("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
                                " -s " + session + " " + sh_quote(command));
    // A detached new-session prints nothing on success, so any output is taken as an error
    // message.
    if (!out.empty()) throw std::runtime_error("tmux new-session: " + out);
}

void Tmux::keys(const std::string& session, const std::vector<std::string>& names) {
    std::string arguments = "send-keys -t " + session + ":";
    for (const std::string& name : names) arguments += " " + sh_quote(name);
    run(arguments);
}

void Tmux::type(const std::string& session, const std::string& text) {
    // With -l the characters are sent as they are: "Enter" types five letters, where keys() would
    // press the key.
    run("send-keys -t " + session + ": -l " + sh_quote(text));
}

Screen Tmux::screen(const std::string& session, int columns, int rows) {
    // -e keeps the colour codes and -N the trailing blanks, which may have a background colour.
    return parse_capture(run("capture-pane -p -e -N -t " + session + ":"), columns, rows);
}

std::vector<std::string> Tmux::lines(const std::string& session) {
    std::vector<std::string> result;
    std::istringstream in(run("capture-pane -p -J -t " + session + ":"));
    for (std::string line; std::getline(in, line);) {
        // For a line of blanks the search gives npos, and npos + 1 wraps to 0, so the whole line
        // is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        result.push_back(line);
    }
    return result;
}

void Tmux::resize(const std::string& session, int columns, int rows) {
    run("resize-window -t " + session + ": -x " + std::to_string(columns) + " -y " + std::to_string(rows));
}

std::string Tmux::display(const std::string& session, const std::string& format) {
    std::string out = run("display-message -p -t " + session + ": " + sh_quote(format));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool Tmux::wait_screen(const std::string& session, const std::function<bool(const Screen&)>& check, Screen& last,
                       std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            // Parsed at the default 80 x 24, whatever size the session has. A timeout leaves the
            // final screen in last, so a failing test can print it.
            last = screen(session);
            return check(last);
        },
        limit, std::chrono::milliseconds(100));
}

void Tmux::kill_server() {
    if (!alive_) return;
    alive_ = false;
    run("kill-server");
    // The socket file may outlive the server; it is ours to remove.
    const char* base = std::getenv("TMUX_TMPDIR");
    // tmux keeps -L sockets in a directory per user id under TMUX_TMPDIR, or under /tmp when that
    // is unset or empty; this path has to match it.
    const std::string path =
        std::string(base && *base ? base : "/tmp") + "/tmux-" + std::to_string(::getuid()) + "/" + socket_;
    ::unlink(path.c_str());
}

}  // namespace gk::test

#include "PlayHarness.h"

#include "gridlark.pb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <png.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace gk::playtest {

std::string sh_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// ------------------------------------------------------------------ screen

namespace {

char32_t decode_utf8(const std::string& text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i++);
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t ch = extra == 3 ? lead & 0x07 : extra == 2 ? lead & 0x0F : extra == 1 ? lead & 0x1F : lead;
    while (extra-- > 0 && i < text.size()) ch = (ch << 6) | (byte(i++) & 0x3F);
    return ch;
}

int cell_width(char32_t ch) {
    static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    (void)utf8;
    return ::wcwidth(static_cast<wchar_t>(ch)) == 2 ? 2 : 1;
}

void apply_sgr(const std::string& parameters, Cell& pen) {
    std::vector<int> codes;
    std::stringstream in(parameters);
    std::string part;
    while (std::getline(in, part, ';')) codes.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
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
            if (codes[i + 1] == 5 && i + 2 < codes.size()) {
                (c == 38 ? pen.fg : pen.bg) = codes[i + 2];
                i += 2;
            } else if (codes[i + 1] == 2) {
                i += 4;  // direct colour: not used by the game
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
    Cell pen;
    int row = 0;
    int column = 0;
    std::size_t i = 0;
    while (i < text.size() && row < rows) {
        const char c = text[i];
        if (c == '\033') {
            if (i + 1 < text.size() && text[i + 1] == '[') {
                std::size_t j = i + 2;
                while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
                if (j < text.size() && text[j] == 'm') apply_sgr(text.substr(i + 2, j - i - 2), pen);
                i = j + 1;
            } else if (i + 1 < text.size() && text[i + 1] == ']') {
                std::size_t j = i + 2;
                while (j < text.size() && text[j] != '\a' && !(text[j] == '\033' && j + 1 < text.size() && text[j + 1] == '\\')) ++j;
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
    const int end = count < 0 ? columns : std::min(columns, first + count);
    for (int c = first; c < end; ++c) out += cells[row][c].ch;
    return out;
}

std::string Screen::dump() const {
    // Blanks on a white background (closed squares) show as ".", on red as
    // "r", on any other colour as ":".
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

// ---------------------------------------------------------------- the game

const Cell& left_of(const Screen& s, ViewCell v) { return s.at(3 * v.x, v.y); }
const Cell& middle_of(const Screen& s, ViewCell v) { return s.at(3 * v.x + 1, v.y); }
const Cell& right_of(const Screen& s, ViewCell v) { return s.at(3 * v.x + 2, v.y); }

bool is_closed(const Screen& s, ViewCell v) {
    const Cell& m = middle_of(s, v);
    return m.ch == " " && m.bg == 7;
}

bool is_opened(const Screen& s, ViewCell v) {
    const Cell& m = middle_of(s, v);
    if (m.bg != -1) return false;
    return m.ch == " " || (m.ch.size() == 1 && m.ch[0] >= '1' && m.ch[0] <= '8');
}

bool is_flag(const Screen& s, ViewCell v) {
    const Cell& m = middle_of(s, v);
    return m.ch == "#" && m.bg == -1;
}

int count_opened(const Screen& s) {
    int n = 0;
    for (int y = 0; y < VIEW_ROWS; ++y)
        for (int x = 0; x < VIEW_COLUMNS; ++x) n += is_opened(s, {x, y});
    return n;
}

int count_closed(const Screen& s) {
    int n = 0;
    for (int y = 0; y < VIEW_ROWS; ++y)
        for (int x = 0; x < VIEW_COLUMNS; ++x) n += is_closed(s, {x, y});
    return n;
}

bool same_board(const Screen& a, const Screen& b) {
    for (int y = 0; y < VIEW_ROWS; ++y)
        for (int x = 0; x < 3 * VIEW_COLUMNS; ++x) {
            const Cell& p = a.at(x, y);
            const Cell& q = b.at(x, y);
            if (p.ch != q.ch || p.fg != q.fg || p.bg != q.bg) return false;
        }
    return true;
}

std::vector<std::string> sidebar_lines(const Screen& s) {
    std::vector<std::string> lines;
    for (int r = 0; r < s.rows; ++r) lines.push_back(s.text(r, SIDEBAR_COLUMN, s.columns - SIDEBAR_COLUMN));
    return lines;
}

namespace {
const std::regex& hex_id() {
    static const std::regex pattern("(^|[^0-9A-Fa-f])([0-9A-F]{8})([^0-9A-Fa-f]|$)");
    return pattern;
}

int row_of_id(const Screen& s, const std::string& id) {
    const std::vector<std::string> lines = sidebar_lines(s);
    for (std::size_t r = 0; r < lines.size(); ++r) {
        std::smatch m;
        std::string rest = lines[r];
        while (std::regex_search(rest, m, hex_id())) {
            if (m[2] == id) return static_cast<int>(r);
            rest = m.suffix().str();
        }
    }
    return -1;
}
}  // namespace

std::vector<std::string> listed_ids(const Screen& s) {
    std::vector<std::string> ids;
    for (const std::string& line : sidebar_lines(s)) {
        std::smatch m;
        std::string rest = line;
        while (std::regex_search(rest, m, hex_id())) {
            ids.push_back(m[2]);
            rest = m.suffix().str();
        }
    }
    return ids;
}

std::string listed_position(const Screen& s, const std::string& id) {
    const int r = row_of_id(s, id);
    if (r < 0 || r + 1 >= s.rows) return "";
    static const std::regex position("\\((-?[0-9]+, -?[0-9]+)\\)");
    const std::string line = s.text(r + 1, SIDEBAR_COLUMN, s.columns - SIDEBAR_COLUMN);
    std::smatch m;
    if (!std::regex_search(line, m, position)) return "";
    return m[1];
}

std::optional<Cell> listed_dot(const Screen& s, const std::string& id) {
    const int r = row_of_id(s, id);
    if (r < 0) return std::nullopt;
    for (int c = SIDEBAR_COLUMN; c < s.columns; ++c)
        if (s.at(c, r).ch == "\u26AB") return s.at(c, r);
    return std::nullopt;
}

std::string sidebar_value(const Screen& s, const std::string& label) {
    for (const std::string& line : sidebar_lines(s)) {
        const std::size_t at = line.find(label);
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + label.size());
        const std::size_t bar = value.find("\u2502");
        if (bar != std::string::npos) value = value.substr(0, bar);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        return value;
    }
    return "";
}

// ------------------------------------------------------------------ tmux

namespace {
std::string capture_output(const std::string& command) {
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[8192];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}
}  // namespace

Tmux::Tmux() {
    static std::atomic<int> counter{0};
    socket_ = "gkplay-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

Tmux::~Tmux() { kill_server(); }

std::string Tmux::run(const std::string& arguments) {
    return capture_output("env -u TMUX tmux -f /dev/null -L " + socket_ + " " + arguments + " 2>&1");
}

void Tmux::start(const std::string& session, const std::string& command) {
    alive_ = true;
    const std::string out = run("new-session -d -x " + std::to_string(COLUMNS) + " -y " + std::to_string(ROWS) +
                                " -s " + session + " " + sh_quote(command));
    if (!out.empty()) throw std::runtime_error("tmux new-session: " + out);
}

void Tmux::keys(const std::string& session, const std::vector<std::string>& names) {
    std::string arguments = "send-keys -t " + session + ":";
    for (const std::string& name : names) arguments += " " + sh_quote(name);
    run(arguments);
}

Screen Tmux::screen(const std::string& session, int columns, int rows) {
    return parse_capture(run("capture-pane -p -e -N -t " + session + ":"), columns, rows);
}

std::vector<std::string> Tmux::lines(const std::string& session) {
    std::vector<std::string> result;
    std::istringstream in(run("capture-pane -p -J -t " + session + ":"));
    for (std::string line; std::getline(in, line);) {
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

bool Tmux::wait_screen(const std::string& session, const std::function<bool(const Screen&)>& check,
                       Screen& last, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            last = screen(session);
            return check(last);
        },
        limit);
}

void Tmux::kill_server() {
    if (!alive_) return;
    alive_ = false;
    run("kill-server");
    // The socket file may outlive the server; it is ours to remove.
    const char* base = std::getenv("TMUX_TMPDIR");
    const std::string path = std::string(base && *base ? base : "/tmp") + "/tmux-" + std::to_string(::getuid()) + "/" + socket_;
    ::unlink(path.c_str());
}

// ------------------------------------------------------------ processes

std::string make_terminfo(const std::string& directory) {
    std::string source = capture_output("infocmp -x xterm-256color 2>/dev/null");
    if (source.find("xterm-256color") == std::string::npos) throw std::runtime_error("infocmp found no xterm-256color");
    const std::size_t at = source.find("bce,");
    if (at != std::string::npos) source.erase(at, 4);
    const std::string file = directory + "/xterm-256color.src";
    std::ofstream(file) << source;
    const std::string out = capture_output("tic -x -o " + sh_quote(directory) + " " + sh_quote(file) + " 2>&1");
    if (!file_exists(directory + "/x/xterm-256color")) throw std::runtime_error("tic failed: " + out);
    return directory;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/gk-play-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    if (std::getenv("GK_PLAY_KEEP_DIRS")) return;  // for looking at a failed run
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& name) const {
    const std::string p = path_ + "/" + name;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return p;
}

Child::Child(const std::vector<std::string>& argv, const std::string& stdout_path, const std::string& stderr_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

Child::~Child() { stop(); }

int Child::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    int status = 0;
    const bool done = wait_until(
        [&] {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            return r == pid_ || r < 0;
        },
        limit);
    if (!done) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = -1;
    } else {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_ = -1;
    return status_;
}

int Child::stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    return wait(10s);
}

int run_program(const std::vector<std::string>& argv, const std::string& stdout_path,
                const std::string& stderr_path, std::chrono::milliseconds limit) {
    Child child(argv, stdout_path, stderr_path);
    return child.wait(limit);
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// A listening socket on 127.0.0.1, any free port.
int listen_on_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        throw std::runtime_error("bind or listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ForeignServer::ForeignServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

void ForeignServer::serve() {
    while (!stopping_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        if (reply_.empty()) {
            held_.push_back(connection);
            continue;
        }
        pollfd incoming{connection, POLLIN, 0};
        char scratch[256];
        if (::poll(&incoming, 1, 2000) > 0) (void)!::read(connection, scratch, sizeof scratch);
        (void)!::write(connection, reply_.data(), reply_.size());
        ::close(connection);
    }
}

ForeignServer::~ForeignServer() {
    stopping_ = true;
    thread_.join();
    for (int connection : held_) ::close(connection);
    ::close(fd_);
}

HelloStrippingRelay::HelloStrippingRelay(int target_port) : target_port_(target_port) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

void HelloStrippingRelay::serve() {
    while (!stopping_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(target_port_));
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            continue;
        }
        relays_.emplace_back([this, client, server] { relay(client, server); });
    }
}

void HelloStrippingRelay::relay(int client, int server) {
    std::string from_client;
    bool first_frame = true;
    while (!stopping_) {
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(ends, 2, 100) <= 0) continue;
        char buffer[65536];
        if (ends[1].revents) {
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0 || !send_all(client, std::string(buffer, static_cast<std::size_t>(n)))) break;
        }
        if (ends[0].revents) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            from_client.append(buffer, static_cast<std::size_t>(n));
            if (first_frame) {
                if (from_client.size() < 4) continue;
                const auto* h = reinterpret_cast<const unsigned char*>(from_client.data());
                const std::size_t length = (std::size_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
                if (from_client.size() < 4 + length) continue;
                gk::message::MessageWrapper join;
                join.ParseFromArray(from_client.data() + 4, static_cast<int>(length));
                if (join.has_hello()) ++stripped_;
                join.clear_hello();
                const std::string body = join.SerializeAsString();
                const auto n_body = static_cast<std::uint32_t>(body.size());
                const char header[4] = {static_cast<char>(n_body >> 24), static_cast<char>(n_body >> 16),
                                        static_cast<char>(n_body >> 8), static_cast<char>(n_body)};
                from_client = std::string(header, 4) + body + from_client.substr(4 + length);
                first_frame = false;
            }
            if (!send_all(server, from_client)) break;
            from_client.clear();
        }
    }
    ::close(client);
    ::close(server);
}

HelloStrippingRelay::~HelloStrippingRelay() {
    stopping_ = true;
    thread_.join();
    for (std::thread& relay : relays_) relay.join();
    ::close(fd_);
}

// ------------------------------------------------------------ PNG files

PngInfo inspect_png(const std::string& path) {
    PngInfo info;
    const std::string bytes = read_file(path);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() < 33) {
        info.problem = "only " + std::to_string(bytes.size()) + " bytes";
        return info;
    }
    info.signature_ok = std::memcmp(bytes.data(), signature, 8) == 0;
    if (!info.signature_ok) {
        info.problem = "no PNG signature";
        return info;
    }
    if (bytes.compare(12, 4, "IHDR") != 0) {
        info.problem = "first chunk is not IHDR";
        return info;
    }
    const auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
        return v;
    };
    info.width = be32(16);
    info.height = be32(20);

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        info.problem = std::string("libpng: ") + image.message;
        return info;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        info.problem = std::string("libpng: ") + image.message;
        png_image_free(&image);
        return info;
    }
    info.decodes = true;
    return info;
}

}  // namespace gk::playtest

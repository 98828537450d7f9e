/*
 * Supports end-to-end tests of the game: it reads board squares and sidebar entries out of a
 * captured terminal screen, prepares a terminal description and scratch directories, runs programs
 * with a time limit, plays network peers on loopback ports and checks PNG files. The screen
 * readers keep no state; the board ones build on middle_of, the sidebar ones on sidebar_lines. The
 * two servers accept on a background thread that polls in steps of 100 ms. Their destructors set
 * stopping_, join the threads and only then close the listening socket, so no thread is left using
 * it.
 */
#include "PlayHarness.h"

#include "gridlark.pb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <png.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace gk::playtest {

// Binary mode keeps the bytes as they are, which the PNG check needs. A file that cannot be opened
// gives an empty string, just as an empty file does.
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

// ---------------------------------------------------------------- the game

const Cell& left_of(const Screen& s, ViewCell v) { return s.at(3 * v.x, v.y); }
// A view cell starts at terminal column 3 * x, so x = 9 covers columns 27 to 29 with its middle at
// 28.
const Cell& middle_of(const Screen& s, ViewCell v) { return s.at(3 * v.x + 1, v.y); }
const Cell& right_of(const Screen& s, ViewCell v) { return s.at(3 * v.x + 2, v.y); }

bool is_closed(const Screen& s, ViewCell v) {
    const Cell& m = middle_of(s, v);
    // A closed square and an opened one without a number both hold a blank; the background tells
    // them apart, 7 here and -1 in is_opened.
    return m.ch == " " && m.bg == 7;
}

bool is_opened(const Screen& s, ViewCell v) {
    const Cell& m = middle_of(s, v);
    if (m.bg != -1) return false;
    // One cell's text may take several bytes, so the size is checked before the first byte is read
    // as a digit. "#" is not accepted, which keeps flags out of count_opened.
    return m.ch == " " || (m.ch.size() == 1 && m.ch[0] >= '1' && m.ch[0] <= '8');
}

bool is_flag(const Screen& s, ViewCell v) {
    const Cell& m = middle_of(s, v);
    return m.ch == "#" && m.bg == -1;
}

// Flags and squares drawn in some other way are in neither count, so this and count_closed need
// not add up to 19 * 24 = 456.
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

// Walks terminal columns, 3 * 19 = 57 in a row, rather than view cells, so a change in a square's
// side columns counts too. The sidebar lies beyond them and may differ.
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
    // Blank rows are included, so an index in this list is also the row on the screen; row_of_id
    // depends on that.
    for (int r = 0; r < s.rows; ++r) lines.push_back(s.text(r, SIDEBAR_COLUMN, s.columns - SIDEBAR_COLUMN));
    return lines;
}

namespace {
const std::regex& hex_id() {
    // The neighbours must not be hexadecimal in either case, so a run of nine digits does not
    // match. They are consumed along with the id, which is why callers take group 2 and not the
    // whole match.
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
            // Goes on behind the character that ended the match. In "0A1B2C3D 11223344" the first
            // match uses up the blank, and the second id is then found through the ^ branch at the
            // start of the new string.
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
    // The position stands on the row below the id, so an id on the last row has none. "(3, -4)"
    // gives "3, -4", without the parentheses.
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
        // The bar is cut off first, since the blanks to trim stand in front of it: with the label
        // "Pos: ", "Pos: 3, 4   │" gives "3, 4". An empty result means that the label is absent or
        // has nothing after it.
        const std::size_t bar = value.find("\u2502");
        if (bar != std::string::npos) value = value.substr(0, bar);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        return value;
    }
    return "";
}

// ------------------------------------------------------------ processes

std::string make_terminfo(const std::string& directory) {
    std::string source = test::output_of("infocmp -x xterm-256color 2>/dev/null");
    if (source.find("xterm-256color") == std::string::npos) throw std::runtime_error("infocmp found no xterm-256color");
    const std::size_t at = source.find("bce,");
    if (at != std::string::npos) source.erase(at, 4);
    const std::string file = directory + "/xterm-256color.src";
    std::ofstream(file) << source;
    const std::string out = test::output_of("tic -x -o " + sh_quote(directory) + " " + sh_quote(file) + " 2>&1");
    // output_of hands back text, here with tic's errors merged in, so success is judged by the
    // compiled file, which tic stores under the first letter of the terminal's name.
    if (!file_exists(directory + "/x/xterm-256color")) throw std::runtime_error("tic failed: " + out);
    return directory;
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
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

process::ChildProcess::Options with_output_in(const std::vector<std::string>& argv, const std::string& stdout_path,
                                              const std::string& stderr_path) {
    process::ChildProcess::Options options;
    options.argv = argv;
    options.input = process::Stream::null();
    options.output = process::Stream::file(stdout_path);
    options.errors = process::Stream::file(stderr_path);
    return options;
}

int run_program(const std::vector<std::string>& argv, const std::string& stdout_path,
                const std::string& stderr_path, std::chrono::milliseconds limit) {
    process::ChildProcess child(with_output_in(argv, stdout_path, stderr_path));
    if (!child.wait(limit)) {
        child.kill();
        return -1;
    }
    return child.exit_code();
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, and getsockname below reads back which one it chose.
    // Leaving out listen is what makes connections be refused.
    address.sin_port = 0;
    // The descriptor is closed by hand on failure, because a constructor that throws does not get
    // its destructor run.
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
        // send may take fewer bytes than offered, so the loop resumes at the offset reached.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the test program.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ForeignServer::ForeignServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = listen_on_loopback(port_);
    // Started last, because serve uses the socket and reply_ at once.
    thread_ = std::thread([this] { serve(); });
}

void ForeignServer::serve() {
    while (!stopping_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        if (reply_.empty()) {
            // The serve thread alone adds to held_, and the destructor reads it after the join, so
            // no lock is needed.
            held_.push_back(connection);
            continue;
        }
        pollfd incoming{connection, POLLIN, 0};
        char scratch[256];
        // Waits up to two seconds for the client to speak and replies in either case, without
        // looking at what came.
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
        // When the target cannot be reached, this client is hung up on, but the relay goes on
        // accepting others.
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
        // Any event counts, a hang-up or an error too, so that recv gets to report the end and the
        // loop is left.
        if (ends[1].revents) {
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0 || !send_all(client, std::string(buffer, static_cast<std::size_t>(n)))) break;
        }
        if (ends[0].revents) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            from_client.append(buffer, static_cast<std::size_t>(n));
            if (first_frame) {
                // A frame is a four-byte length, highest byte first, and then the message. The
                // bytes 00 00 01 2C give 256 + 44 = 300, so nothing is passed on before 304 bytes
                // have gathered in from_client.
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
                // Dropping the Hello shortens the message, so the length is written anew. Bytes
                // that arrived behind the first frame are kept, or the start of the next one would
                // be lost.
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
    // thread_ has to be joined before this loop: serve adds to relays_, and the vector must not
    // grow while it is walked.
    for (std::thread& relay : relays_) relay.join();
    ::close(fd_);
}

// ------------------------------------------------------------ PNG files

PngInfo inspect_png(const std::string& path) {
    PngInfo info;
    const std::string bytes = read_file(path);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 33 bytes are the signature of 8 and a whole IHDR chunk: 4 length, 4 type, 13 data, 4
    // checksum. The fixed offsets read below lie inside them.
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
    // PNG stores numbers highest byte first: 00 00 02 80 gives 2 * 256 + 128 = 640. The cast keeps
    // bytes from 0x80 up from turning negative.
    const auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
        return v;
    };
    // Read before libpng decodes anything, so a damaged picture still reports its stated size,
    // with decodes left false.
    info.width = be32(16);
    info.height = be32(20);

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        info.problem = std::string("libpng: ") + image.message;
        return info;
    }
    // The format must be set before PNG_IMAGE_SIZE, which works out the buffer from it: three
    // bytes a pixel for RGB.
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

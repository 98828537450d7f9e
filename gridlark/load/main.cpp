// gridlark-load: puts a gridlark-server under load from many players on
// loopback and reports what it handled.
//
// Starts the server as a child process on a free loopback port (or uses
// one given with --connect), connects --clients players from one thread,
// and lets each, --rate times a second for --seconds seconds, move its
// cursor, request the chunk under it once, and open a closed square of
// that chunk. Reported: messages per second (sent plus received by all
// players), the time from each SQUARE_OPEN to the CHUNK_BYTES that shows
// the square opened (50th and 99th percentile, maximum), and the child
// server's peak memory (VmHWM) and CPU time.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include <gk/Framing.h>
#include <gk/Utils.h>

#include "gridlark.pb.h"

namespace {

namespace asio = boost::asio;
using gk::message::MessageWrapper;
using Clock = std::chrono::steady_clock;

struct LoadOptions {
    int clients = 10;
    double seconds = 10;
    double rate = 2;
    double density = 0.15;
    // Threads for the players' side, so that the load program is not what
    // the latencies measure.
    int threads = 4;
    std::string server_program;
    std::string connect_host;
    std::uint16_t connect_port = 0;
};

// Totals over all players.
struct Tally {
    long long sent = 0;
    long long received = 0;
    long long opens = 0;
    long long unanswered = 0;
    int connected = 0;
    int joined = 0;
    int failed = 0;
    std::vector<double> latencies_ms;
};

// A pending open is given up after this long.
constexpr auto OPEN_TIMEOUT = std::chrono::seconds(5);
// Players start this many squares apart so their floods rarely meet.
constexpr int PLAYER_SPACING = 160;

class LoadPlayer : public std::enable_shared_from_this<LoadPlayer> {
public:
    LoadPlayer(asio::io_service& io, Tally& tally, int index, double rate)
        : socket_(io), timer_(io), tally_(tally), rng_(static_cast<unsigned>(index) * 7919u + 1u),
          period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))),
          input_(64 * 1024) {
        const int side = 32;
        home_x_ = (index % side - side / 2) * PLAYER_SPACING;
        home_y_ = (index / side - side / 2) * PLAYER_SPACING;
        x_ = home_x_;
        y_ = home_y_;
    }

    void start(const asio::ip::tcp::endpoint& server) {
        auto self = shared_from_this();
        socket_.async_connect(server, [self](const boost::system::error_code& ec) {
            if (ec) {
                ++self->tally_.failed;
                return;
            }
            ++self->tally_.connected;
            self->socket_.set_option(asio::ip::tcp::no_delay(true));
            MessageWrapper join;
            join.set_type(MessageWrapper::PLAYER_JOIN);
            join.mutable_playerjoin()->set_x(self->x_);
            join.mutable_playerjoin()->set_y(self->y_);
            self->send(join);
            self->read_more();
        });
    }

    // Begins the steady actions, spread over one period.
    void run() {
        timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
            period_ * std::uniform_real_distribution<double>(0, 1)(rng_)));
        arm();
    }

    void stop() {
        stopped_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (open_pending_) ++tally_.unanswered;
        open_pending_ = false;
    }

private:
    void arm() {
        auto self = shared_from_this();
        timer_.async_wait([self](const boost::system::error_code& ec) {
            if (ec || self->stopped_) return;
            self->act();
            self->timer_.expires_at(self->timer_.expiry() + self->period_);
            self->arm();
        });
    }

    void act() {
        if (!joined_) return;
        std::uniform_int_distribution<int> step(-3, 3);
        x_ += step(rng_);
        y_ += step(rng_);
        MessageWrapper move;
        move.set_type(MessageWrapper::CURSOR_MOVE);
        move.mutable_cursormove()->set_x(x_);
        move.mutable_cursormove()->set_y(y_);
        send(move);

        const gk::Coordinates chunk = gk::utils::to_chunk_coordinates(gk::Coordinates(x_, y_));
        const auto key = std::make_pair(chunk.x(), chunk.y());
        auto held = chunks_.find(key);
        if (held == chunks_.end()) {
            chunks_.emplace(key, std::string());
            MessageWrapper request;
            request.set_type(MessageWrapper::CHUNK_REQUEST);
            request.mutable_chunkrequest()->set_x(chunk.x());
            request.mutable_chunkrequest()->set_y(chunk.y());
            send(request);
            return;
        }
        if (held->second.size() != 256) return;  // asked, not yet here
        if (open_pending_) {
            if (Clock::now() - open_sent_ < OPEN_TIMEOUT) return;
            ++tally_.unanswered;
            open_pending_ = false;
        }
        // A closed square of this chunk, from a random place on.
        const int start = std::uniform_int_distribution<int>(0, 255)(rng_);
        for (int k = 0; k < 256; ++k) {
            const int i = (start + k) % 256;
            if ((held->second[static_cast<std::size_t>(i)] & 0x07) != 0) continue;
            const int ox = chunk.x() * 16 + i % 16, oy = chunk.y() * 16 + i / 16;
            if (first_open_) {
                first_open_ = false;
                MessageWrapper clear;
                clear.set_type(MessageWrapper::CLEAR_AT);
                clear.mutable_clearat()->set_x(ox);
                clear.mutable_clearat()->set_y(oy);
                send(clear);
            }
            MessageWrapper open;
            open.set_type(MessageWrapper::SQUARE_OPEN);
            open.mutable_squareopen()->set_x(ox);
            open.mutable_squareopen()->set_y(oy);
            send(open);
            ++tally_.opens;
            open_pending_ = true;
            open_chunk_ = key;
            open_index_ = i;
            open_sent_ = Clock::now();
            return;
        }
        // Nothing left to open here: walk on to the next chunk.
        x_ += 16;
    }

    void send(const MessageWrapper& msg) {
        if (stopped_) return;
        const std::vector<char> frame = gk::encode_frame(msg);
        outgoing_.insert(outgoing_.end(), frame.begin(), frame.end());
        ++tally_.sent;
        write_more();
    }

    void write_more() {
        if (writing_ || outgoing_.empty() || stopped_) return;
        in_flight_.swap(outgoing_);
        outgoing_.clear();
        writing_ = true;
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(in_flight_), [self](const boost::system::error_code& ec, std::size_t) {
            self->writing_ = false;
            self->in_flight_.clear();
            if (!ec) self->write_more();
        });
    }

    void read_more() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(input_.data() + used_, input_.size() - used_),
                                [self](const boost::system::error_code& ec, std::size_t n) {
                                    if (ec || self->stopped_) return;
                                    self->used_ += n;
                                    self->consume();
                                    self->read_more();
                                });
    }

    void consume() {
        std::size_t pos = 0;
        while (used_ - pos >= gk::FRAME_HEADER_SIZE) {
            const std::uint32_t n =
                gk::decode_frame_length(reinterpret_cast<const unsigned char*>(input_.data() + pos));
            if (gk::FRAME_HEADER_SIZE + n > input_.size()) input_.resize(gk::FRAME_HEADER_SIZE + n);
            if (used_ - pos < gk::FRAME_HEADER_SIZE + n) break;
            handle(input_.data() + pos + gk::FRAME_HEADER_SIZE, n);
            pos += gk::FRAME_HEADER_SIZE + n;
        }
        std::copy(input_.begin() + static_cast<long>(pos), input_.begin() + static_cast<long>(used_), input_.begin());
        used_ -= pos;
    }

    void handle(const char* body, std::uint32_t size) {
        ++tally_.received;
        // The type is field 1, serialized first: relayed moves are only
        // counted, not parsed.
        const auto type = size >= 2 && body[0] == 0x08 ? body[1] : 0;
        if (type != MessageWrapper::CHUNK_BYTES && type != MessageWrapper::WELCOME) return;
        MessageWrapper msg;
        if (!gk::decode_frame_body(body, size, msg)) return;
        if (msg.type() == MessageWrapper::WELCOME) {
            joined_ = true;
            ++tally_.joined;
            return;
        }
        const auto key = std::make_pair(msg.chunkbytes().x(), msg.chunkbytes().y());
        if (msg.chunkbytes().data().size() != 256) return;
        chunks_[key] = msg.chunkbytes().data();
        if (open_pending_ && key == open_chunk_ &&
            (msg.chunkbytes().data()[static_cast<std::size_t>(open_index_)] & 0x07) != 0) {
            const std::chrono::duration<double, std::milli> took = Clock::now() - open_sent_;
            tally_.latencies_ms.push_back(took.count());
            open_pending_ = false;
        }
    }

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    Tally& tally_;
    std::mt19937 rng_;
    Clock::duration period_;
    int home_x_, home_y_, x_, y_;
    bool joined_ = false;
    bool stopped_ = false;
    bool first_open_ = true;
    std::map<std::pair<int, int>, std::string> chunks_;
    bool open_pending_ = false;
    std::pair<int, int> open_chunk_;
    int open_index_ = 0;
    Clock::time_point open_sent_;
    std::vector<char> input_;
    std::size_t used_ = 0;
    std::vector<char> outgoing_, in_flight_;
    bool writing_ = false;
};

// The server under test, as a child process.
class ServerProcess {
public:
    ServerProcess(const std::string& program, double density) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::string density_text = std::to_string(density);
        std::vector<std::string> args{program, "--port", "0", "--density", density_text};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // "listening on 127.0.0.1:PORT"
        std::string line;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const auto colon = line.rfind(':');
        if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos)
            throw std::runtime_error("server did not start: " + line);
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }
    ~ServerProcess() { stop(); }

    std::uint16_t port() const { return port_; }

    std::string status_field(const std::string& name) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name + ":", 0) == 0) {
                auto value = line.substr(name.size() + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                return value;
            }
        return "?";
    }

    // User plus system CPU seconds so far.
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string default_server_program() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "gridlark-server";
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "gridlark-server";
}

const char* const USAGE =
    "Usage: gridlark-load [options]\n"
    "  --clients N       players to connect, 1 to 5000 (default 10)\n"
    "  --seconds S       length of the run, 1 to 600 (default 10)\n"
    "  --rate R          actions per second per player, 0.1 to 40 (default 2; the\n"
    "                    server drops opens over 50/s per player);\n"
    "                    each action is a cursor move and a chunk request or an open\n"
    "  --density D       mine density for the started server (default 0.15)\n"
    "  --threads T       event-loop threads for the players, 1 to 64 (default 4)\n"
    "  --server PATH     server program to start (default: gridlark-server next to this one)\n"
    "  --connect H:P     use a running server on loopback instead (no memory figures)\n"
    "Every player starts 160 squares from the next, walks by up to 3 squares per\n"
    "action, and opens a closed square of the chunk under its cursor once the\n"
    "previous open has been answered (an open unanswered for 5 s is given up).\n";

bool parse(int argc, char** argv, LoadOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || i + 1 >= argc) return false;
        const std::string value = argv[++i];
        try {
            if (arg == "--clients") o.clients = std::stoi(value);
            else if (arg == "--seconds") o.seconds = std::stod(value);
            else if (arg == "--rate") o.rate = std::stod(value);
            else if (arg == "--density") o.density = std::stod(value);
            else if (arg == "--threads") o.threads = std::stoi(value);
            else if (arg == "--server") o.server_program = value;
            else if (arg == "--connect") {
                const auto colon = value.rfind(':');
                if (colon == std::string::npos) return false;
                o.connect_host = value.substr(0, colon);
                o.connect_port = static_cast<std::uint16_t>(std::stoi(value.substr(colon + 1)));
            } else
                return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    return o.clients >= 1 && o.clients <= 5000 && o.seconds >= 1 && o.seconds <= 600 && o.rate >= 0.1 &&
           o.rate <= 40 && o.density >= 0 && o.density <= 1 && o.threads >= 1 && o.threads <= 64;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    LoadOptions options;
    if (!parse(argc, argv, options)) {
        const bool help = argc == 2 && std::string(argv[1]) == "--help";
        (help ? std::cout : std::cerr) << USAGE;
        return help ? 0 : 2;
    }
    raise_open_file_limit();

    std::unique_ptr<ServerProcess> child;
    asio::ip::tcp::endpoint server;
    try {
        if (options.connect_host.empty()) {
            child = std::make_unique<ServerProcess>(
                options.server_program.empty() ? default_server_program() : options.server_program,
                options.density);
            server = {asio::ip::address_v4::loopback(), child->port()};
        } else {
            const auto address = asio::ip::make_address(options.connect_host);
            if (!address.is_loopback()) {
                std::cerr << "gridlark-load: only loopback servers\n";
                return 2;
            }
            server = {address, options.connect_port};
        }
    } catch (const std::exception& e) {
        std::cerr << "gridlark-load: " << e.what() << "\n";
        return 1;
    }

    // Each thread owns one loop, its players and its tally; the main thread
    // touches them only between the phases, when no loop runs.
    struct Lane {
        asio::io_service io;
        Tally tally;
        std::vector<std::shared_ptr<LoadPlayer>> players;
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int t = 0; t < options.threads; ++t) lanes.push_back(std::make_unique<Lane>());
    for (int i = 0; i < options.clients; ++i) {
        Lane& lane = *lanes[static_cast<std::size_t>(i % options.threads)];
        lane.players.push_back(std::make_shared<LoadPlayer>(lane.io, lane.tally, i, options.rate));
    }
    const auto in_parallel = [&lanes](const std::function<void(Lane&)>& work) {
        std::vector<std::thread> threads;
        for (auto& lane : lanes) threads.emplace_back([&work, &lane] { work(*lane); });
        for (auto& t : threads) t.join();
    };

    // Everyone connects and joins first (bounded), then the measured run.
    in_parallel([&server](Lane& lane) {
        for (auto& p : lane.players) p->start(server);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        const auto wanted = static_cast<int>(lane.players.size());
        while (lane.tally.joined + lane.tally.failed < wanted && Clock::now() < deadline)
            lane.io.run_for(std::chrono::milliseconds(10));
    });
    Tally before;
    for (auto& lane : lanes) {
        before.sent += lane->tally.sent;
        before.received += lane->tally.received;
    }
    const double cpu_before = child ? child->cpu_seconds() : 0;
    const auto started = Clock::now();
    const auto run_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    in_parallel([run_time](Lane& lane) {
        for (auto& p : lane.players) p->run();
        lane.io.run_for(run_time);
    });
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    const double cpu_used = child ? child->cpu_seconds() - cpu_before : 0;
    in_parallel([](Lane& lane) {
        for (auto& p : lane.players) p->stop();
        lane.io.run_for(std::chrono::milliseconds(200));
    });

    Tally tally;
    for (auto& lane : lanes) {
        const Tally& t = lane->tally;
        tally.sent += t.sent;
        tally.received += t.received;
        tally.opens += t.opens;
        tally.unanswered += t.unanswered;
        tally.connected += t.connected;
        tally.joined += t.joined;
        tally.failed += t.failed;
        tally.latencies_ms.insert(tally.latencies_ms.end(), t.latencies_ms.begin(), t.latencies_ms.end());
    }
    const long long sent_before = before.sent, received_before = before.received;

    const std::string peak = child ? child->status_field("VmHWM") : "n/a";
    if (child) child->stop();

    std::sort(tally.latencies_ms.begin(), tally.latencies_ms.end());
    const long long messages = (tally.sent - sent_before) + (tally.received - received_before);
    std::printf("clients %d (connected %d, joined %d, failed %d), rate %.1f/s each, %.1f s\n", options.clients,
                tally.connected, tally.joined, tally.failed, options.rate, elapsed.count());
    std::printf("messages %lld (sent %lld, received %lld): %.0f per second\n", messages,
                tally.sent - sent_before, tally.received - received_before,
                static_cast<double>(messages) / elapsed.count());
    std::printf("opens %lld, answered %zu, unanswered %lld\n", tally.opens, tally.latencies_ms.size(),
                tally.unanswered);
    std::printf("open -> chunk bytes: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(tally.latencies_ms, 0.50), percentile(tally.latencies_ms, 0.99),
                tally.latencies_ms.empty() ? 0.0 : tally.latencies_ms.back());
    if (child)
        std::printf("server: peak memory (VmHWM) %s, CPU %.1f%% of one core\n", peak.c_str(),
                    100.0 * cpu_used / elapsed.count());
    return 0;
}

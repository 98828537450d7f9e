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
//
// With --soak a share of the clients (--misbehaving) misbehave instead, one
// way per connection, and reconnect after a short pause all run long: they
// hang up in the middle of a frame, send garbage, announce oversize bodies,
// or stop reading while they go on asking for chunks. The server's VmRSS is
// sampled meanwhile. With --world the server keeps its world in that file;
// at the end it is stopped with SIGTERM, started again on the same file, and
// every square the well-behaved players saw opened must still be opened.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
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
    // Soak run: misbehaving share of the clients, world file, samples.
    bool soak = false;
    double misbehaving = 0.3;
    std::string world_file;
    double sample_seconds = 5;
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
    long long flags = 0;
    // Well-behaved players whose connection ended while they played.
    int lost = 0;
    std::vector<double> latencies_ms;
};

// Ways a soak client misbehaves, one per connection.
enum Misbehaviour { HALF_HEADER, HALF_BODY, GARBAGE_BODY, GARBAGE_HEADER, OVERSIZE, STOP_READING, KINDS };
const char* const MISBEHAVIOUR_NAMES[KINDS] = {"half header then hang up", "half body then hang up",
                                               "garbage body",            "garbage header",
                                               "oversize body",           "stop reading"};
// Whether the server must close the connection itself for this kind.
constexpr bool SERVER_MUST_CLOSE[KINDS] = {false, false, false, true, true, true};

// Shared by every lane and read by the sampler while the lanes run.
struct SoakCounters {
    std::atomic<long long> connections{0};
    std::atomic<long long> connect_failed{0};
    std::array<std::atomic<long long>, KINDS> performed{};
    // The server ended the connection before the client gave up on it.
    std::array<std::atomic<long long>, KINDS> closed_by_server{};
    // A kind the server must close that it did not close in time.
    std::array<std::atomic<long long>, KINDS> not_closed{};
    std::atomic<int> lost_players{0};
};
SoakCounters soak_counters;

// A pending open is given up after this long.
constexpr auto OPEN_TIMEOUT = std::chrono::seconds(5);
// Players start this many squares apart so their floods rarely meet.
constexpr int PLAYER_SPACING = 160;

class LoadPlayer : public std::enable_shared_from_this<LoadPlayer> {
public:
    LoadPlayer(asio::io_service& io, Tally& tally, int index, double rate, bool soak = false)
        : soak_(soak), socket_(io), timer_(io), tally_(tally), rng_(static_cast<unsigned>(index) * 7919u + 1u),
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

    // Every square seen opened, per chunk: 256 bytes, 1 where opened.
    void collect_opened(std::map<std::pair<int, int>, std::string>& into) const {
        for (const auto& [key, data] : chunks_) {
            if (data.size() != 256) continue;
            std::string& mask = into[key];
            if (mask.empty()) mask.assign(256, '\0');
            for (std::size_t i = 0; i < 256; ++i)
                if ((data[i] & 0x07) == 1) mask[i] = 1;
        }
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
        if (soak_ && ++actions_ % 8 == 0 && !first_open_) {
            // Now and then a flag on a closed square, as players do.
            const int start = std::uniform_int_distribution<int>(0, 255)(rng_);
            for (int k = 0; k < 256; ++k) {
                const int i = (start + k) % 256;
                if ((held->second[static_cast<std::size_t>(i)] & 0x07) != 0) continue;
                MessageWrapper flag;
                flag.set_type(MessageWrapper::SQUARE_FLAG);
                flag.mutable_squareflag()->set_x(chunk.x() * 16 + i % 16);
                flag.mutable_squareflag()->set_y(chunk.y() * 16 + i / 16);
                send(flag);
                ++tally_.flags;
                return;
            }
        }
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
            if (!ec)
                self->write_more();
            else
                self->lost();
        });
    }

    void read_more() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(input_.data() + used_, input_.size() - used_),
                                [self](const boost::system::error_code& ec, std::size_t n) {
                                    if (self->stopped_) return;
                                    if (ec) {
                                        self->lost();
                                        return;
                                    }
                                    self->used_ += n;
                                    self->consume();
                                    self->read_more();
                                });
    }

    // The server ended a well-behaved player's connection.
    void lost() {
        if (stopped_ || lost_) return;
        lost_ = true;
        ++tally_.lost;
        if (soak_) ++soak_counters.lost_players;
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

    bool soak_;
    bool lost_ = false;
    long long actions_ = 0;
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

// A soak client that misbehaves on every connection it makes, one way at a
// time in turn, and connects again after a short pause until stopped.
class Misbehaver : public std::enable_shared_from_this<Misbehaver> {
public:
    Misbehaver(asio::io_service& io, const asio::ip::tcp::endpoint& server, int index, std::uint32_t max_body)
        : io_(io), server_(server), socket_(io), timer_(io), deadline_(io),
          rng_(static_cast<unsigned>(index) * 104729u + 17u), kind_(index % KINDS), max_body_(max_body),
          discard_(4096) {
        const int side = 32;
        x_ = (index % side - side / 2) * PLAYER_SPACING + 5;
        y_ = (index / side - side / 2) * PLAYER_SPACING + 5;
    }

    void start() {
        if (stopped_) return;
        const int episode = ++episode_;
        socket_ = asio::ip::tcp::socket(io_);
        boost::system::error_code ignored;
        socket_.open(asio::ip::tcp::v4(), ignored);
        if (kind_ == STOP_READING) {
            // A small receive window, so the server's queue fills soon.
            socket_.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
        }
        connected_ = false;
        auto self = shared_from_this();
        arm_deadline(episode, std::chrono::seconds(5));
        socket_.async_connect(server_, [self, episode](const boost::system::error_code& ec) {
            if (self->stopped_ || episode != self->episode_) return;
            if (ec) {
                ++soak_counters.connect_failed;
                self->finish(episode, false);
                return;
            }
            ++soak_counters.connections;
            self->connected_ = true;
            self->begin(episode);
        });
    }

    void stop() {
        stopped_ = true;
        ++episode_;
        timer_.cancel();
        deadline_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    using Bytes = std::vector<char>;

    Bytes join_frame() const {
        MessageWrapper join;
        join.set_type(MessageWrapper::PLAYER_JOIN);
        join.mutable_playerjoin()->set_x(x_);
        join.mutable_playerjoin()->set_y(y_);
        return gk::encode_frame(join);
    }

    Bytes random_bytes(std::size_t n) {
        Bytes out(n);
        std::uniform_int_distribution<int> byte(0, 255);
        for (char& c : out) c = static_cast<char>(byte(rng_));
        return out;
    }

    void begin(int episode) {
        ++soak_counters.performed[static_cast<std::size_t>(kind_)];
        Bytes out = join_frame();
        MessageWrapper move;
        move.set_type(MessageWrapper::CURSOR_MOVE);
        move.mutable_cursormove()->set_x(x_ + 1);
        move.mutable_cursormove()->set_y(y_ + 1);
        const Bytes move_frame = gk::encode_frame(move);
        if (kind_ != STOP_READING) read_until_closed(episode);
        switch (kind_) {
            case HALF_HEADER:
                out.insert(out.end(), move_frame.begin(), move_frame.begin() + 2);
                write(episode, out, [this, episode] { hang_up_soon(episode); });
                return;
            case HALF_BODY:
                out.insert(out.end(), move_frame.begin(),
                           move_frame.begin() + static_cast<long>(gk::FRAME_HEADER_SIZE + (move_frame.size() - 4) / 2));
                write(episode, out, [this, episode] { hang_up_soon(episode); });
                return;
            case GARBAGE_BODY:
            case GARBAGE_HEADER:
                arm_deadline(episode, std::chrono::seconds(5));
                write(episode, out, [this, episode] { garbage(episode, 200); });
                return;
            case OVERSIZE: {
                const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(max_body_ + 1, 0xffffffffu)(rng_);
                Bytes header(gk::FRAME_HEADER_SIZE);
                gk::encode_frame_length(size, reinterpret_cast<unsigned char*>(header.data()));
                out.insert(out.end(), header.begin(), header.end());
                const Bytes some = random_bytes(64);
                out.insert(out.end(), some.begin(), some.end());
                arm_deadline(episode, std::chrono::seconds(5));
                write(episode, out, [] {});
                return;
            }
            case STOP_READING:
                // Long enough for the server's bound on unread bytes to act.
                arm_deadline(episode, std::chrono::seconds(90));
                write(episode, out, [this, episode] { keep_asking(episode); });
                return;
            default: return;
        }
    }

    // Closes after a moment, half the time with a reset instead of a FIN.
    void hang_up_soon(int episode) {
        timer_.expires_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 100)(rng_)));
        auto self = shared_from_this();
        timer_.async_wait([self, episode](const boost::system::error_code& ec) {
            if (ec || self->stopped_ || episode != self->episode_) return;
            if (std::uniform_int_distribution<int>(0, 1)(self->rng_) == 1) {
                boost::system::error_code ignored;
                self->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
            }
            self->finish(episode, false);
        });
    }

    // Frames of random bytes with a valid length, or random headers, every
    // few milliseconds until the server closes the connection.
    void garbage(int episode, int left) {
        if (left <= 0) return;  // the deadline ends it
        Bytes out;
        if (kind_ == GARBAGE_BODY) {
            const auto size = std::uniform_int_distribution<std::uint32_t>(1, std::min<std::uint32_t>(64, max_body_))(rng_);
            out.resize(gk::FRAME_HEADER_SIZE);
            gk::encode_frame_length(size, reinterpret_cast<unsigned char*>(out.data()));
            const Bytes body = random_bytes(size);
            out.insert(out.end(), body.begin(), body.end());
        } else {
            out = random_bytes(gk::FRAME_HEADER_SIZE + 32);
        }
        write(episode, out, [this, episode, left] {
            timer_.expires_after(std::chrono::milliseconds(10));
            auto self = shared_from_this();
            timer_.async_wait([self, episode, left](const boost::system::error_code& ec) {
                if (ec || self->stopped_ || episode != self->episode_) return;
                self->garbage(episode, left - 1);
            });
        });
    }

    // Cursor moves and chunk requests near the cursor, within the server's
    // budgets, never reading; ends when a write fails (the server closed).
    void keep_asking(int episode) {
        Bytes out;
        for (int k = 0; k < 2; ++k) {
            MessageWrapper request;
            request.set_type(MessageWrapper::CHUNK_REQUEST);
            const gk::Coordinates chunk = gk::utils::to_chunk_coordinates(gk::Coordinates(x_, y_));
            request.mutable_chunkrequest()->set_x(chunk.x() + (asked_ % 5) - 2);
            request.mutable_chunkrequest()->set_y(chunk.y() + (asked_ / 5 % 5) - 2);
            ++asked_;
            const Bytes frame = gk::encode_frame(request);
            out.insert(out.end(), frame.begin(), frame.end());
        }
        if (asked_ % 100 == 0) {
            MessageWrapper move;
            move.set_type(MessageWrapper::CURSOR_MOVE);
            move.mutable_cursormove()->set_x(x_ + static_cast<int>(asked_ / 100 % 3));
            move.mutable_cursormove()->set_y(y_);
            const Bytes frame = gk::encode_frame(move);
            out.insert(out.end(), frame.begin(), frame.end());
        }
        write(episode, out, [this, episode] {
            timer_.expires_after(std::chrono::milliseconds(5));
            auto self = shared_from_this();
            timer_.async_wait([self, episode](const boost::system::error_code& ec) {
                if (ec || self->stopped_ || episode != self->episode_) return;
                self->keep_asking(episode);
            });
        });
    }

    // Reads and discards; the end of the stream is the server's close.
    void read_until_closed(int episode) {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(discard_), [self, episode](const boost::system::error_code& ec,
                                                                        std::size_t) {
            if (self->stopped_ || episode != self->episode_) return;
            if (ec) {
                self->finish(episode, true);
                return;
            }
            self->read_until_closed(episode);
        });
    }

    void write(int episode, Bytes bytes, std::function<void()> then) {
        auto data = std::make_shared<Bytes>(std::move(bytes));
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(*data),
                          [self, episode, data, then](const boost::system::error_code& ec, std::size_t) {
                              if (self->stopped_ || episode != self->episode_) return;
                              if (ec) {
                                  self->finish(episode, true);
                                  return;
                              }
                              then();
                          });
    }

    void arm_deadline(int episode, Clock::duration after) {
        deadline_.expires_after(after);
        auto self = shared_from_this();
        deadline_.async_wait([self, episode](const boost::system::error_code& ec) {
            if (ec || self->stopped_ || episode != self->episode_) return;
            self->finish(episode, false);
        });
    }

    // Ends this connection (closed by the server or not) and starts the
    // next one, of the next kind, after a short pause.
    void finish(int episode, bool by_server) {
        if (stopped_ || episode != episode_) return;
        const auto kind = static_cast<std::size_t>(kind_);
        if (connected_ && by_server) ++soak_counters.closed_by_server[kind];
        else if (connected_ && SERVER_MUST_CLOSE[kind_]) ++soak_counters.not_closed[kind];
        connected_ = false;
        const int next = ++episode_;
        timer_.cancel();
        deadline_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        kind_ = (kind_ + 1) % KINDS;
        timer_.expires_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 500)(rng_)));
        auto self = shared_from_this();
        timer_.async_wait([self, next](const boost::system::error_code& ec) {
            if (ec || self->stopped_ || next != self->episode_) return;
            self->start();
        });
    }

    asio::io_service& io_;
    asio::ip::tcp::endpoint server_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    asio::steady_timer deadline_;
    std::mt19937 rng_;
    int kind_;
    std::uint32_t max_body_;
    int x_, y_;
    int episode_ = 0;
    bool stopped_ = false;
    bool connected_ = false;
    long long asked_ = 0;
    Bytes discard_;
};

// The server under test, as a child process.
class ServerProcess {
public:
    // `extra` is appended to the arguments. With `capture_errors` the
    // server's stderr is read here and its closes of misbehaving
    // connections counted (see closes()); otherwise it is the caller's.
    ServerProcess(const std::string& program, double density, const std::vector<std::string>& extra = {},
                  bool capture_errors = false) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        int err[2] = {-1, -1};
        if (capture_errors && ::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            throw std::runtime_error("pipe failed");
        }
        std::string density_text = std::to_string(density);
        std::vector<std::string> args{program, "--port", "0", "--density", density_text};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The server ends with this program, however this one ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out[1], STDOUT_FILENO);
            if (err[1] >= 0) ::dup2(err[1], STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (err[1] >= 0) {
            ::close(err[1]);
            const int fd = err[0];
            errors_thread_ = std::thread([this, fd] { read_errors(fd); });
        }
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
        if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
            stop();
            throw std::runtime_error("server did not start: " + line + last_errors());
        }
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

    // SIGTERM, and SIGKILL if it has not ended within 20 s. The exit
    // status (see exit_status()) tells how it ended.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (pid_ > 0 && Clock::now() < deadline) {
                if (::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
                else std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                pid_ = -1;
            }
        }
        if (errors_thread_.joinable()) errors_thread_.join();
    }

    // False once the server has ended (by itself, or stopped).
    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }

    // "exit 0", "signal 11", ... for an ended server.
    std::string exit_status() const {
        if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
        if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
        return "unknown";
    }
    bool exited_cleanly() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

    // Closes of misbehaving connections the server logged, by reason.
    std::map<std::string, long long> closes() const {
        std::lock_guard<std::mutex> lock(errors_mutex_);
        return closes_;
    }
    long long total_closes() const {
        long long n = 0;
        for (const auto& [why, count] : closes()) n += count;
        return n;
    }
    // Its other warnings and errors, the last few.
    std::string last_errors() const {
        std::lock_guard<std::mutex> lock(errors_mutex_);
        std::string text;
        for (const auto& line : other_errors_) text += "\n  server: " + line;
        return text;
    }

private:
    static std::string close_reason(const std::string& line) {
        static const std::pair<const char*, const char*> reasons[] = {
            {"is over the limit", "oversize body"},
            {"does not parse", "unparsable body"},
            {"queued unread", "not reading"},
            {"without a known type", "no type"},
            {"may not send", "server-only type"},
            {"dropped requests", "too many dropped requests"}};
        for (const auto& [needle, name] : reasons)
            if (line.find(needle) != std::string::npos) return name;
        return "other";
    }

    void read_errors(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = buffer.find('\n')) != std::string::npos) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                std::lock_guard<std::mutex> lock(errors_mutex_);
                if (line.find("Closing connection of player") != std::string::npos) {
                    ++closes_[close_reason(line)];
                } else if (!line.empty()) {
                    other_errors_.push_back(line);
                    if (other_errors_.size() > 5) other_errors_.erase(other_errors_.begin());
                }
            }
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int status_ = 0;
    std::uint16_t port_ = 0;
    std::thread errors_thread_;
    mutable std::mutex errors_mutex_;
    std::map<std::string, long long> closes_;
    std::vector<std::string> other_errors_;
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
    "previous open has been answered (an open unanswered for 5 s is given up).\n"
    "Soak run (exits 1 on a fault: server ended, well-behaved player disconnected,\n"
    "misbehaving connection not closed, opened squares lost across a restart):\n"
    "  --soak            a share of the clients misbehave, reconnecting all run long;\n"
    "                    --seconds may go up to 3600\n"
    "  --misbehaving F   that share, 0 to 1 (default 0.3)\n"
    "  --world FILE      start the server with --world FILE; at the\n"
    "                    end stop it (SIGTERM), start it again on FILE and check that\n"
    "                    every square the players saw opened is still opened\n"
    "  --sample S        seconds between VmRSS samples of the server (default 5)\n"
    "e.g. gridlark-load --soak --clients 300 --seconds 600 --misbehaving 0.3 --world w.json\n";

bool parse(int argc, char** argv, LoadOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--soak") {
            o.soak = true;
            continue;
        }
        if (arg == "--help" || i + 1 >= argc) return false;
        const std::string value = argv[++i];
        try {
            if (arg == "--clients") o.clients = std::stoi(value);
            else if (arg == "--seconds") o.seconds = std::stod(value);
            else if (arg == "--rate") o.rate = std::stod(value);
            else if (arg == "--density") o.density = std::stod(value);
            else if (arg == "--threads") o.threads = std::stoi(value);
            else if (arg == "--server") o.server_program = value;
            else if (arg == "--misbehaving") o.misbehaving = std::stod(value);
            else if (arg == "--world") o.world_file = value;
            else if (arg == "--sample") o.sample_seconds = std::stod(value);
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
    if (o.soak && !o.connect_host.empty()) return false;  // it samples and restarts its own server
    if (!o.soak && (!o.world_file.empty())) return false;
    return o.clients >= 1 && o.clients <= 5000 && o.seconds >= 1 && o.seconds <= (o.soak ? 3600 : 600) &&
           o.misbehaving >= 0 && o.misbehaving <= 1 && o.sample_seconds >= 0.5 && o.sample_seconds <= 600 &&
           o.rate >= 0.1 &&
           o.rate <= 40 && o.density >= 0 && o.density <= 1 && o.threads >= 1 && o.threads <= 64;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}


// Largest body the started server accepts (its default bound).
constexpr std::uint32_t SERVER_MAX_BODY = 1024;

long long kilobytes(const std::string& status_value) {
    try {
        return std::stoll(status_value);
    } catch (const std::exception&) {
        return -1;
    }
}

// A blocking loopback connection with time-outs, for the check after the
// restart.
class CheckClient {
public:
    explicit CheckClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect to the restarted server");
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~CheckClient() { ::close(fd_); }
    CheckClient(const CheckClient&) = delete;
    CheckClient& operator=(const CheckClient&) = delete;

    void send(const MessageWrapper& msg) {
        const std::vector<char> frame = gk::encode_frame(msg);
        std::size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the restarted server closed the connection");
            done += static_cast<std::size_t>(n);
        }
    }

    // The next message, or false at the deadline.
    bool receive(MessageWrapper& msg, Clock::time_point deadline) {
        for (;;) {
            if (input_.size() >= gk::FRAME_HEADER_SIZE) {
                const std::uint32_t size = gk::decode_frame_length(reinterpret_cast<const unsigned char*>(input_.data()));
                if (size > gk::MAX_FRAME_BODY) throw std::runtime_error("oversize frame from the server");
                if (input_.size() >= gk::FRAME_HEADER_SIZE + size) {
                    const bool ok = gk::decode_frame_body(input_.data() + gk::FRAME_HEADER_SIZE, size, msg);
                    input_.erase(input_.begin(), input_.begin() + static_cast<long>(gk::FRAME_HEADER_SIZE + size));
                    if (!ok) throw std::runtime_error("unparsable frame from the server");
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
            if (ready <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the restarted server closed the connection");
            input_.insert(input_.end(), buffer, buffer + n);
        }
    }

private:
    int fd_ = -1;
    std::vector<char> input_;
};

// Asks the server on `port` for every chunk in `opened` and counts the
// squares recorded there as opened that are not opened now.
struct WorldCheck {
    long long chunks = 0, squares = 0, lost = 0, chunks_unanswered = 0;
};
WorldCheck check_world(std::uint16_t port, const std::map<std::pair<int, int>, std::string>& opened) {
    WorldCheck result;
    CheckClient client(port);
    MessageWrapper join;
    join.set_type(MessageWrapper::PLAYER_JOIN);
    client.send(join);
    MessageWrapper msg;
    const auto welcome_deadline = Clock::now() + std::chrono::seconds(10);
    bool welcomed = false;
    while (!welcomed && client.receive(msg, welcome_deadline)) welcomed = msg.type() == MessageWrapper::WELCOME;
    if (!welcomed) throw std::runtime_error("no WELCOME from the restarted server");

    std::vector<std::pair<int, int>> wanted;
    for (const auto& [key, mask] : opened)
        if (mask.find('\1') != std::string::npos) wanted.push_back(key);
    // Within the server's chunk request budget (512/s, bursts of 1024) and
    // radius (32 chunks from the cursor).
    constexpr std::size_t BATCH = 400;
    gk::Coordinates cursor_chunk(0, 0);
    for (std::size_t first = 0; first < wanted.size(); first += BATCH) {
        const auto batch_started = Clock::now();
        std::set<std::pair<int, int>> waiting;
        for (std::size_t i = first; i < std::min(wanted.size(), first + BATCH); ++i) {
            const auto& [cx, cy] = wanted[i];
            if (std::max(std::llabs(static_cast<long long>(cx) - cursor_chunk.x()),
                         std::llabs(static_cast<long long>(cy) - cursor_chunk.y())) > 30) {
                MessageWrapper move;
                move.set_type(MessageWrapper::CURSOR_MOVE);
                move.mutable_cursormove()->set_x(cx * 16 + 8);
                move.mutable_cursormove()->set_y(cy * 16 + 8);
                client.send(move);
                cursor_chunk = gk::Coordinates(cx, cy);
            }
            MessageWrapper request;
            request.set_type(MessageWrapper::CHUNK_REQUEST);
            request.mutable_chunkrequest()->set_x(cx);
            request.mutable_chunkrequest()->set_y(cy);
            client.send(request);
            waiting.insert(wanted[i]);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!waiting.empty() && client.receive(msg, deadline)) {
            if (msg.type() != MessageWrapper::CHUNK_BYTES) continue;
            const auto key = std::make_pair(msg.chunkbytes().x(), msg.chunkbytes().y());
            if (waiting.erase(key) == 0) continue;
            const std::string& data = msg.chunkbytes().data();
            const std::string& mask = opened.at(key);
            ++result.chunks;
            for (std::size_t i = 0; i < 256; ++i) {
                if (mask[i] != 1) continue;
                ++result.squares;
                if (data.size() != 256 || (data[i] & 0x07) != 1) ++result.lost;
            }
        }
        result.chunks_unanswered += static_cast<long long>(waiting.size());
        const auto pace = batch_started + std::chrono::seconds(1);
        if (first + BATCH < wanted.size() && Clock::now() < pace) std::this_thread::sleep_until(pace);
    }
    return result;
}

// Starts every player of one loop and runs that loop until each has joined
// or failed, for 30 s at most.
void start_and_join(asio::io_service& io, const Tally& tally,
                    const std::vector<std::shared_ptr<LoadPlayer>>& players,
                    const asio::ip::tcp::endpoint& server) {
    for (auto& p : players) p->start(server);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    const auto wanted = static_cast<int>(players.size());
    while (tally.joined + tally.failed < wanted && Clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(10));
}

int run_soak(const LoadOptions& options) {
    const std::string program = options.server_program.empty() ? default_server_program() : options.server_program;
    std::vector<std::string> extra;
    if (!options.world_file.empty()) extra = {"--world", options.world_file};
    std::unique_ptr<ServerProcess> child;
    try {
        child = std::make_unique<ServerProcess>(program, options.density, extra, true);
    } catch (const std::exception& e) {
        std::cerr << "gridlark-load: " << e.what() << "\n";
        return 1;
    }
    const asio::ip::tcp::endpoint server{asio::ip::address_v4::loopback(), child->port()};
    const int bad = static_cast<int>(options.clients * options.misbehaving + 0.5);
    const int good = options.clients - bad;

    struct Lane {
        asio::io_service io;
        Tally tally;
        std::vector<std::shared_ptr<LoadPlayer>> players;
        std::vector<std::shared_ptr<Misbehaver>> misbehavers;
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int t = 0; t < options.threads; ++t) lanes.push_back(std::make_unique<Lane>());
    for (int i = 0; i < good; ++i) {
        Lane& lane = *lanes[static_cast<std::size_t>(i % options.threads)];
        lane.players.push_back(std::make_shared<LoadPlayer>(lane.io, lane.tally, i, options.rate, true));
    }
    for (int i = 0; i < bad; ++i) {
        Lane& lane = *lanes[static_cast<std::size_t>(i % options.threads)];
        lane.misbehavers.push_back(std::make_shared<Misbehaver>(lane.io, server, good + i, SERVER_MAX_BODY));
    }
    const auto in_parallel = [&lanes](const std::function<void(Lane&)>& work) {
        std::vector<std::thread> threads;
        for (auto& lane : lanes) threads.emplace_back([&work, &lane] { work(*lane); });
        for (auto& t : threads) t.join();
    };

    std::printf("soak: %d well-behaved players, %d misbehaving clients, %.0f s, server VmRSS sampled every %.0f s%s%s\n",
                good, bad, options.seconds, options.sample_seconds, options.world_file.empty() ? "" : ", world ",
                options.world_file.c_str());
    std::fflush(stdout);

    in_parallel([&server](Lane& lane) { start_and_join(lane.io, lane.tally, lane.players, server); });
    Tally before;
    for (auto& lane : lanes) {
        before.sent += lane->tally.sent;
        before.received += lane->tally.received;
        before.joined += lane->tally.joined;
    }

    const double cpu_before = child->cpu_seconds();
    const auto started = Clock::now();
    const auto run_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    const auto run_end = started + run_time;
    std::atomic<bool> abort{false};
    std::vector<std::thread> threads;
    for (auto& lane_ptr : lanes) {
        Lane* lane = lane_ptr.get();
        threads.emplace_back([lane, run_end, &abort] {
            for (auto& p : lane->players) p->run();
            for (auto& m : lane->misbehavers) m->start();
            while (Clock::now() < run_end && !abort) lane->io.run_for(std::chrono::milliseconds(100));
        });
    }

    // The sampler, on this thread, while the lanes run.
    const double warmup = std::min(60.0, options.seconds / 3);
    double warm_at = 0;
    long long rss_warm = -1, rss_end = -1, rss_min_after_warm = -1, rss_max_after_warm = -1;
    bool server_died = false;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.sample_seconds));
    auto next_sample = started + period;
    for (;;) {
        const auto now = Clock::now();
        if (now >= run_end) break;
        std::this_thread::sleep_until(std::min(next_sample, run_end));
        if (Clock::now() < next_sample && Clock::now() < run_end) continue;
        next_sample += period;
        const double t = std::chrono::duration<double>(Clock::now() - started).count();
        if (!child->running()) {
            std::printf("%7.1f s  server ended during the run: %s%s\n", t, child->exit_status().c_str(),
                        child->last_errors().c_str());
            server_died = true;
            abort = true;
            break;
        }
        const long long rss = kilobytes(child->status_field("VmRSS"));
        if (t >= warmup) {
            if (rss_warm < 0) {
                rss_warm = rss;
                warm_at = t;
            }
            rss_min_after_warm = rss_min_after_warm < 0 ? rss : std::min(rss_min_after_warm, rss);
            rss_max_after_warm = std::max(rss_max_after_warm, rss);
        }
        rss_end = rss;
        std::printf("%7.1f s  VmRSS %8lld kB  closed by server %7lld  misbehaving connections %7lld  "
                    "well-behaved lost %d\n",
                    t, rss, child->total_closes(), soak_counters.connections.load(),
                    soak_counters.lost_players.load());
        std::fflush(stdout);
    }
    for (auto& t : threads) t.join();
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    const std::string peak = server_died ? "n/a" : child->status_field("VmHWM");
    const double cpu_used = server_died ? 0 : child->cpu_seconds() - cpu_before;
    if (!server_died) rss_end = kilobytes(child->status_field("VmRSS"));
    const long long lost_during_run = soak_counters.lost_players.load();
    in_parallel([](Lane& lane) {
        for (auto& p : lane.players) p->stop();
        for (auto& m : lane.misbehavers) m->stop();
        lane.io.run_for(std::chrono::milliseconds(200));
    });

    // What the server keeps once every client has gone.
    long long rss_idle = -1;
    if (!server_died) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rss_idle = kilobytes(child->status_field("VmRSS"));
    }

    Tally tally;
    std::map<std::pair<int, int>, std::string> opened;
    for (auto& lane : lanes) {
        const Tally& t = lane->tally;
        tally.sent += t.sent;
        tally.received += t.received;
        tally.opens += t.opens;
        tally.flags += t.flags;
        tally.unanswered += t.unanswered;
        tally.connected += t.connected;
        tally.joined += t.joined;
        tally.failed += t.failed;
        tally.latencies_ms.insert(tally.latencies_ms.end(), t.latencies_ms.begin(), t.latencies_ms.end());
        for (auto& p : lane->players) p->collect_opened(opened);
    }
    std::sort(tally.latencies_ms.begin(), tally.latencies_ms.end());
    const long long messages = (tally.sent - before.sent) + (tally.received - before.received);

    // The server saves on SIGTERM; it must end cleanly.
    child->stop();
    const bool clean_exit = !server_died && child->exited_cleanly();
    const auto closes = child->closes();
    const std::string stop_status = child->exit_status();

    std::printf("well-behaved: %d players (connected %d, joined %d, failed %d), lost during the run %lld\n", good,
                tally.connected, tally.joined, tally.failed, lost_during_run);
    std::printf("messages %lld (sent %lld, received %lld): %.0f per second over %.1f s\n", messages,
                tally.sent - before.sent, tally.received - before.received,
                static_cast<double>(messages) / elapsed.count(), elapsed.count());
    std::printf("opens %lld, answered %zu, unanswered %lld, flags %lld\n", tally.opens, tally.latencies_ms.size(),
                tally.unanswered, tally.flags);
    std::printf("open -> chunk bytes: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(tally.latencies_ms, 0.50),
                percentile(tally.latencies_ms, 0.99), tally.latencies_ms.empty() ? 0.0 : tally.latencies_ms.back());
    std::printf("server VmRSS: %lld kB at %.0f s (after warm-up), %lld kB at the end (after warm-up: min %lld, "
                "max %lld); VmHWM %s; %lld kB 2 s after every client left\n",
                rss_warm, warm_at, rss_end, rss_min_after_warm, rss_max_after_warm, peak.c_str(), rss_idle);
    std::printf("server CPU %.1f%% of one core\n", 100.0 * cpu_used / elapsed.count());
    std::printf("misbehaving connections %lld (connect failures %lld)\n", soak_counters.connections.load(),
                soak_counters.connect_failed.load());
    long long not_closed = 0;
    for (int k = 0; k < KINDS; ++k) {
        const auto i = static_cast<std::size_t>(k);
        not_closed += soak_counters.not_closed[i];
        std::printf("  %-26s performed %7lld, closed by the server %7lld%s\n", MISBEHAVIOUR_NAMES[k],
                    soak_counters.performed[i].load(), soak_counters.closed_by_server[i].load(),
                    SERVER_MUST_CLOSE[k] ? (", not closed in time " + std::to_string(soak_counters.not_closed[i])).c_str()
                                         : "");
    }
    std::printf("closes logged by the server:");
    if (closes.empty()) std::printf(" none");
    for (const auto& [why, count] : closes) std::printf(" %s %lld;", why.c_str(), count);
    std::printf("\nserver stopped: %s\n", stop_status.c_str());

    bool failed = false;
    const auto fault = [&failed](const std::string& what) {
        std::printf("FAULT: %s\n", what.c_str());
        failed = true;
    };
    if (server_died) fault("the server ended during the run");
    else if (!clean_exit) fault("the server did not end cleanly on SIGTERM (" + stop_status + ")");
    if (tally.joined < good) fault("not every well-behaved player joined");
    if (lost_during_run > 0) fault(std::to_string(lost_during_run) + " well-behaved players lost their connection");
    if (not_closed > 0) fault(std::to_string(not_closed) + " misbehaving connections were not closed by the server");
    if (tally.latencies_ms.empty()) fault("no open was answered");
    for (int k = 0; k < KINDS && bad > 0 && options.seconds >= 10; ++k)
        if (soak_counters.performed[static_cast<std::size_t>(k)] == 0)
            fault(std::string("no \"") + MISBEHAVIOUR_NAMES[k] + "\" was performed");

    if (!options.world_file.empty() && clean_exit) {
        try {
            ServerProcess again(program, options.density, extra, true);
            const WorldCheck check = check_world(again.port(), opened);
            again.stop();
            std::printf("world after restart: %lld opened squares checked in %lld chunks, %lld lost, %lld chunks "
                        "unanswered\n",
                        check.squares, check.chunks, check.lost, check.chunks_unanswered);
            if (check.lost > 0) fault(std::to_string(check.lost) + " opened squares lost across the restart");
            if (check.chunks_unanswered > 0) fault("chunks unanswered after the restart");
            if (check.squares == 0) fault("no opened square to check after the restart");
        } catch (const std::exception& e) {
            fault(std::string("world check after restart: ") + e.what());
        }
    }
    return failed ? 1 : 0;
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
    if (options.soak) return run_soak(options);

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
    in_parallel([&server](Lane& lane) { start_and_join(lane.io, lane.tally, lane.players, server); });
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
        tally.lost += t.lost;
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
    if (tally.lost > 0) std::printf("players whose connection ended during the run: %d\n", tally.lost);
    std::printf("open -> chunk bytes: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(tally.latencies_ms, 0.50), percentile(tally.latencies_ms, 0.99),
                tally.latencies_ms.empty() ? 0.0 : tally.latencies_ms.back());
    if (child)
        std::printf("server: peak memory (VmHWM) %s, CPU %.1f%% of one core\n", peak.c_str(),
                    100.0 * cpu_used / elapsed.count());
    return 0;
}

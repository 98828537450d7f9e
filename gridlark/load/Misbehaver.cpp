/*
 * Makes connections that break the protocol on purpose and counts how the server reacts. start()
 * connects, begin() joins as a player and carries out the current kind of misbehaviour, and
 * finish() records the outcome, picks the next kind and schedules start() again. Reads, writes and
 * timers overlap, so their handlers carry the episode number they were started with and do nothing
 * once episode_ has moved on. The handlers hold a shared_ptr to the object, so it must be owned by
 * one before start(). Nothing here is locked apart from the atomic counters, so calls belong on
 * the loop's thread.
 */
#include "Misbehaver.h"

#include <algorithm>

#include <gk/Utils.h>

#include "Player.h"

namespace gk::load {

// Indexed by Misbehaviour, like the table below: both must keep the order of the enum.
const char* const MISBEHAVIOUR_NAMES[KINDS] = {"half header then hang up", "half body then hang up",
                                               "garbage body",            "garbage header",
                                               "oversize body",           "stop reading"};
const bool SERVER_MUST_CLOSE[KINDS] = {false, false, false, true, true, true};

// The generator is seeded from the index alone, so a client draws the same sequence in every run.
// The first kind also comes from the index, which spreads the clients over the six kinds: client 7
// begins with kind 1.
Misbehaver::Misbehaver(asio::io_service& io, SoakCounters& counters, const asio::ip::tcp::endpoint& server,
                       const asio::ip::address_v4& source, int index, std::uint32_t max_body)
    : io_(io), counters_(counters), server_(server), source_(source), socket_(io), timer_(io), deadline_(io),
      rng_(static_cast<unsigned>(index) * 104729u + 17u), kind_(index % KINDS), max_body_(max_body),
      discard_(4096) {
    // Next to where the well-behaved player of the same number would be.
    std::tie(x_, y_) = player_home(index);
    x_ += 5;
    y_ += 5;
}

void Misbehaver::start() {
    if (stopped_) return;
    // Taking a new number here makes handlers left over from the previous connection stale.
    const int episode = ++episode_;
    socket_ = asio::ip::tcp::socket(io_);
    boost::system::error_code ignored;
    open_bound(socket_, source_, ignored);
    if (kind_ == STOP_READING) {
        // A small receive window, so the server's queue fills soon.
        socket_.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
    }
    connected_ = false;
    auto self = shared_from_this();
    // Bounds the connect. The two kinds that hang up keep this deadline; the others replace it in
    // begin().
    arm_deadline(episode, std::chrono::seconds(5));
    socket_.async_connect(server_, [self, episode](const boost::system::error_code& ec) {
        if (self->stopped_ || episode != self->episode_) return;
        if (ec) {
            ++self->counters_.connect_failed;
            // connected_ is still false, so finish() counts no outcome and only arranges the next
            // attempt, with the next kind.
            self->finish(episode, false);
            return;
        }
        ++self->counters_.connections;
        self->connected_ = true;
        self->begin(episode);
    });
}

void Misbehaver::stop() {
    stopped_ = true;
    ++episode_;
    timer_.cancel();
    deadline_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

Misbehaver::Bytes Misbehaver::join_frame() const {
    MessageWrapper join;
    join.set_type(MessageWrapper::PLAYER_JOIN);
    join.mutable_playerjoin()->set_x(x_);
    join.mutable_playerjoin()->set_y(y_);
    return gk::encode_frame(join);
}

Misbehaver::Bytes Misbehaver::random_bytes(std::size_t n) {
    Bytes out(n);
    std::uniform_int_distribution<int> byte(0, 255);
    for (char& c : out) c = static_cast<char>(byte(rng_));
    return out;
}

void Misbehaver::begin(int episode) {
    ++counters_.performed[static_cast<std::size_t>(kind_)];
    // Every kind starts with a valid join, so the server meets the bad bytes from a player that
    // has joined.
    Bytes out = join_frame();
    MessageWrapper move;
    move.set_type(MessageWrapper::CURSOR_MOVE);
    move.mutable_cursormove()->set_x(x_ + 1);
    move.mutable_cursormove()->set_y(y_ + 1);
    const Bytes move_frame = gk::encode_frame(move);
    // A pending read is how the server's close is noticed. The kind that stops reading learns of
    // it only from a failed write.
    if (kind_ != STOP_READING) read_until_closed(episode);
    switch (kind_) {
        case HALF_HEADER:
            // Two bytes of the move's length header, so the server is left waiting for the rest of
            // it.
            out.insert(out.end(), move_frame.begin(), move_frame.begin() + 2);
            write(episode, out, [this, episode] { hang_up_soon(episode); });
            return;
        case HALF_BODY:
            // The whole header and half of the body: with a 4-byte header and a 10-byte body, 9 of
            // the 14 bytes are sent.
            out.insert(out.end(), move_frame.begin(),
                       move_frame.begin() + static_cast<long>(gk::FRAME_HEADER_SIZE + (move_frame.size() - 4) / 2));
            write(episode, out, [this, episode] { hang_up_soon(episode); });
            return;
        case GARBAGE_BODY:
        case GARBAGE_HEADER:
            arm_deadline(episode, std::chrono::seconds(5));
            // 200 rounds at least 10 ms apart take two seconds or more; after the last one the
            // connection just waits for the server or the deadline.
            write(episode, out, [this, episode] { garbage(episode, 200); });
            return;
        case OVERSIZE: {
            // Draws a length above the limit. max_body_ must be below the 32-bit maximum, or the
            // lower bound would wrap to 0.
            const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(max_body_ + 1, 0xffffffffu)(rng_);
            Bytes header(gk::FRAME_HEADER_SIZE);
            gk::encode_frame_length(size, reinterpret_cast<unsigned char*>(header.data()));
            out.insert(out.end(), header.begin(), header.end());
            const Bytes some = random_bytes(64);
            out.insert(out.end(), some.begin(), some.end());
            arm_deadline(episode, std::chrono::seconds(5));
            // Nothing follows the write: the server's close, seen by the read, or the deadline
            // ends the episode.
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

void Misbehaver::hang_up_soon(int episode) {
    timer_.expires_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 100)(rng_)));
    auto self = shared_from_this();
    timer_.async_wait([self, episode](const boost::system::error_code& ec) {
        if (ec || self->stopped_ || episode != self->episode_) return;
        if (std::uniform_int_distribution<int>(0, 1)(self->rng_) == 1) {
            boost::system::error_code ignored;
            // With a linger time of 0 the close in finish() sends a reset instead of a normal end
            // of stream.
            self->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        self->finish(episode, false);
    });
}

void Misbehaver::garbage(int episode, int left) {
    if (left <= 0) return;  // the deadline ends it
    Bytes out;
    if (kind_ == GARBAGE_BODY) {
        // The length is within the limit, so only the body is wrong. max_body_ must be at least 1
        // for the range to be valid.
        const auto size = std::uniform_int_distribution<std::uint32_t>(1, std::min<std::uint32_t>(64, max_body_))(rng_);
        out.resize(gk::FRAME_HEADER_SIZE);
        gk::encode_frame_length(size, reinterpret_cast<unsigned char*>(out.data()));
        const Bytes body = random_bytes(size);
        out.insert(out.end(), body.begin(), body.end());
    } else {
        out = random_bytes(gk::FRAME_HEADER_SIZE + 32);
    }
    // The bare this is enough here, since the handler in write() holds a shared_ptr while it calls
    // the continuation.
    write(episode, out, [this, episode, left] {
        timer_.expires_after(std::chrono::milliseconds(10));
        auto self = shared_from_this();
        timer_.async_wait([self, episode, left](const boost::system::error_code& ec) {
            if (ec || self->stopped_ || episode != self->episode_) return;
            self->garbage(episode, left - 1);
        });
    });
}

void Misbehaver::keep_asking(int episode) {
    Bytes out;
    for (int k = 0; k < 2; ++k) {
        MessageWrapper request;
        request.set_type(MessageWrapper::CHUNK_REQUEST);
        const gk::Coordinates chunk = gk::utils::to_chunk_coordinates(gk::Coordinates(x_, y_));
        // Walks through the 5 by 5 chunks around the player, row by row: asked_ = 7 gives offsets
        // 0 in x and -1 in y.
        request.mutable_chunkrequest()->set_x(chunk.x() + (asked_ % 5) - 2);
        request.mutable_chunkrequest()->set_y(chunk.y() + (asked_ / 5 % 5) - 2);
        ++asked_;
        const Bytes frame = gk::encode_frame(request);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    // asked_ grows by 2 a round, so this holds every 50th round. The cursor's x offset then goes
    // 1, 2, 0 and round again.
    if (asked_ % 100 == 0) {
        MessageWrapper move;
        move.set_type(MessageWrapper::CURSOR_MOVE);
        move.mutable_cursormove()->set_x(x_ + static_cast<int>(asked_ / 100 % 3));
        move.mutable_cursormove()->set_y(y_);
        const Bytes frame = gk::encode_frame(move);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    // The next round is scheduled only once this one is written, so at most two requests go out
    // per 5 ms and a blocked write stops the asking.
    write(episode, out, [this, episode] {
        timer_.expires_after(std::chrono::milliseconds(5));
        auto self = shared_from_this();
        timer_.async_wait([self, episode](const boost::system::error_code& ec) {
            if (ec || self->stopped_ || episode != self->episode_) return;
            self->keep_asking(episode);
        });
    });
}

void Misbehaver::read_until_closed(int episode) {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(discard_), [self, episode](const boost::system::error_code& ec,
                                                                    std::size_t) {
        if (self->stopped_ || episode != self->episode_) return;
        if (ec) {
            // Any read error counts as the server's close. Our own close does not get here,
            // because finish() and stop() change the state tested above first.
            self->finish(episode, true);
            return;
        }
        self->read_until_closed(episode);
    });
}

void Misbehaver::write(int episode, Bytes bytes, std::function<void()> then) {
    // The buffer must outlive the asynchronous write, so the handler shares its ownership. Only
    // one write may be pending at a time; callers start the next one from the continuation.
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

void Misbehaver::arm_deadline(int episode, Clock::duration after) {
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns.
    deadline_.expires_after(after);
    auto self = shared_from_this();
    deadline_.async_wait([self, episode](const boost::system::error_code& ec) {
        if (ec || self->stopped_ || episode != self->episode_) return;
        self->finish(episode, false);
    });
}

void Misbehaver::finish(int episode, bool by_server) {
    // A read error, a write error and a timer can all report the same connection; the first one
    // counts and the rest are stale.
    if (stopped_ || episode != episode_) return;
    const auto kind = static_cast<std::size_t>(kind_);
    // An oversize body that reaches the deadline adds to not_closed, while a half header ended by
    // our own hang-up adds to neither counter.
    if (connected_ && by_server) ++counters_.closed_by_server[kind];
    else if (connected_ && SERVER_MUST_CLOSE[kind_]) ++counters_.not_closed[kind];
    connected_ = false;
    const int next = ++episode_;
    timer_.cancel();
    deadline_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    // After the last kind, 5, comes kind 0 again.
    kind_ = (kind_ + 1) % KINDS;
    timer_.expires_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 500)(rng_)));
    auto self = shared_from_this();
    timer_.async_wait([self, next](const boost::system::error_code& ec) {
        if (ec || self->stopped_ || next != self->episode_) return;
        self->start();
    });
}

}  // namespace gk::load

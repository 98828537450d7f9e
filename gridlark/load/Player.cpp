/*
 * Plays simulated players against a server, with three chains of callbacks per player on one
 * io_service: a timer chain (arm, act), a read chain (read_more, consume, handle) and a write
 * chain (send, write_more). start() connects, sends the join and begins reading; run() begins the
 * timer, but act() does nothing until handle() has seen the WELCOME. handle() stores incoming
 * chunks in chunks_, and act() picks its squares from there. The open_* fields tie an open to its
 * answer. Pending callbacks hold a shared_ptr, so a player lives until its last one has run.
 */
#include "Player.h"

#include <algorithm>

#include <gk/Utils.h>

namespace gk::load {

namespace {
// A player's read buffer to begin with; it grows to the largest frame seen.
constexpr std::size_t INITIAL_INPUT = 8 * 1024;
}  // namespace

// The latencies are appended in the order they come, so the merged list is not sorted.
void Tally::add(const Tally& t) {
    sent += t.sent;
    received += t.received;
    opens += t.opens;
    unanswered += t.unanswered;
    connected += t.connected;
    joined += t.joined;
    failed += t.failed;
    flags += t.flags;
    lost += t.lost;
    latencies_ms.insert(latencies_ms.end(), t.latencies_ms.begin(), t.latencies_ms.end());
}

// Index 0 starts at (-2560, -2560) and index 33, column 1 of row 1, at (-2400, -2400). Rows are
// not limited to 32: index 1024 goes on at y = 2560.
std::pair<int, int> player_home(int index) {
    const int side = 32;
    return {(index % side - side / 2) * PLAYER_SPACING, (index / side - side / 2) * PLAYER_SPACING};
}

// The random generator is seeded from the index alone, so a player draws the same numbers on each
// run. `rate` must be above zero, because the period is its inverse: a rate of 4 gives 250 ms.
LoadPlayer::LoadPlayer(asio::io_service& io, Tally& tally, int index, double rate,
                       const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source, bool soak,
                       std::atomic<int>* lost_now)
    : soak_(soak), lost_now_(lost_now), server_(server), source_(source), socket_(io), timer_(io), tally_(tally),
      rng_(static_cast<unsigned>(index) * 7919u + 1u),
      period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))),
      input_(INITIAL_INPUT) {
    index_ = index;
    std::tie(home_x_, home_y_) = player_home(index);
    x_ = home_x_;
    y_ = home_y_;
}

void LoadPlayer::start() {
    boost::system::error_code ec;
    open_bound(socket_, source_, ec);
    if (ec) {
        // Counted at once, so that start_and_join() does not wait for a player that will never
        // answer.
        ++tally_.failed;
        return;
    }
    auto self = shared_from_this();
    socket_.async_connect(server_, [self](const boost::system::error_code& connect_ec) {
        if (connect_ec) {
            ++self->tally_.failed;
            return;
        }
        ++self->tally_.connected;
        // Without this, small frames could be held back by the kernel to be merged, and the
        // measured latencies would include that wait.
        self->socket_.set_option(asio::ip::tcp::no_delay(true));
        self->send(self->named_ ? named_join_message(self->x_, self->y_, self->index_) : join_message(self->x_, self->y_));
        self->read_more();
    });
}

void LoadPlayer::run() {
    // The first action falls at a random point within one period, so players started together do
    // not all act at the same moment.
    timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
        period_ * std::uniform_real_distribution<double>(0, 1)(rng_)));
    arm();
}

void LoadPlayer::collect_opened(std::map<std::pair<int, int>, std::string>& into) const {
    for (const auto& [key, data] : chunks_) {
        // A chunk that was requested but has not arrived is held as an empty string; it says
        // nothing about its squares.
        if (data.size() != 256) continue;
        std::string& mask = into[key];
        // Marks are set and never cleared, so calling this for several players with the same map
        // gives the union of what they saw.
        if (mask.empty()) mask.assign(256, '\0');
        for (std::size_t i = 0; i < 256; ++i)
            if (square_state(data[i]) == gk::OPENED) mask[i] = 1;
    }
}

void LoadPlayer::stop() {
    // Set before the cancel and the close, so callbacks that still run afterwards return without
    // counting a loss.
    stopped_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    // An open ends as a latency, as a time-out or here, so after stop() `opens` equals the number
    // of latencies plus `unanswered`. Clearing the flag keeps a second call from counting it
    // again.
    if (open_pending_) ++tally_.unanswered;
    open_pending_ = false;
}

void LoadPlayer::arm() {
    auto self = shared_from_this();
    timer_.async_wait([self](const boost::system::error_code& ec) {
        if (ec || self->stopped_) return;
        self->act();
        // The next time is reckoned from the last planned one, not from now, so delays do not add
        // up and the rate holds. After a stall, the overdue actions follow one another without a
        // wait.
        self->timer_.expires_at(self->timer_.expiry() + self->period_);
        self->arm();
    });
}

void LoadPlayer::act() {
    if (!joined_) return;
    std::uniform_int_distribution<int> step(-3, 3);
    x_ += step(rng_);
    y_ += step(rng_);
    send(cursor_message(x_, y_));

    const gk::Coordinates chunk = gk::utils::to_chunk_coordinates(gk::Coordinates(x_, y_));
    const auto key = std::make_pair(chunk.x(), chunk.y());
    auto held = chunks_.find(key);
    if (held == chunks_.end()) {
        // The empty entry marks the chunk as asked for, so later visits do not request it again.
        // Nothing is opened on this tick, as the squares are not known yet.
        chunks_.emplace(key, std::string());
        send(chunk_request_message(chunk.x(), chunk.y()));
        return;
    }
    if (held->second.size() != 256) return;  // asked, not yet here
    // Actions are counted only in a soak, and every eighth one turns into a flag. None is sent
    // before the first open. This comes ahead of the pending check below, so a flag may go out
    // while an open waits for its answer.
    if (soak_ && ++actions_ % 8 == 0 && !first_open_) {
        // Now and then a flag on a closed square, as players do.
        const int start = std::uniform_int_distribution<int>(0, 255)(rng_);
        for (int k = 0; k < 256; ++k) {
            // Scans all 256 squares once, wrapping at the end: from 250 it takes 250 to 255 and
            // then 0 to 249.
            const int i = (start + k) % 256;
            if (square_state(held->second[static_cast<std::size_t>(i)]) != gk::CLOSED) continue;
            // Chunks are stored row by row, 16 squares wide. Square 37 of chunk (2, -1) is column
            // 5 of row 2, which is (37, -14) in the world.
            send(flag_message(chunk.x() * 16 + i % 16, chunk.y() * 16 + i / 16));
            ++tally_.flags;
            return;
        }
    }
    // One open is in flight at a time, so an answer can be matched to it. While it waits the
    // cursor keeps moving; after the time-out it counts as unanswered and a new one may go.
    if (open_pending_) {
        if (Clock::now() - open_sent_ < OPEN_TIMEOUT) return;
        ++tally_.unanswered;
        open_pending_ = false;
    }
    // A closed square of this chunk, from a random place on.
    const int start = std::uniform_int_distribution<int>(0, 255)(rng_);
    for (int k = 0; k < 256; ++k) {
        const int i = (start + k) % 256;
        if (square_state(held->second[static_cast<std::size_t>(i)]) != gk::CLOSED) continue;
        // The chunk held here is not changed by opening; the square stays closed in it until the
        // server sends the chunk again.
        const int ox = chunk.x() * 16 + i % 16, oy = chunk.y() * 16 + i / 16;
        if (first_open_) {
            first_open_ = false;
            send(clear_at_message(ox, oy));
        }
        send(open_message(ox, oy));
        ++tally_.opens;
        open_pending_ = true;
        // handle() looks at this chunk and this square to recognise the answer.
        open_chunk_ = key;
        open_index_ = i;
        open_sent_ = Clock::now();
        return;
    }
    // Nothing left to open here: walk on to the next chunk.
    x_ += 16;
}

// Frames are counted in `sent` when they are queued, which may be before they are written.
void LoadPlayer::send(const MessageWrapper& msg) {
    if (stopped_) return;
    const std::vector<char> frame = gk::encode_frame(msg);
    outgoing_.insert(outgoing_.end(), frame.begin(), frame.end());
    ++tally_.sent;
    write_more();
}

void LoadPlayer::write_more() {
    // At most one write runs at a time, since overlapping async_write calls on one socket could
    // mix their bytes. Frames queued meanwhile gather in outgoing_ and leave together in the next
    // write.
    if (writing_ || outgoing_.empty() || stopped_) return;
    // asio reads from in_flight_ until the handler runs, so it must not change before then; new
    // frames go to the other buffer.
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

void LoadPlayer::read_more() {
    auto self = shared_from_this();
    // There is always room to read into: consume() leaves less than one whole frame behind and has
    // grown the buffer to hold that frame.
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

void LoadPlayer::lost() {
    // A broken connection can fail both the pending read and the pending write; lost_ makes it
    // count once.
    if (stopped_ || lost_) return;
    lost_ = true;
    ++tally_.lost;
    if (soak_ && lost_now_) ++*lost_now_;
}

// Handles each whole frame in the buffer and keeps the rest for the next read. One read may bring
// several frames, or part of one.
void LoadPlayer::consume() {
    std::size_t pos = 0;
    while (used_ - pos >= gk::FRAME_HEADER_SIZE) {
        const std::uint32_t n = gk::decode_frame_length(reinterpret_cast<const unsigned char*>(input_.data() + pos));
        // Growing moves the buffer, which is possible here because no read is pending: read_more()
        // is called again only after consume() returns.
        if (gk::FRAME_HEADER_SIZE + n > input_.size()) input_.resize(gk::FRAME_HEADER_SIZE + n);
        if (used_ - pos < gk::FRAME_HEADER_SIZE + n) break;
        handle(input_.data() + pos + gk::FRAME_HEADER_SIZE, n);
        pos += gk::FRAME_HEADER_SIZE + n;
    }
    // The incomplete frame moves to the front, so that the next read continues right behind it.
    std::copy(input_.begin() + static_cast<long>(pos), input_.begin() + static_cast<long>(used_), input_.begin());
    used_ -= pos;
}

void LoadPlayer::handle(const char* body, std::uint32_t size) {
    ++tally_.received;
    // Relayed moves are only counted, not parsed.
    const int type = peek_type(body, size);
    if (type != MessageWrapper::CHUNK_BYTES && type != MessageWrapper::WELCOME) return;
    MessageWrapper msg;
    if (!gk::decode_frame_body(body, size, msg)) return;
    if (msg.type() == MessageWrapper::WELCOME) {
        joined_ = true;
        ++tally_.joined;
        return;
    }
    const auto key = std::make_pair(msg.chunkbytes().x(), msg.chunkbytes().y());
    // act() and collect_opened() index up to 255, so a chunk of another size is dropped.
    if (msg.chunkbytes().data().size() != 256) return;
    chunks_[key] = msg.chunkbytes().data();
    // Chunk bytes that still show the square closed are not the answer, for example when they were
    // sent before the open was handled; the wait goes on.
    if (open_pending_ && key == open_chunk_ &&
        square_state(msg.chunkbytes().data()[static_cast<std::size_t>(open_index_)]) != gk::CLOSED) {
        const std::chrono::duration<double, std::milli> took = Clock::now() - open_sent_;
        tally_.latencies_ms.push_back(took.count());
        open_pending_ = false;
    }
}

void start_and_join(asio::io_service& io, const Tally& tally, const std::vector<std::shared_ptr<LoadPlayer>>& players) {
    for (auto& p : players) p->start();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // The loop runs on the calling thread, in slices of 10 ms, so the tally can be read between
    // slices without a lock. Its counts must start at zero and belong to these players alone.
    const auto wanted = static_cast<int>(players.size());
    while (tally.joined + tally.failed < wanted && Clock::now() < deadline) io.run_for(std::chrono::milliseconds(10));
}

}  // namespace gk::load

#ifndef GK_SERVER_RECEIVERNEWS_H
#define GK_SERVER_RECEIVERNEWS_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <unordered_set>
#include <vector>

#include <gk/Typedefs.h>
#include <gk/Utils.h>

namespace gk::server {

// A byte allowance refilled at `rate` bytes a second up to `burst`. What is
// spent beyond it (news that cannot wait) is a debt paid off by the refill.
class ByteAllowance {
public:
    using Clock = std::chrono::steady_clock;

    ByteAllowance(double burst, double rate, Clock::time_point now)
        : burst_(burst), rate_(rate), bytes_(burst), last_(now) {}

    // What may be sent now.
    double available(Clock::time_point now) {
        if (now > last_) {
            bytes_ = std::min(burst_, bytes_ + std::chrono::duration<double>(now - last_).count() * rate_);
            last_ = now;
        }
        return bytes_;
    }
    void spend(std::size_t bytes) { bytes_ -= static_cast<double>(bytes); }

private:
    double burst_;
    double rate_;
    double bytes_;
    Clock::time_point last_;
};

// What one player is told of the others, bounded whatever they do: an
// allowance for chunk updates and one for other players' cursors, joins
// and quits. A chunk update that does not fit, or comes while the player
// has not read what it was sent, waits here by its coordinates only, so
// that when it goes out it carries the chunk's newest form and a chunk
// changed many times meanwhile goes out once. (The relay keeps cursor news
// the same way, by player: see PlayerRelay.)
class ReceiverNews {
public:
    using Clock = std::chrono::steady_clock;

    ReceiverNews(double chunk_rate, double chunk_burst, double player_rate, double player_burst, Clock::time_point now)
        : chunks(chunk_burst, chunk_rate, now), players(player_burst, player_rate, now) {}

    ByteAllowance chunks;
    ByteAllowance players;

    // Chunk c changed and its update waits; false when it waited already.
    bool defer_chunk(const Coordinates& c) {
        if (!deferred_set_.insert(c).second) return false;
        deferred_.push_back(c);
        return true;
    }
    bool has_deferred_chunks() const { return deferred_head_ < deferred_.size(); }
    // The oldest waiting chunk, taken out.
    Coordinates take_deferred_chunk() {
        const Coordinates c = deferred_[deferred_head_++];
        if (deferred_head_ == deferred_.size()) {
            deferred_.clear();
            deferred_head_ = 0;
        } else if (deferred_head_ >= 64 && 2 * deferred_head_ >= deferred_.size()) {
            // A receiver that stays behind never empties it: the taken half goes.
            deferred_.erase(deferred_.begin(), deferred_.begin() + static_cast<std::ptrdiff_t>(deferred_head_));
            deferred_head_ = 0;
        }
        deferred_set_.erase(c);
        return c;
    }
    std::size_t deferred_chunks() const { return deferred_.size() - deferred_head_; }
    // Chunk c's waiting update is no longer wanted (it was sent another
    // way); false when none waited.
    bool forget_deferred_chunk(const Coordinates& c) {
        if (!deferred_set_.erase(c)) return false;
        deferred_.erase(std::find(deferred_.begin() + static_cast<std::ptrdiff_t>(deferred_head_), deferred_.end(), c));
        if (deferred_head_ == deferred_.size()) {
            deferred_.clear();
            deferred_head_ = 0;
        }
        return true;
    }

    // The player acted on chunk c: when the world has done the action, the
    // chunk's newest form is the answer, sent at once whatever the
    // allowance (so bounded by the player's own action budget). Counted per
    // action not yet done; at most the last MAX_ANSWERS chunks are
    // remembered.
    void expect_answer(const Coordinates& c) {
        for (auto& [chunk, count] : answers_)
            if (chunk == c) {
                ++count;
                return;
            }
        if (answers_.size() == MAX_ANSWERS) answers_.erase(answers_.begin());
        answers_.emplace_back(c, 1);
    }
    // True when an action on c was awaiting its answer (counted off).
    bool take_answer(const Coordinates& c) {
        for (auto it = answers_.begin(); it != answers_.end(); ++it)
            if (it->first == c) {
                if (--it->second == 0) answers_.erase(it);
                return true;
            }
        return false;
    }
    // True while an action on c awaits its answer.
    bool awaits_answer(const Coordinates& c) const {
        for (const auto& [chunk, count] : answers_)
            if (chunk == c) return true;
        return false;
    }
    static constexpr std::size_t MAX_ANSWERS = 8;

private:
    // Vectors, not deques: a deque allocates on construction, and most
    // players never have a chunk waiting (a kilobyte each, thousands of them).
    std::vector<std::pair<Coordinates, int>> answers_;
    // Waiting chunks, oldest at deferred_head_; the taken ones before it are
    // dropped when all are taken or they are half of it.
    std::vector<Coordinates> deferred_;
    std::size_t deferred_head_ = 0;
    std::unordered_set<Coordinates, utils::SpreadCoordinatesHash> deferred_set_;
};

}  // namespace gk::server

#endif

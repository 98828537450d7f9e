#include <gk/redis_world/PlayerIds.h>

#include <algorithm>

namespace gk::server {

bool PlayerIds::add_block(std::int64_t end, bool raised, Clock::time_point now) {
    highest_ = std::max(highest_, end);
    if (raised) distrust_until_ = now + settle_;
    // A block counted from a counter that lost ids, or fetched while that
    // was being mended, may hold ids another server gave before the loss.
    if (now < distrust_until_) return false;
    if (end_ - next_ > 0) {
        spare_first_ = end - BLOCK + 1;
        spare_end_ = end + 1;
    } else {
        next_ = end - BLOCK + 1;
        end_ = end + 1;
    }
    return true;
}

void PlayerIds::heard(std::int32_t id) { highest_ = std::max<std::int64_t>(highest_, id); }

std::int32_t PlayerIds::next(bool& fallback) {
    if (next_ >= end_ && spare_end_ > spare_first_) {
        next_ = spare_first_;
        end_ = spare_end_;
        spare_first_ = spare_end_ = 0;
    }
    if (next_ < end_) {
        fallback = false;
        return static_cast<std::int32_t>(next_++);
    }
    fallback = true;
    const std::int64_t round = fallback_given_++ % FALLBACK_ROUNDS;
    return static_cast<std::int32_t>(-(1 + std::int64_t(server_ % SERVERS) + SERVERS * round));
}

bool PlayerIds::wants_block(Clock::time_point now) const {
    return now >= distrust_until_ && spare_end_ == 0 && end_ - next_ < BLOCK / 2;
}

}  // namespace gk::server

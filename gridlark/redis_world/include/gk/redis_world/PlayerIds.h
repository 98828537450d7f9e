#ifndef GK_REDIS_WORLD_PLAYERIDS_H
#define GK_REDIS_WORLD_PLAYERIDS_H

#include <chrono>
#include <cstdint>

namespace gk::server {

// The player ids one server of a Redis world hands out, apart from Redis
// itself (RedisPlayerBus asks Redis and passes the answers on).
//
// - Ids come from the world's counter, BLOCK at a time. The server keeps
//   the highest id it was given or heard of (highest()), and every request
//   for a block first raises the counter to it: a Redis that lost its data
//   and counts from 1 again does not hand out ids still in play.
// - A counter found below highest() (`raised`) means Redis lost ids it had
//   given: other servers may hold ids above it that this one never heard
//   of. Blocks are then not trusted until every server has raised the
//   counter to its own highest id (`settle`, a few keepalives).
// - Without a trusted block, ids come from this server's own space below
//   zero: -(1 + server % SERVERS + SERVERS * round), round cycling through
//   FALLBACK_ROUNDS. No server whose number differs from this one modulo
//   SERVERS gives any of them. The space wraps after FALLBACK_ROUNDS ids:
//   the caller skips ids still in use.
class PlayerIds {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::int32_t BLOCK = 256;
    static constexpr std::int32_t SERVERS = 1 << 15;
    static constexpr std::int64_t FALLBACK_ROUNDS = 65535;

    PlayerIds(std::uint32_t server, Clock::duration settle) : server_(server), settle_(settle) {}

    // The counter's answer to a request for a block: ids (end - BLOCK, end]
    // are this server's. `raised`: the counter had to be raised first.
    // False when the block is not used.
    bool add_block(std::int64_t end, bool raised, Clock::time_point now);
    // The counter had to be raised outside a request for a block.
    void counter_raised(Clock::time_point now) { distrust_until_ = now + settle_; }
    // An id of another server's player.
    void heard(std::int32_t id);

    // The next id; `fallback` tells whether it came from the server's own
    // space below zero.
    std::int32_t next(bool& fallback);
    // True when a block should be asked for: less than half a block left,
    // none fetched ahead, and blocks trusted.
    bool wants_block(Clock::time_point now) const;
    std::int64_t highest() const { return highest_; }
    std::uint32_t server() const { return server_; }

private:
    std::uint32_t server_;
    Clock::duration settle_;
    // Ids [next_, end_) are this server's; [spare_first_, spare_end_) is the
    // block fetched ahead, if any.
    std::int64_t next_ = 0, end_ = 0;
    std::int64_t spare_first_ = 0, spare_end_ = 0;
    std::int64_t highest_ = 0;
    std::int64_t fallback_given_ = 0;
    Clock::time_point distrust_until_{};
};

}  // namespace gk::server

#endif

#ifndef GK_WORLD_PLAYERSTORE_H
#define GK_WORLD_PLAYERSTORE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gk::server {

// A player's counts: points, squares their opens revealed, mines they
// opened, flags they set (less those they took away).
struct PlayerCounts {
    std::int64_t score = 0;
    std::int64_t opens = 0;
    std::int64_t mines = 0;
    std::int64_t flags = 0;

    PlayerCounts& operator+=(const PlayerCounts& o) {
        score += o.score;
        opens += o.opens;
        mines += o.mines;
        flags += o.flags;
        return *this;
    }
    bool empty() const { return score == 0 && opens == 0 && mines == 0 && flags == 0; }
};

// A player the world remembers. `key` is the hex SHA-256 of the player's
// secret token: the token itself is never kept.
struct PlayerRecord {
    std::string key;
    std::string name;
    int x = 0;
    int y = 0;
    PlayerCounts counts;
};

// What to change for one player: counts are added (so that two servers
// counting for one player lose nothing); name and position replace.
struct PlayerUpdate {
    std::string key;
    std::string name;  // empty: unchanged
    std::optional<std::pair<int, int>> position;
    PlayerCounts added;
};

struct RankedPlayer {
    std::string name;
    std::int64_t score = 0;
};

struct RankingView {
    std::vector<RankedPlayer> top;  // best first
    std::int64_t own_rank = 0;      // 1 for the best; 0: not ranked
    std::int64_t own_score = 0;
};

// Where a world keeps its players: names, counts, last positions, and one
// ranking by score. Called on the server's loop thread; callbacks come back
// on it.
class PlayerStore {
public:
    using LoadDone = std::function<void(std::optional<PlayerRecord>)>;
    using RankingDone = std::function<void(const RankingView&)>;

    virtual ~PlayerStore() = default;

    // The record kept under `key`; nothing for a newcomer or when the store
    // cannot be read.
    virtual void load(const std::string& key, LoadDone done) = 0;
    // Applies the updates together (a player appears with its first one).
    virtual void write(const std::vector<PlayerUpdate>& updates) = 0;
    // The `count` best players, and the place of the player under `key`.
    virtual void ranking(const std::string& key, int count, RankingDone done) = 0;
};

}  // namespace gk::server

#endif

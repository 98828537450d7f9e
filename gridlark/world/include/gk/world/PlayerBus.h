#ifndef GK_WORLD_PLAYERBUS_H
#define GK_WORLD_PLAYERBUS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gk/Typedefs.h>
#include <gk/Utils.h>

namespace gk::server {

// A player of one server as the others hear of it.
struct PlayerEvent {
    enum class Kind : std::uint8_t {
        join,   // came into the world at (x, y)
        move,   // cursor now at (x, y)
        here,   // still at (x, y): said every KEEPALIVE for every player
        quit,   // left; (x, y) is where it was
    };
    Kind kind;
    std::int32_t id;
    std::int32_t x;
    std::int32_t y;
};

// Regions of PLAYER_REGION_CHUNKS x PLAYER_REGION_CHUNKS chunks: players'
// events travel to the servers whose players may see a region.
struct Region {
    static constexpr int PLAYER_REGION_CHUNKS = 64;
    std::int32_t x;
    std::int32_t y;

    // The region holding global square (x, y).
    static Region of_square(int x, int y) {
        static_assert(PLAYER_REGION_CHUNKS == 64, "the shift below divides by 64");
        const Coordinates chunk = utils::to_chunk_coordinates(Coordinates(x, y));
        return Region{chunk.x() >> 6, chunk.y() >> 6};  // floor division by 64
    }
    bool operator==(const Region& o) const { return x == o.x && y == o.y; }
    bool operator<(const Region& o) const { return x != o.x ? x < o.x : y < o.y; }
};

// Carries the player events of several servers playing one world. Each
// server tells the bus of its own players' events and of the regions its
// players may see; it hears of the other servers' players in those regions.
// Everything is called on the server's loop thread, and `on_events` is
// called there.
class PlayerBus {
public:
    // How often a server says that each of its players is still there; a
    // player not heard of for EXPIRY (its server died) counts as gone.
    static constexpr int KEEPALIVE_SECONDS = 5;
    static constexpr int EXPIRY_SECONDS = 15;

    using EventsHandler = std::function<void(const std::vector<PlayerEvent>& events)>;
    using ClaimHandler = std::function<void(const std::string& key)>;

    virtual ~PlayerBus() = default;

    // An id for a new player of this server, unique among all servers of
    // the world.
    virtual std::int32_t next_player_id() = 0;
    // An event of one of this server's players, sent on at the bus's next
    // tick together with the others of its region.
    virtual void publish(const PlayerEvent& event) = 0;
    // From now on, hear of the other servers' players in these regions.
    virtual void set_interest(const std::vector<Region>& regions) = 0;
    // Stops: sends nothing more once what was handed over is sent, and
    // leaves no work on the loop.
    virtual void close() {}

    // A player of the extension (PlayerRecord::key) now plays on this
    // server: another server playing one under the same key ends it.
    virtual void claim(const std::string& /*key*/) {}
    // The players of the other servers as last counted (every
    // KEEPALIVE_SECONDS); a server that stopped without a word drops out
    // of the count within EXPIRY_SECONDS.
    virtual int others_online() const { return 0; }

    void set_events_handler(EventsHandler handler) { on_events_ = std::move(handler); }
    // Told of another server's claim.
    void set_claim_handler(ClaimHandler handler) { on_claim_ = std::move(handler); }

protected:
    void heard(const std::vector<PlayerEvent>& events) {
        if (on_events_) on_events_(events);
    }
    void claimed(const std::string& key) {
        if (on_claim_) on_claim_(key);
    }

private:
    EventsHandler on_events_;
    ClaimHandler on_claim_;
};

}  // namespace gk::server

#endif

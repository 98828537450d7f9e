#ifndef GK_REDIS_WORLD_REDISSCHEMA_H
#define GK_REDIS_WORLD_REDISSCHEMA_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gk/Chunk.h>
#include <gk/Typedefs.h>
#include <gk/world/PlayerBus.h>
#include <gk/world/World.h>

namespace gk::server {

// What a world keeps in Redis, every key and channel starting with the
// world's name:
//
//   NAME:settings          "seed S density D variation V generator G key K"
//                          (generator and key for keyed ground only; K in
//                          hex), written once by the first server (SET NX)
//                          and read by the others. Whoever reads it knows
//                          every mine.
//   NAME:chunk:X:Y         a chunk some player changed: its 256 square bytes
//                          (mines and numbers included), then its change
//                          count, 8 bytes big-endian (1 for its first write)
//   NAME:stored-chunks     how many chunk keys there are
//   NAME:player-id         the last player id handed out (INCRBY)
//   NAME:server-id         the last server number handed out (INCR)
//   NAME:player:KEY        hash: a player of the extension, KEY the hex
//                          SHA-256 of their token; fields name, score,
//                          opens, mines, flags (added with HINCRBY), x, y
//   NAME:ranking           sorted set: every such player's KEY by score
//   NAME:owner:GX:GY       the server whose turn it is to apply the actions
//                          of ground (GX, GY) (see RedisWorld.h): its
//                          inbox token, with an expiry (PX)
//   NAME:inbox:TOKEN       list: messages to one server (InboxMessage
//                          below), read by it alone; expires when nobody
//                          writes to it for a while
//   NAME:online:N          the number of players on server N, set every
//                          keepalive to expire after EXPIRY_SECONDS
//   NAME:online-servers    set: the numbers N of the servers counting above
//                          (one whose count expired is taken out)
//   NAME:player-claims     channel: "N KEY" when a player of the extension
//                          joins server N with the token hashed to KEY
//   NAME:chunks:RX:RY      channel: the chunks of region (RX, RY) as each
//                          change writes them (chunk_updates below)
//   NAME:players:RX:RY     channel: player events of region (RX, RY)
//                          (player_events below)
//
// Untouched ground has no key: its mines follow from the settings.
class RedisKeys {
public:
    // Chunk updates travel per region of UPDATE_REGION_CHUNKS x
    // UPDATE_REGION_CHUNKS chunks (players' events per larger Region, see
    // PlayerBus.h).
    static constexpr int UPDATE_REGION_CHUNKS = 8;

    explicit RedisKeys(std::string world) : world_(std::move(world)) {}

    const std::string& world() const { return world_; }
    std::string settings() const { return world_ + ":settings"; }
    std::string chunk(const Coordinates& c) const;
    std::string stored_chunks() const { return world_ + ":stored-chunks"; }
    std::string player_ids() const { return world_ + ":player-id"; }
    std::string server_ids() const { return world_ + ":server-id"; }
    std::string player(const std::string& key) const { return world_ + ":player:" + key; }
    std::string ranking() const { return world_ + ":ranking"; }
    std::string ground_owner(const Coordinates& ground) const;
    std::string inbox(const std::string& token) const { return world_ + ":inbox:" + token; }
    // Followed by a server's number.
    std::string online_prefix() const { return world_ + ":online:"; }
    std::string online_servers() const { return world_ + ":online-servers"; }
    std::string player_claims() const { return world_ + ":player-claims"; }

    // The region of chunks that holds chunk c, and its channel.
    static Coordinates chunk_region(const Coordinates& c) {
        static_assert(UPDATE_REGION_CHUNKS == 8, "the shift below divides by 8");
        return Coordinates(c.x() >> 3, c.y() >> 3);  // floor division by 8
    }
    std::string chunk_channel(const Coordinates& region) const;
    std::string player_channel(const Region& region) const;
    // A channel nobody publishes on, which a connection of this server
    // holds for its whole life.
    std::string quiet_channel(const std::string& role) const { return world_ + ":quiet:" + role; }

private:
    std::string world_;
};

std::string encode_settings(const WorldSettings& settings);
// False when `text` is not what encode_settings writes.
bool decode_settings(const std::string& text, WorldSettings& settings);

// A chunk as NAME:chunk:X:Y holds it.
constexpr std::size_t STORED_CHUNK_SIZE = Chunk::BYTE_SIZE + 8;
std::string encode_stored_chunk(const Chunk& chunk, std::uint64_t version);
// False when the bytes are not a stored chunk.
bool decode_stored_chunk(const char* data, std::size_t size, Chunk& chunk, std::uint64_t& version);

// The message of a NAME:chunks channel: for each chunk written, x and y
// (4 bytes each, big-endian, two's complement) and the stored chunk.
void append_chunk_update(std::string& message, const Coordinates& c, const Chunk& chunk, std::uint64_t version);
// Calls fn for every update in `message`; false when it is malformed
// (what came before the fault was handed out).
bool for_each_chunk_update(const std::string& message,
                           const std::function<void(const Coordinates&, const Chunk&, std::uint64_t)>& fn);

// The message of a NAME:players channel: the sending server's number (4
// bytes), then 13 bytes per event: kind (1), id, x, y (4 each); big-endian.
std::string encode_player_events(std::uint32_t server, const std::vector<PlayerEvent>& events);
bool decode_player_events(const std::string& message, std::uint32_t& server, std::vector<PlayerEvent>& events);

// A message of a server's inbox: an action sent to the owner of its
// ground, or the end of such an action, sent back to where it came from.
// Binary: kind (1), request (8), then for an action hops (1), action kind
// (1), x, y (4 each), the inbox to answer (the rest); for a result outcome,
// status (1 each), opened (4), hit_mine (1), flags (4). Big-endian.
struct InboxMessage {
    enum class Kind : std::uint8_t { action = 1, result = 2 };
    enum class Outcome : std::uint8_t { committed = 0, unchanged = 1, dropped = 2 };
    Kind kind = Kind::action;
    // Chosen by the server that sent the action, unique among its own.
    std::uint64_t request = 0;
    // Action: how often it was sent on; what to do and where; who answers.
    std::uint8_t hops = 0;
    Action::Kind action = Action::Kind::open;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::string reply_to;
    // Result.
    Outcome outcome = Outcome::dropped;
    ActionResult result;
};
std::string encode_inbox_message(const InboxMessage& message);
// False when the bytes are not one.
bool decode_inbox_message(const char* data, std::size_t size, InboxMessage& message);

}  // namespace gk::server

#endif

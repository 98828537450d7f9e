/*
 * Defines how a world is laid out in Redis: the names of keys and channels, and the bytes or text
 * of what is stored and sent. Numbers in the binary forms are big-endian and of fixed width, so
 * decoders check a message's size and then read fields at known offsets. A stored chunk is its
 * squares followed by its version, and a chunk update is the same bytes behind two coordinates,
 * which lets both share one decoder. Encoders and decoders here must change together, as servers
 * sharing a world read each other's data.
 */
#include <gk/redis_world/RedisSchema.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

namespace gk::server {

namespace {

// Highest byte first: 0x01020304 becomes 01 02 03 04. Negative numbers are cast to unsigned by the
// callers, so -1 travels as ff ff ff ff and the cast back restores it.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint32_t get32(const char* p) {
    std::uint32_t v = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0xff would otherwise widen
    // to -1 and set the bits of the bytes before it.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::uint64_t get64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

void put_squares(std::string& out, const Chunk& chunk) {
    // Row by row, so square (x, y) is at CHUNK_SIZE * y + x, the index get_squares reads.
    for (int y = 0; y < CHUNK_SIZE; ++y)
        for (int x = 0; x < CHUNK_SIZE; ++x) out.push_back(static_cast<char>(to_byte(chunk.get(x, y))));
}

void get_squares(const char* p, Chunk& chunk) {
    for (int y = 0; y < CHUNK_SIZE; ++y)
        for (int x = 0; x < CHUNK_SIZE; ++x)
            chunk.get(x, y) = from_byte(static_cast<std::uint8_t>(p[CHUNK_SIZE * y + x]));
}

// Two coordinates of 4 bytes each come before the stored form.
constexpr std::size_t CHUNK_UPDATE_SIZE = 8 + STORED_CHUNK_SIZE;
// One byte of kind, then id, x and y of 4 bytes each: 1 + 3 * 4.
constexpr std::size_t PLAYER_EVENT_SIZE = 13;

}  // namespace

// For a world named "w", chunk (3, -2) is at "w:chunk:3:-2".
std::string RedisKeys::chunk(const Coordinates& c) const {
    return world_ + ":chunk:" + std::to_string(c.x()) + ":" + std::to_string(c.y());
}

std::string RedisKeys::ground_owner(const Coordinates& ground) const {
    return world_ + ":owner:" + std::to_string(ground.x()) + ":" + std::to_string(ground.y());
}

// Takes a region, not a chunk: the chunks of a region share one channel. Its "chunks" keeps it
// apart from the "chunk" of the stored keys.
std::string RedisKeys::chunk_channel(const Coordinates& region) const {
    return world_ + ":chunks:" + std::to_string(region.x()) + ":" + std::to_string(region.y());
}

std::string RedisKeys::player_channel(const Region& region) const {
    return world_ + ":players:" + std::to_string(region.x) + ":" + std::to_string(region.y);
}

std::string encode_settings(const WorldSettings& settings) {
    std::ostringstream out;
    // With max_digits10 digits a double reads back as exactly the same value, so servers that
    // decode this text generate the same ground.
    out.precision(std::numeric_limits<double>::max_digits10);
    out << "seed " << settings.seed << " density " << settings.density << " variation " << settings.variation;
    if (settings.generator == GroundGenerator::keyed) {
        out << " generator " << generator_name(settings.generator) << " key " << std::hex << std::setfill('0');
        // The width holds for one output only and is set again for each byte, while hex and the
        // fill stay. A byte of 10 is written "0a", so the key's length is fixed at two digits a
        // byte.
        for (std::uint8_t byte : settings.key) out << std::setw(2) << unsigned(byte);
    }
    return out.str();
}

bool decode_settings(const std::string& text, WorldSettings& settings) {
    std::istringstream in(text);
    std::string seed_word, density_word, variation_word;
    // Read into a copy: the caller's settings stay as they were unless the whole text is good.
    WorldSettings read;
    if (!(in >> seed_word >> read.seed >> density_word >> read.density >> variation_word >> read.variation))
        return false;
    if (seed_word != "seed" || density_word != "density" || variation_word != "variation") return false;
    // Worlds made before keyed ground end here, and stay seeded.
    std::string generator_word, generator, key_word, key;
    if (in >> generator_word) {
        if (generator_word != "generator" || !(in >> generator) || !generator_named(generator, read.generator) ||
            read.generator != GroundGenerator::keyed || !(in >> key_word >> key) || key_word != "key" ||
            key.size() != 2 * read.key.size())
            return false;
        for (std::size_t i = 0; i < read.key.size(); ++i) {
            const std::string pair = key.substr(2 * i, 2);
            // Checked before stoul, which would throw on a pair such as "zz" and accept one such
            // as "+1". Upper-case digits are refused too.
            if (pair.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
            read.key[i] = static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16));
        }
    }
    std::string rest;
    if (in >> rest) return false;
    // Written as a negation so that a NaN, which fails every comparison, is refused as well.
    if (!(read.density >= 0 && read.density <= 1 && read.variation >= 0 && read.variation <= 1)) return false;
    settings = read;
    return true;
}

std::string encode_stored_chunk(const Chunk& chunk, std::uint64_t version) {
    std::string out;
    out.reserve(STORED_CHUNK_SIZE);
    put_squares(out, chunk);
    put64(out, version);
    return out;
}

bool decode_stored_chunk(const char* data, std::size_t size, Chunk& chunk, std::uint64_t& version) {
    // The size is checked before anything is read, so on false both chunk and version are left
    // alone.
    if (size != STORED_CHUNK_SIZE) return false;
    get_squares(data, chunk);
    version = get64(data + Chunk::BYTE_SIZE);
    return true;
}

// Updates are appended back to back with no separator or count; the reader finds them by their
// fixed size.
void append_chunk_update(std::string& message, const Coordinates& c, const Chunk& chunk, std::uint64_t version) {
    put32(message, static_cast<std::uint32_t>(c.x()));
    put32(message, static_cast<std::uint32_t>(c.y()));
    put_squares(message, chunk);
    put64(message, version);
}

bool for_each_chunk_update(const std::string& message,
                           const std::function<void(const Coordinates&, const Chunk&, std::uint64_t)>& fn) {
    // Checked for the whole message first, so fn sees nothing of a malformed one. An empty message
    // is valid and holds no updates.
    if (message.size() % CHUNK_UPDATE_SIZE != 0) return false;
    // One chunk is reused for the whole message: fn must copy what it wants to keep after it
    // returns.
    Chunk chunk;
    for (std::size_t at = 0; at < message.size(); at += CHUNK_UPDATE_SIZE) {
        const char* p = message.data() + at;
        const Coordinates c(static_cast<int>(get32(p)), static_cast<int>(get32(p + 4)));
        std::uint64_t version = 0;
        decode_stored_chunk(p + 8, STORED_CHUNK_SIZE, chunk, version);
        fn(c, chunk, version);
    }
    return true;
}

// The sender's number comes once, in front. Two events make 4 + 2 * 13 = 30 bytes.
std::string encode_player_events(std::uint32_t server, const std::vector<PlayerEvent>& events) {
    std::string out;
    out.reserve(4 + PLAYER_EVENT_SIZE * events.size());
    put32(out, server);
    for (const PlayerEvent& e : events) {
        out.push_back(static_cast<char>(e.kind));
        put32(out, static_cast<std::uint32_t>(e.id));
        put32(out, static_cast<std::uint32_t>(e.x));
        put32(out, static_cast<std::uint32_t>(e.y));
    }
    return out;
}

bool decode_player_events(const std::string& message, std::uint32_t& server, std::vector<PlayerEvent>& events) {
    if (message.size() < 4 || (message.size() - 4) % PLAYER_EVENT_SIZE != 0) return false;
    server = get32(message.data());
    events.clear();
    for (std::size_t at = 4; at < message.size(); at += PLAYER_EVENT_SIZE) {
        const char* p = message.data() + at;
        const auto kind = static_cast<std::uint8_t>(p[0]);
        // The kind is checked before the cast, so no value above quit gets into the enum. By now
        // server and events may be partly filled: on false the caller must ignore both.
        if (kind > static_cast<std::uint8_t>(PlayerEvent::Kind::quit)) return false;
        events.push_back(PlayerEvent{static_cast<PlayerEvent::Kind>(kind), static_cast<std::int32_t>(get32(p + 1)),
                                     static_cast<std::int32_t>(get32(p + 5)),
                                     static_cast<std::int32_t>(get32(p + 9))});
    }
    return true;
}

// The kind and the request number lead both forms. reply_to has no length of its own, so it must
// stay the last field of an action.
std::string encode_inbox_message(const InboxMessage& message) {
    std::string out;
    out.push_back(static_cast<char>(message.kind));
    put64(out, message.request);
    if (message.kind == InboxMessage::Kind::action) {
        out.push_back(static_cast<char>(message.hops));
        out.push_back(static_cast<char>(message.action));
        put32(out, static_cast<std::uint32_t>(message.x));
        put32(out, static_cast<std::uint32_t>(message.y));
        out += message.reply_to;
    } else {
        out.push_back(static_cast<char>(message.outcome));
        out.push_back(static_cast<char>(message.result.status));
        put32(out, static_cast<std::uint32_t>(message.result.opened));
        out.push_back(message.result.hit_mine ? 1 : 0);
        put32(out, static_cast<std::uint32_t>(message.result.flags));
    }
    return out;
}

bool decode_inbox_message(const char* data, std::size_t size, InboxMessage& message) {
    // HEAD is the kind (1) and the request (8). An action adds hops, action, x and y, 1 + 1 + 4 +
    // 4 = 10, so its reply_to starts at 19. A result adds 1 + 1 + 4 + 1 + 4 = 11 and is exactly 20
    // bytes long.
    constexpr std::size_t HEAD = 9, ACTION = HEAD + 10, RESULT = HEAD + 11;
    if (size < HEAD) return false;
    InboxMessage m;
    const auto kind = static_cast<std::uint8_t>(data[0]);
    m.request = get64(data + 1);
    if (kind == static_cast<std::uint8_t>(InboxMessage::Kind::action)) {
        const auto action = static_cast<std::uint8_t>(data[HEAD + 1]);
        if (size <= ACTION || action > static_cast<std::uint8_t>(Action::Kind::clear_at)) return false;
        m.kind = InboxMessage::Kind::action;
        m.hops = static_cast<std::uint8_t>(data[HEAD]);
        m.action = static_cast<Action::Kind>(action);
        m.x = static_cast<std::int32_t>(get32(data + HEAD + 2));
        m.y = static_cast<std::int32_t>(get32(data + HEAD + 6));
        m.reply_to.assign(data + ACTION, size - ACTION);
    } else if (kind == static_cast<std::uint8_t>(InboxMessage::Kind::result)) {
        const auto outcome = static_cast<std::uint8_t>(data[HEAD]);
        const auto status = static_cast<std::uint8_t>(data[HEAD + 1]);
        if (size != RESULT || outcome > static_cast<std::uint8_t>(InboxMessage::Outcome::dropped) ||
            status > static_cast<std::uint8_t>(ActionResult::Status::full))
            return false;
        m.kind = InboxMessage::Kind::result;
        m.outcome = static_cast<InboxMessage::Outcome>(outcome);
        m.result.status = static_cast<ActionResult::Status>(status);
        m.result.opened = static_cast<int>(static_cast<std::int32_t>(get32(data + HEAD + 2)));
        m.result.hit_mine = data[HEAD + 6] != 0;
        m.result.flags = static_cast<int>(static_cast<std::int32_t>(get32(data + HEAD + 7)));
    } else {
        return false;
    }
    // The caller's message changes on success only.
    message = std::move(m);
    return true;
}

}  // namespace gk::server

/*
 * Draws a chunk's mines from the world's settings alone, so the same settings give the same ground
 * each time. For keyed ground, the key and the chunk's coordinates select a ChaCha20 key stream:
 * its first draw sets the mine count, the later ones pick the squares. Seeded ground comes from
 * the field seeder instead. The order and width of the draws decide the result, so changing either
 * changes existing keyed worlds.
 */
#include <gk/world/Ground.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <sodium.h>

namespace gk::server {

namespace {

// libsodium picks its implementations once, before first use.
void init_sodium() {
    // sodium_init() returns 1 when it has already run, hence >= 0; a failure is remembered, so
    // later calls throw too.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium cannot be initialised");
}

// A chunk's ChaCha20 key stream, read 32 bits at a time, a few blocks at a
// time.
class KeyStream {
public:
    KeyStream(const WorldKey& key, const Coordinates& c) : key_(key) {
        // Going through uint32_t keeps the sign of a negative y out of the half that holds x: (-1,
        // 2) gives 0xFFFFFFFF00000002, so no two chunks share a nonce.
        const std::uint64_t n = (std::uint64_t(std::uint32_t(c.x())) << 32) | std::uint32_t(c.y());
        for (int i = 0; i < 8; ++i) nonce_[i] = static_cast<unsigned char>(n >> (8 * i));
        refill();
    }

    std::uint32_t next() {
        if (at_ == buffer_.size()) refill();
        const unsigned char* p = buffer_.data() + at_;
        at_ += 4;
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    }

    // Uniform in [0, n), n from 1 to 2^32 - 1, without bias.
    std::uint32_t below(std::uint32_t n) {
        // The high half of the product is the result. Low halves under 2^32 mod n are drawn again,
        // as they would favour some results: the threshold is 1 for n = 255 and 0 for n = 256.
        std::uint64_t m = std::uint64_t(next()) * n;
        if (std::uint32_t(m) < n) {
            const std::uint32_t threshold = std::uint32_t(-n) % n;
            while (std::uint32_t(m) < threshold) m = std::uint64_t(next()) * n;
        }
        return std::uint32_t(m >> 32);
    }

private:
    static constexpr std::size_t BLOCK = 64;
    static constexpr std::size_t BLOCKS = 4;

    void refill() {
        // XOR with zeros leaves the bare key stream; blocks_ is the block to start from, so each
        // refill continues where the last one ended.
        static const std::array<unsigned char, BLOCK * BLOCKS> zeros{};
        crypto_stream_chacha20_xor_ic(buffer_.data(), zeros.data(), zeros.size(), nonce_, blocks_, key_.data());
        blocks_ += BLOCKS;
        at_ = 0;
    }

    // A reference: the key must outlive the stream.
    const WorldKey& key_;
    unsigned char nonce_[8] = {};
    std::array<unsigned char, BLOCK * BLOCKS> buffer_{};
    std::size_t at_ = 0;
    std::uint64_t blocks_ = 0;
};

// floor((mean - variation + 2 variation u) * 256), u = fraction / 2^32,
// clamped to 0..256; the bounds go to 32.32 fixed point by exact scalings.
int keyed_mine_count(double mean, double variation, std::uint32_t fraction) {
    // With mean 0.15 and variation 0.05 both are about 25.6 squares: fraction 0 gives 25 mines,
    // 2^31 gives 38, and the largest gives 51.
    const double low = (mean - variation) * Chunk::BYTE_SIZE;
    const double span = 2.0 * variation * Chunk::BYTE_SIZE;
    // NaN would pass through the clamps, and converting it to an integer is undefined.
    if (std::isnan(low) || std::isnan(span)) return 0;
    constexpr double ONE = 4294967296.0;
    const auto low_fixed = static_cast<__int128>(std::floor(std::clamp(low, -512.0, 512.0) * ONE));
    const auto span_fixed = static_cast<__int128>(std::floor(std::clamp(span, 0.0, 1024.0) * ONE));
    const __int128 fixed = low_fixed + ((span_fixed * fraction) >> 32);
    const auto count = static_cast<std::int64_t>(fixed >> 32);
    return static_cast<int>(std::clamp<std::int64_t>(count, 0, Chunk::BYTE_SIZE));
}

}  // namespace

Chunk keyed_mines(const WorldKey& key, double density, double variation, const Coordinates& c) {
    init_sodium();
    KeyStream draws(key, c);
    const int mines = keyed_mine_count(density, variation, draws.next());
    std::array<std::uint8_t, Chunk::BYTE_SIZE> order;
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
    Chunk chunk;
    for (int i = 0; i < mines; ++i) {
        // A partial shuffle: entries before i are already mined, so the pick comes from the 256 -
        // i left and no square is taken twice.
        const std::size_t pick = std::size_t(i) + draws.below(std::uint32_t(Chunk::BYTE_SIZE - std::size_t(i)));
        std::swap(order[std::size_t(i)], order[pick]);
        const int square = order[std::size_t(i)];
        chunk.get(square % CHUNK_SIZE, square / CHUNK_SIZE).is_mine = true;
    }
    return chunk;
}

Ground::Ground(const WorldSettings& settings)
    : settings_(settings), seeder_(settings.density, settings.variation) {}

Chunk Ground::mines(const Coordinates& c) const {
    if (settings_.generator == GroundGenerator::keyed)
        return keyed_mines(settings_.key, settings_.density, settings_.variation, c);
    return seeder_.generate(settings_.seed, c);
}

bool WorldSettings::same_ground(const WorldSettings& other) const {
    if (generator != other.generator || density != other.density || variation != other.variation) return false;
    // Only the input the generator reads is compared: two keyed worlds may differ in seed and
    // still have the same ground.
    return generator == GroundGenerator::keyed ? sodium_memcmp(key.data(), other.key.data(), key.size()) == 0
                                               : seed == other.seed;
}

WorldSettings new_world_settings(double density, double variation) {
    init_sodium();
    WorldSettings settings;
    settings.density = density;
    settings.variation = variation;
    settings.generator = GroundGenerator::keyed;
    randombytes_buf(settings.key.data(), settings.key.size());
    return settings;
}

const char* generator_name(GroundGenerator generator) {
    return generator == GroundGenerator::keyed ? "chacha20-key" : "splitmix64-seed";
}

bool generator_named(const std::string& name, GroundGenerator& generator) {
    if (name == generator_name(GroundGenerator::keyed)) generator = GroundGenerator::keyed;
    else if (name == generator_name(GroundGenerator::seeded)) generator = GroundGenerator::seeded;
    else return false;
    return true;
}

}  // namespace gk::server

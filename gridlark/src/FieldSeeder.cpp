#include <gk/FieldSeeder.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <climits>
#include <cmath>
#include <random>


#include <boost/log/trivial.hpp>

namespace gk {

Chunk FieldSeeder::generate() const {
    Chunk chunk;

    std::random_device device;
    std::mt19937 engine(device());

    std::uniform_real_distribution<double> density_dist(mean_density - variation,
                                                        mean_density + variation);
    const double mine_density = density_dist(engine);
    // A chunk has 256 squares: a larger count could never be placed, so it is
    // clamped (as is a NaN density, to no mines) before anything is logged.
    const double raw_count = std::floor(mine_density * Chunk::BYTE_SIZE);
    int mines = std::isnan(raw_count)
                    ? 0
                    : static_cast<int>(std::clamp(raw_count, double(INT_MIN), double(Chunk::BYTE_SIZE)));

    // Formatted inside the record (default stream format, six significant
    // digits), so nothing is formatted when the line is filtered out.
    BOOST_LOG_TRIVIAL(info) << "[ckgen] generating chunk with " << mines << " mines (" << mine_density * 100
                            << "%)";

    std::uniform_int_distribution<int> coord_dist(0, CHUNK_SIZE - 1);
    while (mines > 0) {
        const int x = coord_dist(engine);
        const int y = coord_dist(engine);
        Square& square = chunk.get(x, y);
        if (square.is_mine) continue;
        square.is_mine = true;
        --mines;
    }
    return chunk;
}

}  // namespace gk

namespace gk {

namespace {

// The SplitMix64 finaliser, written out here: worlds depend on every bit of it.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// SplitMix64: a small generator whose output is fixed by its definition,
// unlike the standard distributions, whose algorithms differ between
// library versions.
class ChunkDraws {
public:
    explicit ChunkDraws(std::uint64_t state) : state_(state) {}

    std::uint64_t next() { return mix(state_ += 0x9e3779b97f4a7c15ULL); }

    // Uniform in [0, n), n from 1 to 2^32, without bias (Lemire's
    // multiply-and-reject).
    std::uint32_t below(std::uint64_t n) {
        std::uint64_t m = (next() >> 32) * n;
        if (static_cast<std::uint32_t>(m) < n) {
            const auto threshold = static_cast<std::uint32_t>((std::uint64_t(1) << 32) % n);
            while (static_cast<std::uint32_t>(m) < threshold) m = (next() >> 32) * n;
        }
        return static_cast<std::uint32_t>(m >> 32);
    }

private:
    std::uint64_t state_;
};

// Where the draws of chunk c start. Mixed twice so that neighbouring chunks
// and neighbouring seeds start far apart.
std::uint64_t chunk_stream(std::uint64_t world_seed, const Coordinates& c) {
    const std::uint64_t key = (std::uint64_t(std::uint32_t(c.x())) << 32) | std::uint32_t(c.y());
    return mix(world_seed ^ mix(key));
}

// The mine count of one chunk: floor(density * 256) for a density uniform in
// [mean - variation, mean + variation), clamped to 0..256. The range is taken
// to 32.32 fixed point by exact power-of-two scalings, and drawn from with
// 32 random bits.
int mine_count(double mean, double variation, ChunkDraws& draws) {
    const double low = (mean - variation) * Chunk::BYTE_SIZE;
    const double span = 2.0 * variation * Chunk::BYTE_SIZE;
    const std::uint32_t fraction = static_cast<std::uint32_t>(draws.next() >> 32);
    if (std::isnan(low) || std::isnan(span)) return 0;
    // Beyond these the count is clamped anyway; inside them the products
    // below fit in 64 bits.
    const double low_clamped = std::clamp(low, -512.0, 512.0);
    const double span_clamped = std::clamp(span, 0.0, 1024.0);
    constexpr double ONE = 4294967296.0;  // 2^32
    const auto low_fixed = static_cast<std::int64_t>(std::floor(low_clamped * ONE));
    const auto span_fixed = static_cast<std::uint64_t>(std::floor(span_clamped * ONE));
    // span_fixed * fraction / 2^32 without a 128-bit product.
    const auto offset = static_cast<std::int64_t>((span_fixed >> 32) * fraction +
                                                  (((span_fixed & 0xffffffffULL) * fraction) >> 32));
    const std::int64_t count = (low_fixed + offset) >> 32;  // floor, also below zero
    return static_cast<int>(std::clamp<std::int64_t>(count, 0, Chunk::BYTE_SIZE));
}

}  // namespace

Chunk FieldSeeder::generate(std::uint64_t world_seed, const Coordinates& c) const {
    ChunkDraws draws(chunk_stream(world_seed, c));
    const int mines = mine_count(mean_density, variation, draws);

    // The first `mines` places of a partial Fisher-Yates shuffle of the 256
    // squares: distinct squares, each set of them equally likely.
    std::array<std::uint8_t, Chunk::BYTE_SIZE> order;
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
    Chunk chunk;
    for (int i = 0; i < mines; ++i) {
        const std::size_t pick = std::size_t(i) + draws.below(Chunk::BYTE_SIZE - std::size_t(i));
        std::swap(order[std::size_t(i)], order[pick]);
        const int square = order[std::size_t(i)];
        chunk.get(square % CHUNK_SIZE, square / CHUNK_SIZE).is_mine = true;
    }
    return chunk;
}

}  // namespace gk

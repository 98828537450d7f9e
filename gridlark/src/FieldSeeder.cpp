#include <gk/FieldSeeder.h>

#include <algorithm>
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

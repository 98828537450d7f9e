#ifndef GK_TESTING_WORLDTESTSUPPORT_H
#define GK_TESTING_WORLDTESTSUPPORT_H

// Helpers for the tests of worlds (in memory, SQLite, Redis): a chunk's
// bytes, a random game, running a loop until something holds, checking
// numbers, and a scratch directory.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <gk/Chunk.h>
#include <gk/Utils.h>
#include <gk/testing/RunLoop.h>
#include <gk/world/World.h>

namespace gk::server::test {

inline std::string bytes_of(const Chunk& chunk) {
    char* bytes = chunk.serialize();
    std::string copy(bytes, Chunk::BYTE_SIZE);
    delete[] bytes;
    return copy;
}

// A random game around the origin: opens (some of them first opens),
// flags and chords, reaching into neighbouring chunks.
inline std::vector<Action> random_actions(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pos(-40, 40), kind(0, 9);
    std::vector<Action> actions;
    for (int i = 0; i < count; ++i) {
        const int k = kind(rng);
        const Action::Kind what = k == 0 ? Action::Kind::clear_at : k < 7 ? Action::Kind::open : Action::Kind::flag;
        actions.push_back(Action{what, pos(rng), pos(rng)});
    }
    return actions;
}

// Every square of chunk c of `world` shows the count of the mines around
// it, across the chunk's borders.
inline void expect_numbers_right(World& world, const Coordinates& c) {
    std::array<Chunk, 9> around;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            around[std::size_t(3 * (dy + 1) + dx + 1)] = world.inspect(Coordinates(c.x() + dx, c.y() + dy));
    // x, y from the chunk's corner, -16 to 31.
    auto mine_at = [&](int x, int y) {
        const int cx = x < 0 ? -1 : x >= CHUNK_SIZE ? 1 : 0, cy = y < 0 ? -1 : y >= CHUNK_SIZE ? 1 : 0;
        return around[std::size_t(3 * (cy + 1) + cx + 1)].get(x - CHUNK_SIZE * cx, y - CHUNK_SIZE * cy).is_mine;
    };
    const Chunk& chunk = around[4];
    for (int ly = 0; ly < CHUNK_SIZE; ++ly)
        for (int lx = 0; lx < CHUNK_SIZE; ++lx) {
            int mines = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (dx || dy) mines += mine_at(lx + dx, ly + dy) ? 1 : 0;
            ASSERT_EQ(chunk.get(lx, ly).number, mines)
                << "chunk " << c.x() << ":" << c.y() << " square " << lx << "," << ly;
        }
}

// A scratch directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = ::testing::TempDir() + "gridlark_world_XXXXXX";
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

}  // namespace gk::server::test

#endif

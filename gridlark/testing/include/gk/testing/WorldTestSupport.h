#ifndef GK_TESTING_WORLDTESTSUPPORT_H
#define GK_TESTING_WORLDTESTSUPPORT_H

// Helpers for the tests of worlds (in memory, SQLite, Redis): a chunk's
// bytes, a random game, and running a loop until something holds.

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include <gk/Chunk.h>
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

}  // namespace gk::server::test

#endif

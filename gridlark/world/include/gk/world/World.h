#ifndef GK_WORLD_WORLD_H
#define GK_WORLD_WORLD_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <gk/Chunk.h>
#include <gk/Typedefs.h>
#include <gk/errors/Error.h>
#include <gk/world/PlayerStore.h>

namespace gk::server {

// How a world draws the mines of untouched ground. A world keeps the one it
// was made with for ever: changing it would move mines players have seen.
enum class GroundGenerator : std::uint8_t {
    // SplitMix64 from the 64-bit seed (FieldSeeder's seeded mode): worlds
    // made before keyed ground. Whoever learns the seed knows every mine.
    seeded = 1,
    // ChaCha20 keyed by a 256-bit secret world key (see Ground.h).
    keyed = 2,
};

// The secret of a keyed world. Never sent, logged or shown.
using WorldKey = std::array<std::uint8_t, 32>;

// What a world is made of besides what its players changed: the mines of
// every chunk nobody changed follow from these. They are chosen when the
// world is made and never change afterwards.
struct WorldSettings {
    std::uint64_t seed = 0;
    double density = 0.15;
    double variation = 0.05;
    GroundGenerator generator = GroundGenerator::seeded;
    // Only for GroundGenerator::keyed.
    WorldKey key{};

    // Same generator, secret and mine density: the same untouched ground.
    bool same_ground(const WorldSettings& other) const;
};

// A new world's settings: these density and variation, keyed ground and a
// fresh random key.
WorldSettings new_world_settings(double density, double variation);

// The generator's name as stores and save files write it, and back (false
// for a name no generator has).
const char* generator_name(GroundGenerator generator);
bool generator_named(const std::string& name, GroundGenerator& generator);

// What one action did, told to the one who made it (Action::done).
struct ActionResult {
    enum class Status {
        done,         // applied (possibly changing nothing)
        unavailable,  // dropped: the store could not take it (Redis down, a backlog)
        full,         // dropped: new ground in a world at its chunk limit
    };
    Status status = Status::done;
    int opened = 0;         // squares it opened, a mine among them included
    bool hit_mine = false;  // it opened a mine
    int flags = 0;          // +1: it set a flag; -1: it took one away
    int new_chunks = 0;     // chunks it made the world store that it did not before
};

// One player action, at global square coordinates.
struct Action {
    enum class Kind { open, flag, clear_at };
    Kind kind;
    int x;
    int y;
    // Called once with the result, when the world knows it; may be empty.
    std::function<void(const ActionResult&)> done = {};
};

// How a world's store is doing, for an operator's metrics. Each kind of
// store fills in what it has; counts run from the start of the process.
struct StoreStats {
    enum class Kind {
        memory,  // nothing stored
        file,    // written by a thread of this process (SQLite)
        redis,   // shared with other servers through Redis
    };
    Kind kind = Kind::memory;

    // file: the writer's transactions, the chunk rows they wrote, the
    // writes the store refused, the changed chunks not written yet and how
    // long the oldest change among them has waited (zero when none waits).
    std::uint64_t write_batches = 0;
    std::uint64_t written_chunks = 0;
    std::uint64_t write_failures = 0;
    std::size_t unwritten_chunks = 0;
    std::chrono::duration<double> oldest_unwritten{0};

    // redis: whether actions can reach Redis now, the transactions that
    // wrote, those refused because a chunk they read had changed (each
    // then tried again), and the actions given up.
    bool connected = false;
    std::uint64_t transactions = 0;
    std::uint64_t conflicts = 0;
    std::uint64_t dropped_actions = 0;
};

// The world a game server plays on. A chunk nobody changed is never stored,
// nor even made to answer a look: its visible form is all closed squares.
//
// Everything is called on the server's event-loop thread, and every
// callback comes back on it, at once or later.
class World {
public:
    // Told, after an action, of each chunk whose bytes it changed, with the
    // chunk's visible form (which may be what players were shown already).
    using ChangeListener = std::function<void(const Coordinates& chunk, const std::string& visible)>;
    using VisibleCallback = std::function<void(const std::string& visible)>;

    virtual ~World() = default;

    void set_change_listener(ChangeListener listener) { listener_ = std::move(listener); }

    virtual const WorldSettings& settings() const = 0;

    // The visible form (256 bytes) of chunk c, handed to `done`.
    virtual void read_visible(const Coordinates& c, VisibleCallback done) = 0;

    // Applies one action under the game's rules (Game). Changes reach the
    // change listener. An action that cannot be applied (a CLEAR_AT on
    // touched ground, new ground when the world is full) changes nothing.
    virtual void apply(const Action& action) = 0;

    // Writes out what is not stored yet and stops writing. Throws
    // StoreError saying what was lost and why; a second call does nothing.
    virtual void close() = 0;

    // Chunk c as the world has it now, mines and numbers included, without
    // storing it. For tests and tools.
    virtual Chunk inspect(const Coordinates& c) = 0;

    // The chunks this server's players are kept up to date on. A world
    // shared with other servers tells the change listener of their changes
    // to these too (and may ignore the rest).
    virtual void watch(const Coordinates& c) { (void)c; }
    virtual void unwatch(const Coordinates& c) { (void)c; }

    // True once the store has refused a write during this run, even when
    // it took it later.
    virtual bool store_failed() const { return false; }

    // Chunks kept: in the store (and on their way to it), and in memory.
    virtual std::uint64_t stored_chunks() const = 0;
    virtual std::size_t cached_chunks() const = 0;
    virtual StoreStats store_stats() const { return {}; }

    // Where this world keeps its players (names, scores, the ranking), or
    // null when it keeps none.
    virtual PlayerStore* players() { return nullptr; }

protected:
    static void report(const Action& action, const ActionResult& result) {
        if (action.done) action.done(result);
    }

    void changed(const Coordinates& chunk, const std::string& visible) {
        if (listener_) listener_(chunk, visible);
    }

private:
    ChangeListener listener_;
};

}  // namespace gk::server

#endif

#ifndef GK_LOCAL_WORLD_LOCALWORLD_H
#define GK_LOCAL_WORLD_LOCALWORLD_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio.hpp>

#include <gk/Game.h>
#include <gk/Utils.h>
#include <gk/local_world/ChunkChecksum.h>
#include <gk/local_world/ChunkKeySet.h>
#include <gk/local_world/ChunkWriter.h>
#include <gk/local_world/SqlitePlayerStore.h>
#include <gk/local_world/SqliteStore.h>
#include <gk/world/Ground.h>
#include <gk/world/World.h>
#include <gk/world/WorldRules.h>

namespace gk::server {

// A world played by one server process: the game runs on chunks cached in
// memory, and the chunks players changed are kept in an SQLite store (or
// only in memory, without one).
//
// - A chunk is stored once a square in it has changed from what the seed
//   makes (opened, flagged, mines cleared), and from then on after every
//   change. Untouched ground is made from the seed when an action needs it,
//   numbered from the mines around it, and forgotten again.
// - Numbers are not taken from the store: a chunk brought into memory is
//   numbered from its own mines and those of its neighbours as they are
//   now (held, stored, or from the seed). Stored numbers are what the
//   chunk showed when it was last written.
// - Changed chunks are copied on the loop and handed to a writer thread
//   every WRITE_INTERVAL, which writes them in one transaction: the loop
//   never waits for the disk, and a killed process loses at most the last
//   interval's changes. close() writes the rest.
// - At most cache_chunks chunks stay in memory: past that, the chunks that
//   came in (or were written) first are forgotten. Chunks waiting to be
//   written are never forgotten, so a store that stops accepting writes
//   keeps everything it has not written in memory, and a world without a
//   store keeps every changed chunk.
// - The keys of all stored chunks stay in memory (16 bytes a chunk or
//   less), so a look at untouched ground never reads the disk.
// - Every stored chunk is checked as it is read (SqliteStore::read): a
//   damaged one is neither shown nor played on, nor are the chunks whose
//   numbers need its mines; it is logged once. With check_in_background a
//   thread reads the whole store once at start and logs what is damaged.
// - At max_chunks stored chunks, actions on ground never changed are
//   dropped (logged once a minute); changed ground stays playable, and a
//   flood from it may still spread onto new ground.
class LocalWorld : public World {
public:
    struct Limits {
        std::size_t cache_chunks = 65536;
        std::uint64_t max_chunks = 50'000'000;
        // Check every stored chunk on a thread of its own after opening.
        bool check_in_background = false;
    };

    static constexpr auto WRITE_INTERVAL = std::chrono::milliseconds(200);
    // How long close() keeps trying a store that refuses writes.
    static constexpr auto CLOSE_PATIENCE = std::chrono::seconds(5);

    // A world in memory only.
    LocalWorld(boost::asio::io_service& io, WorldSettings settings, Limits limits);
    // A world kept in `store` (whose settings it plays by).
    LocalWorld(boost::asio::io_service& io, std::unique_ptr<SqliteStore> store, Limits limits);
    ~LocalWorld() override;

    const WorldSettings& settings() const override { return settings_; }
    void read_visible(const Coordinates& c, VisibleCallback done) override;
    void apply(const Action& action) override;
    void close() override;
    Chunk inspect(const Coordinates& c) override;
    std::uint64_t stored_chunks() const override { return stored_.size(); }
    std::size_t cached_chunks() const override { return game_.board.chunk_count(); }
    PlayerStore* players() override { return players_.get(); }

    bool store_failed() const override { return writer_ ? writer_->has_failed() : store_had_failed_; }
    StoreStats store_stats() const override;

    // Changed chunks not yet written to the store.
    std::size_t unwritten_chunks() const { return unwritten_.size(); }
    // The chunks in memory, for tests and tools.
    const Board& cache() const { return game_.board; }

private:
    LocalWorld(boost::asio::io_service& io, WorldSettings settings, std::unique_ptr<SqliteStore>&& store,
               Limits limits);

    // Chunk c as stored or made from the seed, numbered from the mines
    // around it (the board's chunk maker).
    Chunk build_chunk(const Coordinates& c);
    bool stored(const Coordinates& c) const { return stored_.contains(c); }
    // Worth storing: changed from what the seed makes, or stored already.
    bool keeps(const Coordinates& c, const Chunk& chunk) const;
    void note_changes();
    void evict();
    void schedule_write();
    void hand_to_writer();
    void written(const std::vector<std::pair<Coordinates, std::uint64_t>>& chunks);
    void report_damage(const DamagedChunk& damage);
    void start_check();
    void stop_check();

    boost::asio::io_service& io_;
    WorldSettings settings_;
    Ground ground_;
    Limits limits_;
    std::unique_ptr<SqliteStore> store_;
    std::unique_ptr<SqlitePlayerStore> players_;
    std::unique_ptr<ChunkWriter> writer_;
    Game game_;

    ChunkKeySet stored_;
    // Changed chunks not yet known to be written: the number of their last
    // change. They stay in memory until written.
    std::unordered_map<Coordinates, std::uint64_t, utils::SpreadCoordinatesHash> unwritten_;
    // Changed since the last hand-over to the writer, and when the first
    // of them changed.
    std::unordered_set<Coordinates, utils::SpreadCoordinatesHash> to_write_;
    std::chrono::steady_clock::time_point to_write_since_;
    std::uint64_t changes_ = 0;
    // Chunks in the order they came into memory (or were written): who
    // goes first. Those waiting to be written are left out.
    std::deque<Coordinates> arrivals_;
    boost::asio::steady_timer write_timer_;
    bool write_scheduled_ = false;
    bool closed_ = false;
    ChunkLimit chunk_limit_;
    bool store_had_failed_ = false;
    // Damaged chunks already logged.
    std::unordered_set<Coordinates, utils::SpreadCoordinatesHash> damaged_;

    // The background check: its own connection, on its own thread.
    std::atomic<bool> stop_check_{false};
    std::thread checker_;

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace gk::server

#endif

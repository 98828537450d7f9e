#ifndef GK_LOCAL_WORLD_CHUNKWRITER_H
#define GK_LOCAL_WORLD_CHUNKWRITER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gk/local_world/SqliteStore.h>

namespace gk::server {

// Writes changed chunks to a store on a thread of its own, so that the
// game's loop never waits for the disk. Batches handed in meanwhile are
// written together, in one transaction. When a batch fails, its chunks are
// written one by one, so that one chunk the store refuses (a damaged page)
// does not hold back the others. What cannot be written (a full disk, a
// store that turned read-only, a damaged page) is kept and tried again
// every RETRY_DELAY, newer versions of a chunk replacing older ones; it is
// logged when it starts failing, every FAILURE_LOG_INTERVAL while it fails
// (with how many chunks wait), and when it recovers.
class ChunkWriter {
public:
    // Chunks whose given version is now stored. Called on the writer's
    // thread: the receiver hands it over to its own.
    using WrittenCallback = std::function<void(std::vector<std::pair<Coordinates, std::uint64_t>> written)>;
    using Clock = std::chrono::steady_clock;

    // What it has done since it started, and how far behind it is.
    struct Stats {
        std::uint64_t batches = 0;   // transactions that wrote
        std::uint64_t chunks = 0;    // chunk rows written
        std::uint64_t failures = 0;  // writes the store refused: a batch, or a chunk written alone after it
        // When the oldest change handed in and not written yet was made;
        // none when everything handed in is written.
        std::optional<Clock::time_point> oldest_change;
    };

    static constexpr auto RETRY_DELAY = std::chrono::seconds(1);
    static constexpr auto FAILURE_LOG_INTERVAL = std::chrono::seconds(10);

    ChunkWriter(StoreWriter store, std::string world_name, WrittenCallback written);
    // Stops at once; what is not written is lost (call finish() first).
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // `changed_since`: when the oldest change in `batch` was made.
    void submit(std::vector<ChunkRecord> batch, Clock::time_point changed_since);

    // Writes everything submitted, trying for at most `patience`, then
    // stops the thread. Throws StoreError saying how much was not written
    // and why.
    void finish(std::chrono::steady_clock::duration patience);

    // True once a write has failed, even when it succeeded later: the
    // store could not take writes for a while.
    bool has_failed() const { return has_failed_.load(); }

    // Safe to call from any thread.
    Stats stats() const;

private:
    // A chunk's newest record not written yet, and when the oldest change
    // it carries that is not written was made.
    struct Queued {
        ChunkRecord record;
        Clock::time_point since;
    };

    void run();
    // Writes `batch`, and returns what it could not write (the failure
    // logged).
    std::vector<ChunkRecord> write(const std::vector<ChunkRecord>& batch);
    void note_failure(const SqliteError& e, std::size_t waiting);

    StoreWriter store_;
    const std::string world_name_;
    WrittenCallback written_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Chunk key -> newest record not yet written.
    std::map<std::uint64_t, Queued> queue_;
    // The oldest change in the batch being written; none between batches.
    std::optional<Clock::time_point> writing_since_;
    bool stopping_ = false;
    bool failing_ = false;
    std::atomic<bool> has_failed_{false};
    std::atomic<std::uint64_t> batches_{0};
    std::atomic<std::uint64_t> chunks_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::string last_error_;
    std::chrono::steady_clock::time_point deadline_;

    std::chrono::steady_clock::time_point failing_since_;
    std::chrono::steady_clock::time_point last_failure_log_;

    std::thread thread_;
};

}  // namespace gk::server

#endif

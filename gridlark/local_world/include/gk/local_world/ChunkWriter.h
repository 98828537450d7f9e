#ifndef GK_LOCAL_WORLD_CHUNKWRITER_H
#define GK_LOCAL_WORLD_CHUNKWRITER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gk/local_world/SqliteStore.h>

namespace gk::server {

// Writes changed chunks to a store on a thread of its own, so that the
// game's loop never waits for the disk. Batches handed in meanwhile are
// written together, in one transaction. What cannot be written (a full
// disk, a store that turned read-only) is kept and tried again every
// RETRY_DELAY, newer versions of a chunk replacing older ones; it is
// logged when it starts failing, once a minute while it fails, and when
// it recovers.
class ChunkWriter {
public:
    // Chunks whose given version is now stored. Called on the writer's
    // thread: the receiver hands it over to its own.
    using WrittenCallback = std::function<void(std::vector<std::pair<Coordinates, std::uint64_t>> written)>;

    static constexpr auto RETRY_DELAY = std::chrono::seconds(1);

    ChunkWriter(std::unique_ptr<SqliteDatabase> db, std::string world_name, WrittenCallback written);
    // Stops at once; what is not written is lost (call finish() first).
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    void submit(std::vector<ChunkRecord> batch);

    // Writes everything submitted, trying for at most `patience`, then
    // stops the thread. Throws StoreError saying how much was not written
    // and why.
    void finish(std::chrono::steady_clock::duration patience);

private:
    void run();
    // Writes `batch`; false, with the failure logged, when it could not.
    bool write(const std::vector<ChunkRecord>& batch);

    std::unique_ptr<SqliteDatabase> db_;
    const std::string world_name_;
    WrittenCallback written_;

    std::mutex mutex_;
    std::condition_variable wake_;
    // Chunk key -> newest record not yet written.
    std::map<std::uint64_t, ChunkRecord> queue_;
    bool stopping_ = false;
    bool failing_ = false;
    std::string last_error_;
    std::chrono::steady_clock::time_point deadline_;

    std::chrono::steady_clock::time_point failing_since_;
    std::chrono::steady_clock::time_point last_failure_log_;

    std::thread thread_;
};

}  // namespace gk::server

#endif

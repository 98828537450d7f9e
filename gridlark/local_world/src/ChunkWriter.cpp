#include <gk/local_world/ChunkWriter.h>

#include <boost/log/trivial.hpp>

#include <gk/local_world/ChunkKeySet.h>

namespace gk::server {

namespace {
constexpr auto FAILURE_LOG_INTERVAL = std::chrono::minutes(1);
}

ChunkWriter::ChunkWriter(std::unique_ptr<SqliteDatabase> db, std::string world_name, WrittenCallback written)
    : db_(std::move(db)), world_name_(std::move(world_name)), written_(std::move(written)) {
    thread_ = std::thread([this] { run(); });
}

ChunkWriter::~ChunkWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        deadline_ = std::chrono::steady_clock::now();
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ChunkWriter::submit(std::vector<ChunkRecord> batch) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (ChunkRecord& record : batch) {
            const std::uint64_t key = ChunkKeySet::key_of(record.chunk);
            auto [it, inserted] = queue_.try_emplace(key, record);
            if (!inserted && it->second.version < record.version) it->second = record;
        }
    }
    wake_.notify_all();
}

void ChunkWriter::finish(std::chrono::steady_clock::duration patience) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        deadline_ = std::chrono::steady_clock::now() + patience;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty())
        throw StoreError(std::to_string(queue_.size()) + " changed chunks could not be written: " + last_error_);
}

void ChunkWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (failing_ && !stopping_)
            wake_.wait_for(lock, RETRY_DELAY, [this] { return stopping_; });
        else
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            if (stopping_) return;
            continue;
        }
        if (stopping_ && failing_ && std::chrono::steady_clock::now() >= deadline_) return;

        std::vector<ChunkRecord> batch;
        batch.reserve(queue_.size());
        for (auto& entry : queue_) batch.push_back(entry.second);
        queue_.clear();
        lock.unlock();
        const bool ok = write(batch);
        lock.lock();
        if (!ok) {
            // Newer versions handed in meanwhile win; the rest goes back.
            for (ChunkRecord& record : batch) queue_.try_emplace(ChunkKeySet::key_of(record.chunk), record);
            if (stopping_) {
                if (std::chrono::steady_clock::now() >= deadline_) return;
                wake_.wait_for(lock, RETRY_DELAY);
            }
            continue;
        }
        std::vector<std::pair<Coordinates, std::uint64_t>> written;
        written.reserve(batch.size());
        for (const ChunkRecord& record : batch) written.emplace_back(record.chunk, record.version);
        lock.unlock();
        if (written_) written_(std::move(written));
        lock.lock();
    }
}

bool ChunkWriter::write(const std::vector<ChunkRecord>& batch) {
    const auto now = std::chrono::steady_clock::now();
    try {
        SqliteStore::write(*db_, batch);
    } catch (const SqliteError& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_error_ = e.what();
        if (!failing_) {
            failing_ = true;
            failing_since_ = now;
            last_failure_log_ = now;
            BOOST_LOG_TRIVIAL(error) << "Cannot write world " << world_name_ << ": " << e.what()
                                     << "; changes stay in memory and are tried again every second";
        } else if (now - last_failure_log_ >= FAILURE_LOG_INTERVAL) {
            last_failure_log_ = now;
            BOOST_LOG_TRIVIAL(error) << "Still cannot write world " << world_name_ << ": " << e.what();
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) {
        failing_ = false;
        BOOST_LOG_TRIVIAL(warning) << "World " << world_name_ << " is written again, after "
                                   << std::chrono::duration_cast<std::chrono::seconds>(now - failing_since_).count()
                                   << " s of failures";
    }
    return true;
}

}  // namespace gk::server

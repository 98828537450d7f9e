/*
 * Stores chunk records on a thread of its own, so that whoever submits them does not wait for the
 * disk. submit() merges batches into queue_, one entry per chunk; run() takes the whole queue,
 * writes it with the mutex released, puts failed records back and names the stored ones to the
 * callback. mutex_ guards the queue, the stop and failure state and the times stats() reads, while
 * the counters are atomics. finish() lets the queue drain before the thread ends; the destructor
 * drops what is still queued.
 */
#include <gk/local_world/ChunkWriter.h>

#include <algorithm>
#include <set>

#include <boost/log/trivial.hpp>

#include <gk/local_world/ChunkKeySet.h>

namespace gk::server {

ChunkWriter::ChunkWriter(StoreWriter store, std::string world_name, WrittenCallback written)
    : store_(std::move(store)), world_name_(std::move(world_name)), written_(std::move(written)) {
    // Started in the body, when the members run() uses are initialised.
    thread_ = std::thread([this] { run(); });
}

// Waits for a write in progress, but the deadline of now means a failed one is not retried. After
// finish() the thread is already joined.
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

void ChunkWriter::submit(std::vector<ChunkRecord> batch, Clock::time_point changed_since) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (ChunkRecord& record : batch) {
            const std::uint64_t key = ChunkKeySet::key_of(record.chunk);
            // A newer record replaces the queued one; the older changes it
            // carries still wait since they were made.
            auto [it, inserted] = queue_.try_emplace(key, Queued{record, changed_since});
            // A record that arrives late with a lower or equal version is ignored, so the queue
            // never goes back to older squares.
            if (!inserted && it->second.record.version < record.version) it->second.record = record;
        }
    }
    wake_.notify_all();
}

ChunkWriter::Stats ChunkWriter::stats() const {
    Stats stats;
    stats.batches = batches_.load(std::memory_order_relaxed);
    stats.chunks = chunks_.load(std::memory_order_relaxed);
    stats.failures = failures_.load(std::memory_order_relaxed);
    // The oldest change may be in the batch now being written, which has left queue_, so the
    // search starts from writing_since_.
    std::lock_guard<std::mutex> lock(mutex_);
    stats.oldest_change = writing_since_;
    for (const auto& entry : queue_)
        if (!stats.oldest_change || entry.second.since < *stats.oldest_change) stats.oldest_change = entry.second.since;
    return stats;
}

// The patience limits retries only: while writes succeed, the queue is written to its end even
// past the deadline. Throws StoreError when records are left over.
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
        // While writes fail, only a stop cuts the delay short; new submissions do not, or each
        // would set off another attempt on a failing disk.
        if (failing_ && !stopping_)
            wake_.wait_for(lock, RETRY_DELAY, [this] { return stopping_; });
        else
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // A stop ends the thread only once the queue is empty, so finish() gets everything
        // written.
        if (queue_.empty()) {
            if (stopping_) return;
            continue;
        }
        // Giving up leaves the records in queue_, where finish() counts them.
        if (stopping_ && failing_ && std::chrono::steady_clock::now() >= deadline_) return;

        std::map<std::uint64_t, Queued> taken;
        // The swap leaves an empty queue for submit() to fill during the write; taken keeps the
        // times that failed records need when they go back.
        taken.swap(queue_);
        std::vector<ChunkRecord> batch;
        batch.reserve(taken.size());
        for (auto& entry : taken) {
            batch.push_back(entry.second.record);
            if (!writing_since_ || entry.second.since < *writing_since_) writing_since_ = entry.second.since;
        }
        lock.unlock();
        std::vector<ChunkRecord> failed = write(batch);
        lock.lock();
        // Cleared under the same lock that puts failed records back, so stats() cannot see a
        // moment when neither place has them.
        writing_since_.reset();
        if (!failed.empty()) {
            // Newer versions handed in meanwhile win; the rest goes back.
            // Either way the failed changes wait since they were made.
            for (ChunkRecord& record : failed) {
                const Queued& was = taken.at(ChunkKeySet::key_of(record.chunk));
                auto [it, inserted] = queue_.try_emplace(ChunkKeySet::key_of(record.chunk), was);
                if (!inserted) it->second.since = std::min(it->second.since, was.since);
            }
            // What was stored chunk by chunk must still be reported, so only the failed records
            // leave the batch.
            std::set<std::uint64_t> unwritten;
            for (const ChunkRecord& record : failed) unwritten.insert(ChunkKeySet::key_of(record.chunk));
            batch.erase(std::remove_if(batch.begin(), batch.end(),
                                       [&](const ChunkRecord& record) {
                                           return unwritten.count(ChunkKeySet::key_of(record.chunk)) > 0;
                                       }),
                        batch.end());
            // Once stopping_ is set the waits at the top of the loop return at once, so the pause
            // between retries has to happen here.
            if (stopping_ && batch.empty()) {
                if (std::chrono::steady_clock::now() >= deadline_) return;
                wake_.wait_for(lock, RETRY_DELAY);
            }
            if (batch.empty()) continue;
        }
        std::vector<std::pair<Coordinates, std::uint64_t>> written;
        written.reserve(batch.size());
        for (const ChunkRecord& record : batch) written.emplace_back(record.chunk, record.version);
        // The callback runs on this thread without the lock, so it may call submit() or stats()
        // without deadlock.
        lock.unlock();
        if (written_) written_(std::move(written));
        lock.lock();
    }
}

// Returns the records that could not be stored, none when all were. If the second of three fails,
// the batch fails whole, then two are stored alone: failures_ grows by 2, batches_ by 2, chunks_
// by 2, and one record comes back. Must be called without mutex_, which it takes itself.
std::vector<ChunkRecord> ChunkWriter::write(const std::vector<ChunkRecord>& batch) {
    const auto now = std::chrono::steady_clock::now();
    const auto wrote = [this](std::size_t chunks) {
        batches_.fetch_add(1, std::memory_order_relaxed);
        chunks_.fetch_add(chunks, std::memory_order_relaxed);
    };
    try {
        store_.write(batch);
        wrote(batch.size());
    } catch (const SqliteError& whole) {
        failures_.fetch_add(1, std::memory_order_relaxed);
        // One chunk at a time: what fails is one chunk's own trouble.
        std::vector<ChunkRecord> failed;
        const SqliteError* first = &whole;
        std::unique_ptr<SqliteError> reason;
        // For a batch of one the failure is already that chunk's own, and a second try would only
        // repeat it.
        if (batch.size() > 1)
            for (const ChunkRecord& record : batch) {
                try {
                    store_.write({record});
                    wrote(1);
                } catch (const SqliteError& e) {
                    failures_.fetch_add(1, std::memory_order_relaxed);
                    // Copied because e ends with its handler, while the reason is needed after the
                    // loop.
                    if (!reason) reason = std::make_unique<SqliteError>(e);
                    failed.push_back(record);
                }
            }
        else
            failed = batch;
        if (reason) first = reason.get();
        if (!failed.empty()) {
            note_failure(*first, failed.size());
            return failed;
        }
    }
    // Reached only when every record is stored. One chunk that keeps failing therefore keeps
    // failing_ set, and the whole queue moves at the retry pace.
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) {
        failing_ = false;
        BOOST_LOG_TRIVIAL(warning) << "World " << world_name_ << " is written again, after "
                                   << std::chrono::duration_cast<std::chrono::seconds>(now - failing_since_).count()
                                   << " s of failures";
    }
    return {};
}

// Logs the first failure of a run at once and later ones at most once per FAILURE_LOG_INTERVAL,
// since retries would flood the log. has_failed_ stays set after recovery.
void ChunkWriter::note_failure(const SqliteError& e, std::size_t waiting) {
    const auto now = std::chrono::steady_clock::now();
    has_failed_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = e.what();
    if (!failing_) {
        failing_ = true;
        failing_since_ = now;
        last_failure_log_ = now;
        BOOST_LOG_TRIVIAL(error) << "Cannot write world " << world_name_ << ": " << e.what() << "; " << waiting
                                 << " changed chunks stay in memory and are tried again every second";
    } else if (now - last_failure_log_ >= FAILURE_LOG_INTERVAL) {
        last_failure_log_ = now;
        BOOST_LOG_TRIVIAL(error) << "Still cannot write world " << world_name_ << " ("
                                 << std::chrono::duration_cast<std::chrono::seconds>(now - failing_since_).count()
                                 << " s): " << e.what() << "; " << waiting << " changed chunks wait";
    }
}

}  // namespace gk::server

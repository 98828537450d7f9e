#include <gk/local_world/LocalWorld.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/log/trivial.hpp>

#include <gk/world/Visibility.h>

namespace gk::server {

namespace asio = boost::asio;

namespace {

// Chunks looked at beyond those to forget, per call of evict(): bounds its
// work when many chunks in memory are waiting to be written.
constexpr std::size_t EVICTION_SLACK = 256;

}  // namespace

LocalWorld::LocalWorld(asio::io_service& io, WorldSettings settings, Limits limits)
    : LocalWorld(io, settings, nullptr, limits) {}

// The constructor called here takes the store by rvalue reference, so std::move moves nothing yet
// and store->settings() is valid in whichever order the arguments are evaluated.
LocalWorld::LocalWorld(asio::io_service& io, std::unique_ptr<SqliteStore> store, Limits limits)
    : LocalWorld(io, store->settings(), std::move(store), limits) {}

LocalWorld::LocalWorld(asio::io_service& io, WorldSettings settings, std::unique_ptr<SqliteStore>&& store,
                       Limits limits)
    : io_(io),
      settings_(settings),
      ground_(settings),
      limits_(limits),
      store_(std::move(store)),
      players_(std::make_unique<SqlitePlayerStore>(store_ ? store_->path() : ":memory:")),
      write_timer_(io),
      chunk_limit_(limits.max_chunks) {
    // Noting each chunk after it is built gives evict() its order, and a build that throws leaves
    // no entry.
    game_.board.set_chunk_maker([this](const Coordinates& c) {
        Chunk chunk = build_chunk(c);
        arrivals_.push_back(c);
        return chunk;
    });
    if (!store_) return;
    // With the keys in memory, stored() answers without a query.
    stored_.insert_keys(store_->keys());
    // A posted handler can outlive the world, so it tests this token before it touches any member.
    std::weak_ptr<int> alive = alive_;
    writer_ = std::make_unique<ChunkWriter>(
        store_->open_writer(), "'" + store_->path() + "'",
        [this, alive](std::vector<std::pair<Coordinates, std::uint64_t>> chunks) {
            asio::post(io_, [this, alive, chunks = std::move(chunks)] {
                if (!alive.expired()) written(chunks);
            });
        });
    BOOST_LOG_TRIVIAL(info) << "World '" << store_->path() << "': " << stored_.size() << " stored chunks";
    if (limits_.check_in_background) start_check();
}

// Nothing may throw out of a destructor, so a failed save is logged. The check thread uses members
// and is joined before they go.
LocalWorld::~LocalWorld() {
    try {
        close();
    } catch (const StoreError& e) {
        BOOST_LOG_TRIVIAL(error) << "World '" << store_->path() << "' not saved: " << e.what();
    }
    stop_check();
}

void LocalWorld::start_check() {
    const std::string path = store_->path();
    // The priority is set for the thread's own id, which on Linux leaves the server's other
    // threads as they are.
    checker_ = std::thread([this, path] {
        // The lowest priority: the check takes what the server leaves, and
        // does not slow its start-up or its play on a busy machine.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        try {
            // A connection of its own, because the store's serves reads on the thread that opened
            // it.
            const auto reader = SqliteStore::open(path, settings_, SqliteStore::Mode::read);
            const auto started = std::chrono::steady_clock::now();
            const StoreCheck found = reader->check(&stop_check_);
            // A check cut short gives no verdict, so nothing is logged.
            if (!found.finished) return;
            if (!found.unindexed.empty()) {
                // Stored chunks the server took for untouched ground: from
                // now on they are played as stored.
                asio::post(io_, [this, alive = std::weak_ptr<int>(alive_), lost = found.unindexed] {
                    if (alive.expired()) return;
                    for (const Coordinates& c : lost) stored_.insert(c);
                });
            }
            for (const auto& [c, why] : found.damaged)
                BOOST_LOG_TRIVIAL(error) << "World check of '" << path << "': " << why;
            for (const std::string& problem : found.file_problems)
                BOOST_LOG_TRIVIAL(error) << "World check of '" << path << "': " << problem;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            if (found.sound())
                BOOST_LOG_TRIVIAL(info) << "World check of '" << path << "': " << found.chunks
                                        << " chunks, all sound (" << took.count() << " ms)";
            else
                BOOST_LOG_TRIVIAL(error) << "World check of '" << path << "': " << found.damaged.size() << " of "
                                         << found.chunks << " chunks damaged, " << found.file_problems.size()
                                         << " problems in the file; damaged chunks are not shown";
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the process.
            BOOST_LOG_TRIVIAL(error) << "World check of '" << path << "' could not run: " << e.what();
        }
    });
}

// check() polls the flag, so the join is short. Does nothing when no check was started.
void LocalWorld::stop_check() {
    stop_check_ = true;
    if (checker_.joinable()) checker_.join();
}

void LocalWorld::report_damage(const DamagedChunk& damage) {
    // Logged once per chunk, however often it is asked for.
    if (!damaged_.insert(damage.chunk()).second) return;
    BOOST_LOG_TRIVIAL(error) << "World '" << (store_ ? store_->path() : std::string()) << "': " << damage.what()
                             << "; it is not shown, and actions that need it are dropped (--check lists every "
                                "damaged chunk)";
}

Chunk LocalWorld::build_chunk(const Coordinates& c) {
    // Where the mines of each chunk of the 3x3 around c are: held in
    // memory, read from the store, or (null) to be made from the seed.
    struct Around {
        Coordinates centre;
        std::array<const Chunk*, 9> mines{};
        std::size_t index(const Coordinates& n) const {
            return std::size_t(3 * (n.y() - centre.y() + 1) + n.x() - centre.x() + 1);
        }
    } around{c};
    // Each chunk is looked for once: in memory, else among the stored keys
    // (whose slots are fetched together); the stored ones are read together.
    const std::vector<Coordinates> chunks = chunks_around(c, 1);
    if (store_)
        for (const Coordinates& n : chunks) stored_.prefetch(n);
    std::array<Coordinates, 9> to_read;
    std::array<std::size_t, 9> read_into;
    std::size_t reads = 0;
    for (const Coordinates& n : chunks) {
        const std::size_t i = around.index(n);
        // Chunk c itself is being made, so it is not held.
        if (!(n == c)) around.mines[i] = static_cast<const Board&>(game_.board).find_chunk(n);
        if (!around.mines[i] && store_ && stored(n)) {
            read_into[reads] = i;
            to_read[reads++] = n;
        }
    }
    std::array<Chunk, 9> read;
    bool found[9] = {};
    if (reads > 0) store_->read(to_read.data(), reads, read.data(), found);
    for (std::size_t k = 0; k < reads; ++k)
        if (found[k]) around.mines[read_into[k]] = &read[k];

    Chunk chunk = around.mines[4] ? *around.mines[4] : ground_.mines(c);
    return numbered(std::move(chunk), c, [this, &around](const Coordinates& n, Chunk& scratch) -> const Chunk& {
        if (const Chunk* mines = around.mines[around.index(n)]) return *mines;
        scratch = ground_.mines(n);
        return scratch;
    });
}

// A chunk once stored is kept even if it looks like untouched ground again; otherwise its old row
// would come back on the next read.
bool LocalWorld::keeps(const Coordinates& c, const Chunk& chunk) const {
    return stored(c) || worth_storing(chunk, ground_.mines(c));
}

void LocalWorld::read_visible(const Coordinates& c, VisibleCallback done) {
    if (!utils::chunk_on_board(c)) {
        done(closed_chunk_bytes());
        return;
    }
    if (const Chunk* held = static_cast<const Board&>(game_.board).find_chunk(c)) {
        done(visible_chunk_bytes(*held));
        return;
    }
    // An unstored chunk that is not held has nothing to show, so it is answered without building
    // it.
    if (!stored(c)) {
        done(closed_chunk_bytes());
        return;
    }
    std::string visible;
    try {
        visible = visible_chunk_bytes(*game_.board.chunk_at(c));
    } catch (const DamagedChunk& damage) {
        // Not answered: closed squares would be a claim the world cannot make.
        report_damage(damage);
        return;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Cannot read chunk " << c.x() << ":" << c.y() << ": " << e.what();
        return;
    }
    // visible is a copy, so it survives if this forgets the chunk.
    evict();
    done(visible);
}

void LocalWorld::apply(const Action& action) {
    if (closed_) return;
    const Coordinates target = utils::to_chunk_coordinates(Coordinates(action.x, action.y));
    // Only actions aimed at a chunk not yet stored are refused; play inside stored chunks goes on
    // in a full world.
    if (!stored(target) && chunk_limit_.refuses_new_chunk(stored_.size())) {
        report(action, ActionResult{ActionResult::Status::full});
        return;
    }
    // note_changes() adds to stored_, so the difference is what this action added: 10 before and
    // 12 after reports 2.
    const std::size_t stored_before = stored_.size();
    try {
        play(game_, action);
    } catch (const DamagedChunk& damage) {
        // The game has undone the action.
        report_damage(damage);
        // Chunks built for the undone action are still on the board.
        evict();
        return;
    } catch (const std::exception& e) {
        // The game has undone the action.
        BOOST_LOG_TRIVIAL(error) << "Action at (" << action.x << ", " << action.y << ") dropped: " << e.what();
        evict();
        report(action, ActionResult{ActionResult::Status::unavailable});
        return;
    }
    const Game::Tally tally = game_.last_tally;
    // This comes before evict(): an entry in unwritten_ is what stops a changed chunk from being
    // forgotten before it is saved.
    note_changes();
    evict();
    report(action, ActionResult{ActionResult::Status::done, tally.opened, tally.hit_mine, tally.flags,
                                int(stored_.size() - stored_before)});
}

void LocalWorld::note_changes() {
    for (const Coordinates& c : game_.updated_chunks) {
        const Chunk* chunk = static_cast<const Board&>(game_.board).find_chunk(c);
        if (!chunk) continue;
        if (keeps(c, *chunk)) {
            // The counter is shared by all chunks and only grows, so a later change always has the
            // higher version.
            unwritten_[c] = ++changes_;
            stored_.insert(c);
            if (writer_) {
                // The age of a batch is that of its first change.
                if (to_write_.empty()) to_write_since_ = std::chrono::steady_clock::now();
                to_write_.insert(c);
                schedule_write();
            }
        }
        changed(c, visible_chunk_bytes(*chunk));
    }
}

void LocalWorld::evict() {
    if (game_.board.chunk_count() <= limits_.cache_chunks) return;
    // The early return keeps the subtraction from wrapping. With 1010 chunks held, a limit of 1000
    // and 5000 arrivals, at most 10 + 256 = 266 entries are looked at.
    std::size_t budget = std::min(arrivals_.size(), game_.board.chunk_count() - limits_.cache_chunks + EVICTION_SLACK);
    while (game_.board.chunk_count() > limits_.cache_chunks && budget-- > 0 && !arrivals_.empty()) {
        const Coordinates c = arrivals_.front();
        arrivals_.pop_front();
        // The queue can name a chunk twice, since written() adds an entry while the first may
        // still be there.
        if (!static_cast<const Board&>(game_.board).find_chunk(c)) continue;
        // A chunk waiting to be written leaves the queue; written() puts it
        // back, so it is not looked at again and again meanwhile.
        if (unwritten_.count(c)) continue;
        game_.board.erase_chunk(c);
    }
}

void LocalWorld::schedule_write() {
    // One timer serves all changes until it fires, so they go out as one batch.
    if (write_scheduled_ || closed_) return;
    write_scheduled_ = true;
    write_timer_.expires_after(WRITE_INTERVAL);
    std::weak_ptr<int> alive = alive_;
    write_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
        // The token is tested before any member is touched; ec is set when close() cancels the
        // timer.
        if (alive.expired() || ec) return;
        write_scheduled_ = false;
        hand_to_writer();
    });
}

void LocalWorld::hand_to_writer() {
    if (!writer_ || to_write_.empty()) return;
    std::vector<ChunkRecord> batch;
    batch.reserve(to_write_.size());
    for (const Coordinates& c : to_write_) {
        const Chunk* chunk = static_cast<const Board&>(game_.board).find_chunk(c);
        auto version = unwritten_.find(c);
        if (!chunk || version == unwritten_.end()) continue;
        ChunkRecord record;
        record.chunk = c;
        record.version = version->second;
        for (int y = 0; y < CHUNK_SIZE; ++y)
            for (int x = 0; x < CHUNK_SIZE; ++x)
                record.bytes[std::size_t(CHUNK_SIZE * y + x)] = static_cast<char>(to_byte(chunk->get(x, y)));
        batch.push_back(record);
    }
    // Only the batch is emptied; unwritten_ holds its chunks in memory until written() confirms
    // them.
    to_write_.clear();
    writer_->submit(std::move(batch), to_write_since_);
}

void LocalWorld::written(const std::vector<std::pair<Coordinates, std::uint64_t>>& chunks) {
    for (const auto& [c, version] : chunks) {
        auto it = unwritten_.find(c);
        // If version 7 was handed over and the chunk changed again as 9, the report of 7 leaves
        // the entry, and the chunk stays until 9 is stored.
        if (it != unwritten_.end() && it->second == version) {
            unwritten_.erase(it);
            arrivals_.push_back(c);
        }
    }
    evict();
}

void LocalWorld::close() {
    if (closed_) return;
    // Set first, so that no later action or timer adds work. A second call does nothing.
    closed_ = true;
    write_timer_.cancel();
    write_scheduled_ = false;
    hand_to_writer();
    if (!writer_) return;
    // The writer is gone afterwards either way.
    const std::unique_ptr<ChunkWriter> writer = std::move(writer_);
    try {
        writer->finish(CLOSE_PATIENCE);
    } catch (const StoreError&) {
        store_had_failed_ = true;
        throw;
    }
    store_had_failed_ = writer->has_failed();
    // Everything is stored, so reports still posted find no entry and do nothing.
    unwritten_.clear();
}

StoreStats LocalWorld::store_stats() const {
    StoreStats stats;
    if (!writer_) return stats;
    stats.kind = StoreStats::Kind::file;
    const ChunkWriter::Stats writer = writer_->stats();
    stats.write_batches = writer.batches;
    stats.written_chunks = writer.chunks;
    stats.write_failures = writer.failures;
    stats.unwritten_chunks = unwritten_.size();
    std::optional<std::chrono::steady_clock::time_point> oldest = writer.oldest_change;
    // The oldest change may still wait here for the timer, before the writer knows of it.
    if (!to_write_.empty() && (!oldest || to_write_since_ < *oldest)) oldest = to_write_since_;
    if (oldest) stats.oldest_unwritten = std::chrono::steady_clock::now() - *oldest;
    return stats;
}

// Builds a missing chunk without putting it on the board, so looking does not fill the cache. Off
// the board it gives a default Chunk.
Chunk LocalWorld::inspect(const Coordinates& c) {
    if (const Chunk* held = static_cast<const Board&>(game_.board).find_chunk(c)) return *held;
    if (!utils::chunk_on_board(c)) return Chunk();
    return build_chunk(c);
}

}  // namespace gk::server

#include <gk/local_world/SqliteStore.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/log/trivial.hpp>
#include <sqlite3.h>

#include <gk/local_world/ChunkChecksum.h>
#include <gk/local_world/ChunkKeySet.h>

namespace gk::server {

namespace {

// PRAGMA application_id of our databases: "gLrk".
constexpr std::int64_t APPLICATION_ID = 0x674c726b;

constexpr char SQLITE_HEADER[16] = "SQLite format 3";  // and its NUL

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// What a failed SQLite call means for the person starting the server.
StoreError store_error(const std::string& path, const SqliteError& e) {
    const std::string where = "world " + quoted(path);
    // A full disk, a quota or a file size limit: SQLite reports some of
    // these as I/O errors.
    if (e.system_errno() == ENOSPC || e.system_errno() == EDQUOT || e.system_errno() == EFBIG)
        return StoreError(where + " cannot be written, the disk is full: " + e.what());
    switch (e.primary()) {
        case SQLITE_READONLY: return StoreError(where + " is read-only: " + e.what());
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return StoreError(where + " is locked by another program: " + e.what());
        case SQLITE_FULL: return StoreError(where + " cannot be written, the disk is full: " + e.what());
        case SQLITE_NOTADB: return StoreError(quoted(path) + " is not a world database: " + e.what());
        case SQLITE_CORRUPT: return StoreError(where + " is damaged: " + e.what());
        case SQLITE_CANTOPEN: return StoreError("cannot open " + where + ": " + e.what());
        default: return StoreError(where + ": " + e.what());
    }
}

std::uint32_t big_endian(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Refuses, before SQLite sees it, a file that is no SQLite database at all
// (SQLite would only say "file is not a database", or make a new world in
// an empty file, and an old JSON world deserves directions) and one cut
// short: its header counts more pages than it holds, which SQLite would
// only notice when it reaches them.
void check_file_kind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw StoreError("cannot open world " + quoted(path) + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) throw StoreError("world " + quoted(path) + " is not a regular file");
    if (st.st_size == 0)
        throw StoreError(quoted(path) + " is an empty file, not a world database; remove it to make a new world there");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw StoreError("cannot read world " + quoted(path) + ": " + std::strerror(errno));
    unsigned char head[100] = {};
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    const std::size_t have = std::size_t(got > 0 ? got : 0);
    if (have >= sizeof SQLITE_HEADER && std::memcmp(head, SQLITE_HEADER, sizeof SQLITE_HEADER) == 0) {
        if (have < sizeof head)
            throw StoreError("world " + quoted(path) + " is damaged: the file is cut short inside its header");
        // The page count at offset 28 holds when the change counter at 24
        // matches the one at 92; the page size (at 16) 1 means 65536.
        const std::uint32_t page_size = big_endian(head + 16, 2) == 1 ? 65536 : big_endian(head + 16, 2);
        const std::uint32_t pages = big_endian(head + 28, 4);
        const bool count_holds = pages != 0 && big_endian(head + 24, 4) == big_endian(head + 92, 4);
        if (count_holds && std::uint64_t(st.st_size) < std::uint64_t(pages) * page_size)
            throw StoreError("world " + quoted(path) + " is damaged: the file is cut short (" +
                             std::to_string(st.st_size) + " bytes, its header counts " + std::to_string(pages) +
                             " pages of " + std::to_string(page_size) + ")");
        return;
    }
    std::size_t first = 0;
    while (first < have && std::strchr(" \t\r\n", head[first])) ++first;
    if (first < have && head[first] == '{')
        throw StoreError(quoted(path) +
                         " is a JSON save file, not a world database; load it into a new world with "
                         "--world NEW.db --import " +
                         path);
    throw StoreError(quoted(path) + " is not a world database (not an SQLite file)");
}

// One server per world: an exclusive lock on a file beside the database,
// held until exit. (A lock on the database file itself would need a
// descriptor of our own on it, and closing that drops SQLite's locks.)
int lock_world(const std::string& path) {
    const std::string lock_path = path + ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Another user's lock file locks as well read-only.
    if (fd < 0 && errno == EACCES) fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw StoreError("cannot open world " + quoted(path) + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) throw StoreError("world " + quoted(path) + " is in use by another server");
        throw StoreError("cannot lock world " + quoted(path) + ": " + std::strerror(error));
    }
    return fd;
}

std::int64_t pragma_int(SqliteDatabase& db, const std::string& name) {
    SqliteStatement statement(db, "PRAGMA " + name);
    return statement.step() ? statement.column_int64(0) : 0;
}

std::int64_t key_of(const Coordinates& c) { return static_cast<std::int64_t>(ChunkKeySet::key_of(c)); }

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// gridlark_checksum(key, squares) in SQL, for bringing format-1 rows to
// format 2.
void checksum_function(sqlite3_context* context, int, sqlite3_value** args) {
    const auto key = static_cast<std::uint64_t>(sqlite3_value_int64(args[0]));
    const void* squares = sqlite3_value_blob(args[1]);
    if (!squares || sqlite3_value_bytes(args[1]) != int(Chunk::BYTE_SIZE)) {
        // A row of the wrong length fails its check whatever it says.
        sqlite3_result_int64(context, 0);
        return;
    }
    sqlite3_result_int64(context, static_cast<std::int64_t>(chunk_checksum(key, static_cast<const char*>(squares))));
}

// Resets a statement however the scope is left, so that a throw leaves it
// ready for the next run.
struct ResetOnExit {
    SqliteStatement& statement;
    ~ResetOnExit() { statement.reset(); }
};

void use_write_ahead_log(SqliteDatabase& db, const std::string& path) {
    SqliteStatement journal(db, "PRAGMA journal_mode=WAL");
    if (!journal.step() || journal.column_text(0) != "wal")
        throw StoreError("world " + quoted(path) + " cannot use write-ahead logging");
}

}  // namespace

SqliteStore::SqliteStore(std::string path, int lock_fd, Mode mode, std::shared_ptr<StoreFaults> faults)
    : path_(std::move(path)), lock_fd_(lock_fd), mode_(mode), faults_(std::move(faults)) {}

SqliteStore::~SqliteStore() {
    begin_reads_.reset();
    end_reads_.reset();
    read_.reset();
    if (db_ && mode_ == Mode::play) {
        // Stopped cleanly: whatever happens to the log from now on loses
        // nothing. Taken into the database file, so it holds without the log.
        try {
            db_->exec("UPDATE world SET value = 0 WHERE name = 'running'");
            db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const SqliteError& e) {
            BOOST_LOG_TRIVIAL(warning) << "World " << quoted(path_) << " cannot be marked as stopped: " << e.what();
        }
    }
    db_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path, const WorldSettings& for_new_world,
                                               Mode mode, const Options& options) {
    check_file_kind(path);
    const bool to_play = mode == Mode::play;
    if (!to_play && ::access(path.c_str(), F_OK) != 0)
        throw StoreError("world '" + path + "' does not exist");
    std::unique_ptr<SqliteStore> store(
        new SqliteStore(path, to_play ? lock_world(path) : -1, mode, options.faults));
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    // Looked at before SQLite opens the world, which makes a log.
    const bool log_existed = ::access((path + "-wal").c_str(), F_OK) == 0;
    try {
        try {
            const int flags = to_play ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
            store->db_ = std::make_unique<SqliteDatabase>(path, flags | SQLITE_OPEN_NOMUTEX);
            store->open_tables(for_new_world, options.accept_lost_log, log_existed);
        } catch (const SqliteError& e) {
            throw store_error(path, e);
        }
    } catch (const StoreError&) {
        // A world this call began to make and could not finish is not left
        // behind half made. The lock is still held, so it is ours alone.
        store->begin_reads_.reset();
        store->end_reads_.reset();
        store->read_.reset();
        store->db_.reset();
        if (!existed)
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
        throw;
    }
    return store;
}

void SqliteStore::open_tables(const WorldSettings& for_new_world, bool accept_lost_log, bool log_existed) {
    SqliteDatabase& db = *db_;
    sqlite3_busy_timeout(db.handle(), 2000);
    const std::int64_t application_id = pragma_int(db, "application_id");
    const std::int64_t schema = pragma_int(db, "user_version");
    const std::int64_t tables = [&] {
        SqliteStatement count(db, "SELECT count(*) FROM sqlite_master");
        return count.step() ? count.column_int64(0) : 0;
    }();
    if (application_id == 0 && tables == 0 && mode_ == Mode::read) {
        throw StoreError("'" + path_ + "' holds no world");
    } else if (application_id == 0 && tables == 0) {
        make_tables(for_new_world);
    } else if (application_id != APPLICATION_ID) {
        throw StoreError(quoted(path_) + " is an SQLite database, but not a gridlark world");
    } else if (schema > SCHEMA_VERSION || schema < 1) {
        throw StoreError("world " + quoted(path_) + " has table format " + std::to_string(schema) +
                         ", which this server does not know (it knows " + std::to_string(SCHEMA_VERSION) + ")");
    } else {
        read_settings();
        checksums_ = schema >= 2;
        if (mode_ == Mode::play) {
            const bool was_running = [&] {
                SqliteStatement running(db, "SELECT value FROM world WHERE name = 'running'");
                return running.step() && running.column_int64(0) != 0;
            }();
            if (was_running && !log_existed) {
                const std::string loss = "world " + quoted(path_) + " did not stop cleanly and its write-ahead log " +
                                         quoted(path_ + "-wal") +
                                         " is missing: the changes it held (at most those since the world was "
                                         "last opened) are lost";
                if (!accept_lost_log)
                    throw StoreError(loss + "; start with --accept-lost-log to play on the world as the file has it");
                BOOST_LOG_TRIVIAL(warning) << loss << "; playing on as the file has it (--accept-lost-log)";
            }
            use_write_ahead_log(db, path_);
            if (schema == 1) migrate_from_format_1();
        }
    }
    if (mode_ == Mode::play) mark_running();
    index_keys();
    prepare_reads();
}

void SqliteStore::make_tables(const WorldSettings& settings) {
    SqliteDatabase& db = *db_;
    use_write_ahead_log(db, path_);
    SqliteTransaction transaction(db);
    db.exec("CREATE TABLE world(name TEXT PRIMARY KEY, value) WITHOUT ROWID");
    db.exec("CREATE TABLE chunks(key INTEGER PRIMARY KEY, squares BLOB NOT NULL, checksum INTEGER NOT NULL,"
            " x INTEGER GENERATED ALWAYS AS (key >> 32) VIRTUAL,"
            " y INTEGER GENERATED ALWAYS AS ((key & 4294967295) - ((key & 2147483648) << 1)) VIRTUAL)");
    db.exec("CREATE INDEX chunk_keys ON chunks(x)");
    SqliteStatement put(db, "INSERT INTO world(name, value) VALUES(?1, ?2)");
    put.bind(1, std::string("seed")).bind(2, static_cast<std::int64_t>(settings.seed)).step();
    put.reset();
    put.bind(1, std::string("density")).bind(2, settings.density).step();
    put.reset();
    put.bind(1, std::string("variation")).bind(2, settings.variation).step();
    put.reset();
    put.bind(1, std::string("generator")).bind(2, std::string(generator_name(settings.generator))).step();
    put.reset();
    if (settings.generator == GroundGenerator::keyed) {
        put.bind(1, std::string("key")).bind_blob(2, settings.key.data(), int(settings.key.size())).step();
        put.reset();
    }
    db.exec("PRAGMA application_id=" + std::to_string(APPLICATION_ID));
    db.exec("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION));
    transaction.commit();
    settings_ = settings;
    created_ = true;
}

void SqliteStore::read_settings() {
    SqliteStatement get(*db_, "SELECT name, value FROM world");
    int found = 0;
    bool has_key = false;
    while (get.step()) {
        const std::string name = get.column_text(0);
        if (name == "seed") settings_.seed = static_cast<std::uint64_t>(get.column_int64(1)), ++found;
        if (name == "density") settings_.density = get.column_double(1), ++found;
        if (name == "variation") settings_.variation = get.column_double(1), ++found;
        if (name == "generator" && !generator_named(get.column_text(1), settings_.generator))
            throw StoreError("world " + quoted(path_) + " draws its ground with '" + get.column_text(1) +
                             "', which this server does not know");
        if (name == "key") {
            if (get.column_bytes(1) != int(settings_.key.size()))
                throw StoreError("world " + quoted(path_) + " is damaged: its key is not " +
                                 std::to_string(settings_.key.size()) + " bytes");
            std::memcpy(settings_.key.data(), get.column_blob(1), settings_.key.size());
            has_key = true;
        }
    }
    if (found != 3) throw StoreError("world " + quoted(path_) + " is damaged: its settings are missing");
    if (settings_.generator == GroundGenerator::keyed && !has_key)
        throw StoreError("world " + quoted(path_) + " is damaged: its key is missing");
}

void SqliteStore::migrate_from_format_1() {
    SqliteDatabase& db = *db_;
    const int rc = sqlite3_create_function(db.handle(), "gridlark_checksum", 2,
                                           SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, checksum_function, nullptr,
                                           nullptr);
    if (rc != SQLITE_OK) db.fail(rc);
    SqliteTransaction transaction(db);
    db.exec("ALTER TABLE chunks ADD COLUMN checksum INTEGER NOT NULL DEFAULT 0");
    db.exec("UPDATE chunks SET checksum = gridlark_checksum(key, squares)");
    db.exec(std::string("INSERT OR REPLACE INTO world(name, value) VALUES('generator', '") +
            generator_name(GroundGenerator::seeded) + "')");
    db.exec("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION));
    transaction.commit();
    checksums_ = true;
    BOOST_LOG_TRIVIAL(info) << "World " << quoted(path_) << ": table format 1 brought to " << SCHEMA_VERSION
                            << " (chunk checksums; its ground stays seeded)";
}

void SqliteStore::mark_running() {
    // Writing now also tells at once whether the world can be written at
    // all (read-only, locked, disk full) rather than at the first change.
    SqliteDatabase& db = *db_;
    SqliteTransaction transaction(db);
    SqliteStatement put(db, "INSERT OR REPLACE INTO world(name, value) VALUES(?1, ?2)");
    put.bind(1, std::string("opened")).bind(2, now_seconds()).step();
    put.reset();
    put.bind(1, std::string("running")).bind(2, std::int64_t(1)).step();
    transaction.commit();
    // Into the database file, so that the mark outlives a lost log.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void SqliteStore::index_keys() {
    {
        SqliteStatement found(*db_, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'chunk_keys'");
        key_index_ = found.step();
    }
    if (key_index_ || mode_ != Mode::play) return;
    const auto started = std::chrono::steady_clock::now();
    db_->exec("CREATE INDEX chunk_keys ON chunks(x)");
    key_index_ = true;
    BOOST_LOG_TRIVIAL(info) << "World " << quoted(path_) << ": made the index of its chunk keys, once, in "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count()
                            << " ms (start-up reads the keys from it)";
}

void SqliteStore::prepare_reads() {
    read_ = std::make_unique<SqliteStatement>(
        *db_, checksums_ ? "SELECT squares, checksum FROM chunks WHERE key = ?1"
                         : "SELECT squares, 0 FROM chunks WHERE key = ?1");
    begin_reads_ = std::make_unique<SqliteStatement>(*db_, "BEGIN");
    end_reads_ = std::make_unique<SqliteStatement>(*db_, "COMMIT");
}

SqliteStore::ReadTogether::ReadTogether(SqliteStore* store) : store_(store) {
    // Within a transaction already, the reads share that one.
    if (!store_ || sqlite3_get_autocommit(store_->db_->handle()) == 0) {
        store_ = nullptr;
        return;
    }
    store_->begin_reads_->step();
    store_->begin_reads_->reset();
}

SqliteStore::ReadTogether::~ReadTogether() {
    if (!store_) return;
    // A read transaction has nothing to lose: should COMMIT fail, it is
    // rolled back, so that later reads start their own again.
    try {
        store_->end_reads_->step();
        store_->end_reads_->reset();
    } catch (const SqliteError&) {
        if (sqlite3_get_autocommit(store_->db_->handle()) == 0)
            sqlite3_exec(store_->db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

bool SqliteStore::read(const Coordinates& c, Chunk& out) {
    bool found = false;
    read(&c, 1, &out, &found);
    return found;
}

void SqliteStore::read(const Coordinates* at, std::size_t count, Chunk* out, bool* found) {
    const ReadTogether one_transaction(count > 1 ? this : nullptr);
    // Fetched, then checked, this many rows at a time.
    constexpr std::size_t GROUP = 16;
    for (std::size_t first = 0; first < count; first += GROUP) {
        const std::size_t n = std::min(GROUP, count - first);
        // Of the rows found: where they go, their size, the checksum stored
        // with them, and their key and squares for the checksums made.
        std::size_t into[GROUP];
        int sizes[GROUP];
        std::uint64_t stored_sums[GROUP], keys[GROUP], made[GROUP];
        const char* squares[GROUP];
        std::size_t rows = 0;
        // Checks the rows fetched so far, in order.
        const auto check = [&] {
            if (checksums_) chunk_checksums(rows, keys, squares, made);
            for (std::size_t r = 0; r < rows; ++r)
                verify_chunk_row(at[into[r]], sizes[r], checksums_ ? made[r] : stored_sums[r], stored_sums[r]);
        };
        try {
            for (std::size_t i = first; i < first + n; ++i) {
                found[i] = false;
                read_->reset();
                read_->bind(1, key_of(at[i]));
                ResetOnExit done{*read_};
                if (!read_->step()) continue;
                found[i] = true;
                into[rows] = i;
                sizes[rows] = read_->column_bytes(0);
                stored_sums[rows] = static_cast<std::uint64_t>(read_->column_int64(1));
                keys[rows] = ChunkKeySet::key_of(at[i]);
                squares[rows] = reinterpret_cast<const char*>(out[i].chunk.data());
                if (sizes[rows] == int(Chunk::BYTE_SIZE)) {
                    out[i].deserialize(static_cast<const char*>(read_->column_blob(0)));
                    if (faults_) {
                        std::array<char, Chunk::BYTE_SIZE> altered;
                        std::memcpy(altered.data(), squares[rows], altered.size());
                        faults_->on_read(at[i], altered);
                        out[i].deserialize(altered.data());
                    }
                }
                ++rows;
            }
        } catch (const SqliteError&) {
            // A damaged chunk before the one that could not be read is
            // what a read one by one would have reported.
            check();
            throw;
        }
        check();
    }
}

std::vector<std::uint64_t> SqliteStore::keys() {
    std::vector<std::uint64_t> keys;
    SqliteStatement select(*db_,
                           key_index_ ? "SELECT key FROM chunks INDEXED BY chunk_keys" : "SELECT key FROM chunks");
    while (select.step()) keys.push_back(static_cast<std::uint64_t>(select.column_int64(0)));
    return keys;
}

void SqliteStore::for_each_chunk(const std::function<void(const Coordinates&, const Chunk&)>& fn) {
    SqliteStatement rows(*db_, checksums_ ? "SELECT key, squares, checksum FROM chunks" : "SELECT key, squares, 0 FROM chunks");
    Chunk chunk;
    while (rows.step()) {
        const Coordinates c = ChunkKeySet::coordinates_of(static_cast<std::uint64_t>(rows.column_int64(0)));
        const void* squares = rows.column_blob(1);
        const int size = rows.column_bytes(1);
        if (checksums_ || size != int(Chunk::BYTE_SIZE))
            verify_chunk_row(c, squares, size, static_cast<std::uint64_t>(rows.column_int64(2)));
        chunk.deserialize(static_cast<const char*>(squares));
        fn(c, chunk);
    }
}

std::uint64_t SqliteStore::chunk_count() {
    SqliteStatement count(*db_, "SELECT count(*) FROM chunks");
    return count.step() ? static_cast<std::uint64_t>(count.column_int64(0)) : 0;
}

StoreCheck SqliteStore::check(const std::atomic<bool>* stop) {
    StoreCheck report;
    auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    // The index is read beside the table, in the same order (x is the key's
    // upper half, so (x, key) orders as the key does): a key in one and not
    // the other is damage to the index.
    std::uint64_t stray = 0;
    try {
        SqliteStatement rows(*db_, checksums_ ? "SELECT key, squares, checksum FROM chunks NOT INDEXED"
                                              : "SELECT key, squares, 0 FROM chunks NOT INDEXED");
        std::unique_ptr<SqliteStatement> index;
        if (key_index_) index = std::make_unique<SqliteStatement>(*db_, "SELECT key FROM chunks INDEXED BY chunk_keys");
        bool indexed = index && index->step();
        while (rows.step()) {
            if ((report.chunks & 1023) == 0 && stopped()) {
                report.finished = false;
                return report;
            }
            ++report.chunks;
            const std::int64_t key = rows.column_int64(0);
            const Coordinates c = ChunkKeySet::coordinates_of(static_cast<std::uint64_t>(key));
            if (index) {
                for (; indexed && index->column_int64(0) < key; indexed = index->step()) ++stray;
                if (indexed && index->column_int64(0) == key) indexed = index->step();
                else report.unindexed.push_back(c);
            }
            const int size = rows.column_bytes(1);
            if (!checksums_ && size == int(Chunk::BYTE_SIZE)) continue;
            try {
                verify_chunk_row(c, rows.column_blob(1), size, static_cast<std::uint64_t>(rows.column_int64(2)));
            } catch (const DamagedChunk& e) {
                report.damaged.emplace_back(c, e.what());
            }
        }
        for (; indexed; indexed = index->step()) ++stray;
    } catch (const SqliteError& e) {
        // The table itself cannot be read to its end; quick_check says where.
        report.file_problems.push_back(std::string("the chunk table cannot be read to its end: ") + e.what());
    }
    if (!report.unindexed.empty() || stray > 0)
        report.file_problems.push_back("the index of chunk keys is damaged: it lacks " +
                                       std::to_string(report.unindexed.size()) + " of the stored chunks and names " +
                                       std::to_string(stray) + " that are not stored; rebuild it with sqlite3 " +
                                       path_ + " 'REINDEX chunk_keys'");
    // SQLite polls this while it works; non-zero ends the check.
    sqlite3_progress_handler(
        db_->handle(), 10000, [](void* flag) -> int {
            const auto* stop_flag = static_cast<const std::atomic<bool>*>(flag);
            return stop_flag && stop_flag->load(std::memory_order_relaxed) ? 1 : 0;
        },
        const_cast<std::atomic<bool>*>(stop));
    try {
        SqliteStatement quick(*db_, "PRAGMA quick_check");
        while (quick.step()) {
            const std::string line = quick.column_text(0);
            if (line != "ok") report.file_problems.push_back(line);
        }
    } catch (const SqliteError& e) {
        if (e.primary() == SQLITE_INTERRUPT) report.finished = false;
        else report.file_problems.push_back(e.what());
    }
    sqlite3_progress_handler(db_->handle(), 0, nullptr, nullptr);
    return report;
}

void SqliteStore::backup(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) throw StoreError("backup " + quoted(target) + " exists already");
    // Made beside the target and renamed: a backup that fails half way
    // leaves nothing that looks like a world.
    const std::string part = target + ".part";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((part + suffix).c_str());
    try {
        {
            SqliteDatabase copy(part, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
            sqlite3_backup* job = sqlite3_backup_init(copy.handle(), "main", db_->handle(), "main");
            if (!job) copy.fail(sqlite3_errcode(copy.handle()));
            // All pages in one step: one read transaction, so one moment of
            // the world, while the server's writer goes on beside it.
            const int stepped = sqlite3_backup_step(job, -1);
            const int finished = sqlite3_backup_finish(job);
            if (stepped != SQLITE_DONE) copy.fail(stepped);
            if (finished != SQLITE_OK) copy.fail(finished);
            copy.exec("UPDATE world SET value = 0 WHERE name = 'running'");
            copy.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        if (::rename(part.c_str(), target.c_str()) != 0)
            throw StoreError("cannot write backup " + quoted(target) + ": " + std::strerror(errno));
    } catch (const SqliteError& e) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((part + suffix).c_str());
        throw StoreError("cannot write backup " + quoted(target) + ": " + e.what());
    }
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((part + suffix).c_str());
}

StoreWriter SqliteStore::open_writer() const {
    auto db = std::make_unique<SqliteDatabase>(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    // Only our reads share the file with this writer, and in WAL mode they
    // never block it; a checkpoint may, briefly.
    sqlite3_busy_timeout(db->handle(), 5000);
    // Each commit reaches the operating system before it returns, so a
    // killed process loses nothing committed; the disk is synced at
    // checkpoints, so a power cut may lose the last commits, never the
    // file's consistency.
    db->exec("PRAGMA synchronous=NORMAL");
    return StoreWriter(std::move(db), faults_);
}

void StoreWriter::write(const std::vector<ChunkRecord>& records, bool replace_all) {
    SqliteTransaction transaction(*db_);
    if (replace_all) db_->exec("DELETE FROM chunks");
    SqliteStatement upsert(*db_,
                           "INSERT INTO chunks(key, squares, checksum) VALUES(?1, ?2, ?3)"
                           " ON CONFLICT(key) DO UPDATE SET squares = excluded.squares, checksum = excluded.checksum");
    for (const ChunkRecord& record : records) {
        if (faults_) faults_->on_write(record.chunk);
        const std::uint64_t key = ChunkKeySet::key_of(record.chunk);
        upsert.bind(1, static_cast<std::int64_t>(key))
            .bind_blob(2, record.bytes.data(), int(record.bytes.size()))
            .bind(3, static_cast<std::int64_t>(chunk_checksum(key, record.bytes.data())));
        upsert.step();
        upsert.reset();
    }
    transaction.commit();
}

}  // namespace gk::server

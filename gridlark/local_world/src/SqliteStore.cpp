#include <gk/local_world/SqliteStore.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/log/trivial.hpp>
#include <sqlite3.h>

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

// Refuses, before SQLite sees it, a file that is no SQLite database at all:
// SQLite would only say "file is not a database", and an old JSON world
// deserves directions.
void check_file_kind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw StoreError("cannot open world " + quoted(path) + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) throw StoreError("world " + quoted(path) + " is not a regular file");
    if (st.st_size == 0) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw StoreError("cannot read world " + quoted(path) + ": " + std::strerror(errno));
    char head[sizeof SQLITE_HEADER] = {};
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got == ssize_t(sizeof head) && std::memcmp(head, SQLITE_HEADER, sizeof head) == 0) return;
    std::size_t first = 0;
    while (first < std::size_t(got > 0 ? got : 0) && std::strchr(" \t\r\n", head[first])) ++first;
    if (first < std::size_t(got > 0 ? got : 0) && head[first] == '{')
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

}  // namespace

WorldSettings new_world_settings(double density, double variation) {
    std::random_device device;
    WorldSettings settings;
    settings.seed = (std::uint64_t(device()) << 32) | device();
    settings.density = density;
    settings.variation = variation;
    return settings;
}

SqliteStore::SqliteStore(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}

SqliteStore::~SqliteStore() {
    begin_reads_.reset();
    end_reads_.reset();
    read_.reset();
    db_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path, const WorldSettings& for_new_world,
                                               Mode mode) {
    check_file_kind(path);
    const bool to_play = mode == Mode::play;
    if (!to_play && ::access(path.c_str(), F_OK) != 0)
        throw StoreError("world '" + path + "' does not exist");
    std::unique_ptr<SqliteStore> store(new SqliteStore(path, to_play ? lock_world(path) : -1));
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    try {
        try {
            const int flags = to_play ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
            store->db_ = std::make_unique<SqliteDatabase>(path, flags | SQLITE_OPEN_NOMUTEX);
            store->open_tables(for_new_world, mode);
        } catch (const SqliteError& e) {
            throw store_error(path, e);
        }
    } catch (const StoreError&) {
        // A world this call began to make and could not finish is not left
        // behind half made. The lock is still held, so it is ours alone.
        if (!existed) {
            store->begin_reads_.reset();
            store->end_reads_.reset();
            store->read_.reset();
            store->db_.reset();
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
        }
        throw;
    }
    return store;
}

void SqliteStore::open_tables(const WorldSettings& for_new_world, Mode mode) {
    SqliteDatabase& db = *db_;
    sqlite3_busy_timeout(db.handle(), 2000);
    const std::int64_t application_id = pragma_int(db, "application_id");
    const std::int64_t schema = pragma_int(db, "user_version");
    const std::int64_t tables = [&] {
        SqliteStatement count(db, "SELECT count(*) FROM sqlite_master");
        return count.step() ? count.column_int64(0) : 0;
    }();
    if (application_id == 0 && tables == 0 && mode == Mode::read) {
        throw StoreError("'" + path_ + "' holds no world");
    } else if (application_id == 0 && tables == 0) {
        // A new world.
        {
            SqliteStatement journal(db, "PRAGMA journal_mode=WAL");
            if (!journal.step() || journal.column_text(0) != "wal")
                throw StoreError("world " + quoted(path_) + " cannot use write-ahead logging");
        }
        SqliteTransaction transaction(db);
        db.exec("CREATE TABLE world(name TEXT PRIMARY KEY, value) WITHOUT ROWID");
        db.exec("CREATE TABLE chunks(key INTEGER PRIMARY KEY, squares BLOB NOT NULL,"
                " x INTEGER GENERATED ALWAYS AS (key >> 32) VIRTUAL,"
                " y INTEGER GENERATED ALWAYS AS ((key & 4294967295) - ((key & 2147483648) << 1)) VIRTUAL)");
        SqliteStatement put(db, "INSERT INTO world(name, value) VALUES(?1, ?2)");
        put.bind(1, std::string("seed")).bind(2, static_cast<std::int64_t>(for_new_world.seed)).step();
        put.reset();
        put.bind(1, std::string("density")).bind(2, for_new_world.density).step();
        put.reset();
        put.bind(1, std::string("variation")).bind(2, for_new_world.variation).step();
        db.exec("PRAGMA application_id=" + std::to_string(APPLICATION_ID));
        db.exec("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION));
        transaction.commit();
        settings_ = for_new_world;
        created_ = true;
    } else if (application_id != APPLICATION_ID) {
        throw StoreError(quoted(path_) + " is an SQLite database, but not a gridlark world");
    } else if (schema > SCHEMA_VERSION || schema < 1) {
        throw StoreError("world " + quoted(path_) + " has table format " + std::to_string(schema) +
                         ", which this server does not know (it knows " + std::to_string(SCHEMA_VERSION) + ")");
    } else {
        SqliteStatement get(db, "SELECT name, value FROM world");
        int found = 0;
        while (get.step()) {
            const std::string name = get.column_text(0);
            if (name == "seed") settings_.seed = static_cast<std::uint64_t>(get.column_int64(1)), ++found;
            if (name == "density") settings_.density = get.column_double(1), ++found;
            if (name == "variation") settings_.variation = get.column_double(1), ++found;
        }
        if (found != 3) throw StoreError("world " + quoted(path_) + " is damaged: its settings are missing");
        if (mode == Mode::read) {
            prepare_reads();
            return;
        }
        SqliteStatement journal(db, "PRAGMA journal_mode=WAL");
        if (!journal.step() || journal.column_text(0) != "wal")
            throw StoreError("world " + quoted(path_) + " cannot use write-ahead logging");
    }
    // Writing now tells at once whether the world can be written at all
    // (read-only, locked, disk full) rather than at the first change.
    SqliteTransaction transaction(db);
    SqliteStatement opened(db, "INSERT OR REPLACE INTO world(name, value) VALUES('opened', ?1)");
    opened.bind(1, static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                                                  .count()))
        .step();
    transaction.commit();
    prepare_reads();
}

void SqliteStore::prepare_reads() {
    read_ = std::make_unique<SqliteStatement>(*db_, "SELECT squares FROM chunks WHERE key = ?1");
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
    read_->reset();
    read_->bind(1, key_of(c));
    if (!read_->step()) return false;
    const int size = read_->column_bytes(0);
    if (size != int(Chunk::BYTE_SIZE)) {
        read_->reset();
        throw SqliteError(SQLITE_CORRUPT, "chunk " + std::to_string(c.x()) + ":" + std::to_string(c.y()) +
                                              " holds " + std::to_string(size) + " bytes, not 256");
    }
    out.deserialize(static_cast<const char*>(read_->column_blob(0)));
    read_->reset();
    return true;
}

void SqliteStore::for_each_key(const std::function<void(const Coordinates&)>& fn) {
    SqliteStatement keys(*db_, "SELECT key FROM chunks");
    while (keys.step()) fn(ChunkKeySet::coordinates_of(static_cast<std::uint64_t>(keys.column_int64(0))));
}

void SqliteStore::for_each_chunk(const std::function<void(const Coordinates&, const Chunk&)>& fn) {
    SqliteStatement rows(*db_, "SELECT key, squares FROM chunks");
    Chunk chunk;
    while (rows.step()) {
        const Coordinates c = ChunkKeySet::coordinates_of(static_cast<std::uint64_t>(rows.column_int64(0)));
        if (rows.column_bytes(1) != int(Chunk::BYTE_SIZE))
            throw SqliteError(SQLITE_CORRUPT, "chunk " + std::to_string(c.x()) + ":" + std::to_string(c.y()) +
                                                  " holds " + std::to_string(rows.column_bytes(1)) +
                                                  " bytes, not 256");
        chunk.deserialize(static_cast<const char*>(rows.column_blob(1)));
        fn(c, chunk);
    }
}

std::uint64_t SqliteStore::chunk_count() {
    SqliteStatement count(*db_, "SELECT count(*) FROM chunks");
    return count.step() ? static_cast<std::uint64_t>(count.column_int64(0)) : 0;
}

std::unique_ptr<SqliteDatabase> SqliteStore::open_writer() const {
    auto db = std::make_unique<SqliteDatabase>(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    // Only our reads share the file with this writer, and in WAL mode they
    // never block it; a checkpoint may, briefly.
    sqlite3_busy_timeout(db->handle(), 5000);
    // Each commit reaches the operating system before it returns, so a
    // killed process loses nothing committed; the disk is synced at
    // checkpoints, so a power cut may lose the last commits, never the
    // file's consistency.
    db->exec("PRAGMA synchronous=NORMAL");
    return db;
}

void SqliteStore::write(SqliteDatabase& db, const std::vector<ChunkRecord>& records, bool replace_all) {
    SqliteTransaction transaction(db);
    if (replace_all) db.exec("DELETE FROM chunks");
    SqliteStatement upsert(db,
                           "INSERT INTO chunks(key, squares) VALUES(?1, ?2)"
                           " ON CONFLICT(key) DO UPDATE SET squares = excluded.squares");
    for (const ChunkRecord& record : records) {
        upsert.bind(1, key_of(record.chunk)).bind_blob(2, record.bytes.data(), int(record.bytes.size()));
        upsert.step();
        upsert.reset();
    }
    transaction.commit();
}

}  // namespace gk::server

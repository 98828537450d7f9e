#ifndef GK_LOCAL_WORLD_SQLITESTORE_H
#define GK_LOCAL_WORLD_SQLITESTORE_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gk/Chunk.h>
#include <gk/Typedefs.h>
#include <gk/local_world/Sqlite.h>
#include <gk/errors/Error.h>
#include <gk/local_world/StoreFaults.h>
#include <gk/world/World.h>

namespace gk::server {

// One stored chunk: its 256 bytes as the world had them at one change.
struct ChunkRecord {
    Coordinates chunk;
    std::array<char, Chunk::BYTE_SIZE> bytes;
    // Which change of the chunk this is (LocalWorld counts them).
    std::uint64_t version = 0;
};

// A connection of its own for one writing thread: every chunk a world
// writes goes through write().
class StoreWriter {
public:
    // Stores every record, in one transaction; with replace_all every chunk
    // stored before is forgotten in the same transaction. Throws SqliteError.
    void write(const std::vector<ChunkRecord>& records, bool replace_all = false);

private:
    friend class SqliteStore;
    StoreWriter(std::unique_ptr<SqliteDatabase> db, std::shared_ptr<StoreFaults> faults)
        : db_(std::move(db)), faults_(std::move(faults)) {}

    std::unique_ptr<SqliteDatabase> db_;
    std::shared_ptr<StoreFaults> faults_;
};

// What a full check of a world found.
struct StoreCheck {
    std::uint64_t chunks = 0;
    // Chunks whose row fails its check, with why.
    std::vector<std::pair<Coordinates, std::string>> damaged;
    // Damage SQLite finds in the file's own structure (pages, indexes).
    std::vector<std::string> file_problems;
    // Stored chunks the index of chunk keys lacks (named in file_problems
    // too): a server that loaded its keys from that index took them for
    // untouched ground.
    std::vector<Coordinates> unindexed;
    // False when the check was stopped before the end.
    bool finished = true;

    bool sound() const { return damaged.empty() && file_problems.empty(); }
};

// A world kept in one SQLite database (WAL mode): a row per chunk a player
// changed, keyed by its coordinates, holding its 256 square bytes and their
// checksum, and the world's settings. One server at a time uses a database;
// it holds a lock on the file for as long as this object lives.
//
//   CREATE TABLE world(name TEXT PRIMARY KEY, value);
//       -- seed, density, variation, generator, key (keyed worlds), running
//   CREATE TABLE chunks(key INTEGER PRIMARY KEY,        -- x << 32 | y & 0xffffffff
//                       squares BLOB NOT NULL,
//                       checksum INTEGER NOT NULL,       -- chunk_checksum(key, squares)
//                       x, y GENERATED from key);
//   CREATE INDEX chunk_keys ON chunks(x);
//
// chunk_keys holds the keys alone (every index holds its rows' keys, and x
// is the smallest column), so that a server loads the keys of a million
// chunks from a few megabytes instead of reading every row. Worlds made
// without it get it the first time a server opens them to play. A full
// check() compares it with the table.
//
// Format 1 (no checksums, no generator: seeded ground) is brought to
// format 2 when a server opens it to play.
//
// `running` is 1 while a server plays on the world, and is made part of
// the database file itself (not only of its write-ahead log) when it is
// set: a world found running, whose log is missing, lost what the log held.
//
// This object's own connection serves reads on the thread that opened it;
// writes go through StoreWriters made by open_writer(), one per thread.
class SqliteStore {
public:
    // Format of the tables; a database of a higher one is refused.
    static constexpr int SCHEMA_VERSION = 2;

    enum class Mode {
        // To play on: made when missing, locked against other servers, and
        // checked to be writable.
        play,
        // To read only, beside a server that may be playing on it.
        read,
    };

    struct Options {
        // Open a world that did not stop cleanly and lost its write-ahead
        // log, as the database file has it.
        bool accept_lost_log = false;
        // Every chunk written or read passes through these (tests).
        std::shared_ptr<StoreFaults> faults;
    };

    // Opens the world at `path`; to play, makes it (with `for_new_world`)
    // when the file is missing. Throws StoreError saying what is wrong: an
    // empty file or not an SQLite file, a JSON save file (use --import),
    // another program's database, a newer schema, a file cut short, a lost
    // write-ahead log, read-only, locked, in use by another server, or a
    // disk that is full.
    static std::unique_ptr<SqliteStore> open(const std::string& path, const WorldSettings& for_new_world,
                                             Mode mode, const Options& options);
    static std::unique_ptr<SqliteStore> open(const std::string& path, const WorldSettings& for_new_world,
                                             Mode mode) {
        return open(path, for_new_world, mode, Options());
    }
    // Marks the world as stopped cleanly (when opened to play).
    ~SqliteStore();

    const std::string& path() const { return path_; }
    const WorldSettings& settings() const { return settings_; }
    // True when open() made the world.
    bool created() const { return created_; }

    // Reads the stored chunk c into `out`; false when it is not stored.
    // Throws DamagedChunk for a row that fails its check, SqliteError
    // (`out` is then left as it may be).
    bool read(const Coordinates& c, Chunk& out);
    // read() of `count` chunks, in one read transaction: found[i] tells
    // whether at[i] is stored, and out[i] holds it then. The rows are
    // fetched first and their checksums made side by side; throws as
    // read() does, for the first chunk in the order given that fails.
    void read(const Coordinates* at, std::size_t count, Chunk* out, bool* found);

    // While one lives, the reads of its store share one read transaction:
    // each read alone would start (and end) its own, which costs several
    // times the read itself. Made for a null store it does nothing.
    class ReadTogether {
    public:
        explicit ReadTogether(SqliteStore* store);
        ~ReadTogether();
        ReadTogether(const ReadTogether&) = delete;
        ReadTogether& operator=(const ReadTogether&) = delete;

    private:
        SqliteStore* store_;
    };
    // The keys (ChunkKeySet::key_of) of every stored chunk, in key order.
    std::vector<std::uint64_t> keys();
    // Every stored chunk, checked. Throws DamagedChunk at the first that
    // fails, SqliteError.
    void for_each_chunk(const std::function<void(const Coordinates&, const Chunk&)>& fn);
    std::uint64_t chunk_count();

    // Reads every row and checks it, then the file's structure (SQLite's
    // quick_check). `stop` (may be null) is polled: when it turns true
    // the check ends early, unfinished. Throws SqliteError.
    StoreCheck check(const std::atomic<bool>* stop = nullptr);

    // Writes a consistent copy of the world, as committed now, to `target`
    // (which must not exist) with SQLite's online backup; writers go on
    // meanwhile. The copy is marked as stopped cleanly. Throws StoreError.
    void backup(const std::string& target);

    StoreWriter open_writer() const;

private:
    SqliteStore(std::string path, int lock_fd, Mode mode, std::shared_ptr<StoreFaults> faults);
    void open_tables(const WorldSettings& for_new_world, bool accept_lost_log, bool log_existed);
    void make_tables(const WorldSettings& settings);
    void read_settings();
    void migrate_from_format_1();
    void mark_running();
    void index_keys();
    void prepare_reads();

    std::string path_;
    int lock_fd_ = -1;
    Mode mode_;
    std::shared_ptr<StoreFaults> faults_;
    std::unique_ptr<SqliteDatabase> db_;
    std::unique_ptr<SqliteStatement> read_;
    std::unique_ptr<SqliteStatement> begin_reads_;
    std::unique_ptr<SqliteStatement> end_reads_;
    WorldSettings settings_;
    bool created_ = false;
    // Rows carry checksums (format 2 and later).
    bool checksums_ = true;
    // The index chunk_keys exists.
    bool key_index_ = false;
};

}  // namespace gk::server

#endif

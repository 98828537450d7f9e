#ifndef GK_LOCAL_WORLD_SQLITESTORE_H
#define GK_LOCAL_WORLD_SQLITESTORE_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gk/Chunk.h>
#include <gk/Typedefs.h>
#include <gk/local_world/Sqlite.h>
#include <gk/errors/Error.h>
#include <gk/world/World.h>

namespace gk::server {

// One stored chunk: its 256 bytes as the world had them at one change.
struct ChunkRecord {
    Coordinates chunk;
    std::array<char, Chunk::BYTE_SIZE> bytes;
    // Which change of the chunk this is (LocalWorld counts them).
    std::uint64_t version = 0;
};

// A world kept in one SQLite database (WAL mode): a row per chunk a player
// changed, keyed by its coordinates, holding its 256 square bytes, and the
// world's settings. One server at a time uses a database; it holds a lock
// on the file for as long as this object lives.
//
//   CREATE TABLE world(name TEXT PRIMARY KEY, value);  -- seed, density, variation
//   CREATE TABLE chunks(key INTEGER PRIMARY KEY,        -- x << 32 | y & 0xffffffff
//                       squares BLOB NOT NULL,
//                       x, y GENERATED from key);
//
// This object's own connection serves reads on the thread that opened it;
// writes go through connections made by open_writer(), one per thread.
class SqliteStore {
public:
    // Format of the tables; a database of a higher one is refused.
    static constexpr int SCHEMA_VERSION = 1;

    enum class Mode {
        // To play on: made when missing, locked against other servers, and
        // checked to be writable.
        play,
        // To read only, beside a server that may be playing on it.
        read,
    };

    // Opens the world at `path`; to play, makes it (with `for_new_world`)
    // when the file is missing or empty. Throws StoreError saying what is
    // wrong: not an SQLite file, a JSON save file (use --import), another
    // program's database, a newer schema, read-only, locked, in use by
    // another server, or a disk that is full.
    static std::unique_ptr<SqliteStore> open(const std::string& path, const WorldSettings& for_new_world,
                                             Mode mode);
    ~SqliteStore();

    const std::string& path() const { return path_; }
    const WorldSettings& settings() const { return settings_; }
    // True when open() made the world.
    bool created() const { return created_; }

    // Reads the stored chunk c into `out`; false when it is not stored.
    // Throws SqliteError.
    bool read(const Coordinates& c, Chunk& out);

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
    void for_each_key(const std::function<void(const Coordinates&)>& fn);
    void for_each_chunk(const std::function<void(const Coordinates&, const Chunk&)>& fn);
    std::uint64_t chunk_count();

    // A connection of its own for a writing thread.
    std::unique_ptr<SqliteDatabase> open_writer() const;
    // Stores every record, in one transaction; with replace_all every chunk
    // stored before is forgotten in the same transaction. Throws SqliteError.
    static void write(SqliteDatabase& db, const std::vector<ChunkRecord>& records, bool replace_all = false);

private:
    SqliteStore(std::string path, int lock_fd);
    void open_tables(const WorldSettings& for_new_world, Mode mode);
    void prepare_reads();

    std::string path_;
    int lock_fd_ = -1;
    std::unique_ptr<SqliteDatabase> db_;
    std::unique_ptr<SqliteStatement> read_;
    std::unique_ptr<SqliteStatement> begin_reads_;
    std::unique_ptr<SqliteStatement> end_reads_;
    WorldSettings settings_;
    bool created_ = false;
};

}  // namespace gk::server

#endif

#ifndef GK_LOCAL_WORLD_SQLITEPLAYERSTORE_H
#define GK_LOCAL_WORLD_SQLITEPLAYERSTORE_H

#include <memory>
#include <string>
#include <vector>

#include <gk/local_world/Sqlite.h>
#include <gk/world/PlayerStore.h>

namespace gk::server {

// The players of a world kept in SQLite: a table of their own, `players`,
// beside the world's chunks in the same file (or in memory for a world
// without a file), on a connection of their own. Writes come in batches
// from the server (a few a second at most), each one transaction;
// answers come back at once.
//
//   players(key TEXT PRIMARY KEY,   -- hex SHA-256 of the player's token
//           name TEXT, score, opens, mines, flags INTEGER, x, y INTEGER)
//
// A store that cannot be written logs why and drops that batch: play goes
// on, the counts in memory stay right for the players online.
class SqlitePlayerStore : public PlayerStore {
public:
    // Opens (and makes, when missing) the table in the database at `path`,
    // or ":memory:". Throws SqliteError. A store in memory opens on first
    // use: a server whose players are all anonymous never starts SQLite.
    explicit SqlitePlayerStore(const std::string& path);

    void load(const std::string& key, LoadDone done) override;
    void write(const std::vector<PlayerUpdate>& updates) override;
    void ranking(const std::string& key, int count, RankingDone done) override;

    // Every player, best first: for the world's export.
    std::vector<PlayerRecord> all();
    // The same from the world database at `path`, opened read-only beside
    // whatever server plays on it; none for a world without players.
    // Throws SqliteError.
    static std::vector<PlayerRecord> all_in(const std::string& path);
    // Replaces every player with `records`: for the world's import.
    void replace_all(const std::vector<PlayerRecord>& records);

private:
    // The database, opened and its table made when first asked for.
    SqliteDatabase& db();

    const std::string path_;
    std::unique_ptr<SqliteDatabase> db_;
};

}  // namespace gk::server

#endif

#include <gk/local_world/SqlitePlayerStore.h>

#include <sqlite3.h>

#include <boost/log/trivial.hpp>

namespace gk::server {

namespace {

// record_of reads these columns by position, so the order here and the indexes there must change
// together.
constexpr const char* SELECT_RECORD = "SELECT key, name, score, opens, mines, flags, x, y FROM players";

PlayerRecord record_of(SqliteStatement& row) {
    PlayerRecord r;
    r.key = row.column_text(0);
    r.name = row.column_text(1);
    r.counts.score = row.column_int64(2);
    r.counts.opens = row.column_int64(3);
    r.counts.mines = row.column_int64(4);
    r.counts.flags = row.column_int64(5);
    r.x = static_cast<int>(row.column_int64(6));
    r.y = static_cast<int>(row.column_int64(7));
    return r;
}

std::vector<PlayerRecord> all_of(SqliteDatabase& db) {
    std::vector<PlayerRecord> records;
    // The key breaks ties, so equal scores come out in the same order on each run, as in ranking.
    SqliteStatement select(db, std::string(SELECT_RECORD) + " ORDER BY score DESC, key");
    while (select.step()) records.push_back(record_of(select));
    return records;
}

}  // namespace

SqlitePlayerStore::SqlitePlayerStore(const std::string& path) : path_(path) {
    if (path_ != ":memory:") db();
}

SqliteDatabase& SqlitePlayerStore::db() {
    if (db_) return *db_;
    auto db = std::make_unique<SqliteDatabase>(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    // The world's writer thread holds the file's write lock for a moment
    // every 200 ms.
    sqlite3_busy_timeout(db->handle(), 2000);
    db->exec(
        "CREATE TABLE IF NOT EXISTS players(key TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL DEFAULT '', "
        "score INTEGER NOT NULL DEFAULT 0, opens INTEGER NOT NULL DEFAULT 0, mines INTEGER NOT NULL DEFAULT 0, "
        "flags INTEGER NOT NULL DEFAULT 0, x INTEGER NOT NULL DEFAULT 0, y INTEGER NOT NULL DEFAULT 0)");
    db->exec("CREATE INDEX IF NOT EXISTS players_by_score ON players(score DESC)");
    db_ = std::move(db);
    return *db_;
}

void SqlitePlayerStore::load(const std::string& key, LoadDone done) {
    std::optional<PlayerRecord> found;
    try {
        SqliteStatement select(db(), std::string(SELECT_RECORD) + " WHERE key = ?");
        select.bind(1, key);
        if (select.step()) found = record_of(select);
    } catch (const SqliteError& e) {
        BOOST_LOG_TRIVIAL(error) << "Cannot read a player of the world: " << e.what();
    }
    done(std::move(found));
}

void SqlitePlayerStore::write(const std::vector<PlayerUpdate>& updates) {
    if (updates.empty()) return;
    try {
        SqliteTransaction transaction(db());
        SqliteStatement add(db(),
                            "INSERT INTO players(key, score, opens, mines, flags) VALUES(?1, ?2, ?3, ?4, ?5) "
                            "ON CONFLICT(key) DO UPDATE SET score = score + ?2, opens = opens + ?3, "
                            "mines = mines + ?4, flags = flags + ?5");
        SqliteStatement name(db(), "UPDATE players SET name = ?2 WHERE key = ?1");
        SqliteStatement position(db(), "UPDATE players SET x = ?2, y = ?3 WHERE key = ?1");
        for (const PlayerUpdate& u : updates) {
            add.bind(1, u.key).bind(2, u.added.score).bind(3, u.added.opens).bind(4, u.added.mines);
            add.bind(5, u.added.flags);
            add.step();
            add.reset();
            if (!u.name.empty()) {
                name.bind(1, u.key).bind(2, u.name);
                name.step();
                name.reset();
            }
            if (u.position) {
                position.bind(1, u.key).bind(2, std::int64_t{u.position->first});
                position.bind(3, std::int64_t{u.position->second});
                position.step();
                position.reset();
            }
        }
        transaction.commit();
    } catch (const SqliteError& e) {
        BOOST_LOG_TRIVIAL(error) << "Cannot write " << updates.size() << " players of the world: " << e.what();
    }
}

void SqlitePlayerStore::ranking(const std::string& key, int count, RankingDone done) {
    RankingView view;
    try {
        SqliteStatement top(db(), "SELECT name, score FROM players ORDER BY score DESC, key LIMIT ?");
        top.bind(1, std::int64_t{count});
        while (top.step()) view.top.push_back(RankedPlayer{top.column_text(0), top.column_int64(1)});
        SqliteStatement own(db(), "SELECT score FROM players WHERE key = ?");
        own.bind(1, key);
        if (own.step()) {
            view.own_score = own.column_int64(0);
            // Ties share the better place.
            SqliteStatement above(db(), "SELECT count(*) FROM players WHERE score > ?");
            above.bind(1, view.own_score);
            if (above.step()) view.own_rank = above.column_int64(0) + 1;
        }
    } catch (const SqliteError& e) {
        BOOST_LOG_TRIVIAL(error) << "Cannot read the ranking of the world: " << e.what();
    }
    done(view);
}

std::vector<PlayerRecord> SqlitePlayerStore::all() { return all_of(db()); }

std::vector<PlayerRecord> SqlitePlayerStore::all_in(const std::string& path) {
    SqliteDatabase db(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(db.handle(), 2000);
    SqliteStatement table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'players'");
    // A database without the table yields no records. A missing file throws at the open, as the
    // flags do not allow creating one.
    if (!table.step()) return {};
    return all_of(db);
}

void SqlitePlayerStore::replace_all(const std::vector<PlayerRecord>& records) {
    SqliteTransaction transaction(db());
    db().exec("DELETE FROM players");
    SqliteStatement insert(db(),
                           "INSERT INTO players(key, name, score, opens, mines, flags, x, y) "
                           "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    for (const PlayerRecord& r : records) {
        insert.bind(1, r.key).bind(2, r.name).bind(3, r.counts.score).bind(4, r.counts.opens);
        insert.bind(5, r.counts.mines).bind(6, r.counts.flags).bind(7, std::int64_t{r.x}).bind(8, std::int64_t{r.y});
        insert.step();
        insert.reset();
    }
    transaction.commit();
}

}  // namespace gk::server

/*
 * Wraps SQLite's C handles in objects that release them on destruction. A failed open, exec,
 * prepare, bind or step throws SqliteError with the message SQLite holds for the connection. A
 * statement is bound, stepped while it yields rows, read by column, and reset before it is bound
 * again. A transaction rolls back when its object goes away without a successful commit.
 */
#include <gk/local_world/Sqlite.h>

#include <cstring>

#include <sqlite3.h>

namespace gk::server {

SqliteDatabase::SqliteDatabase(const std::string& path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand back a handle even when the open fails, and its message is read before
        // the close frees it. The handle must be closed here, since no destructor runs for an
        // object whose constructor throws.
        const std::string text = db_ ? error_text(rc) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(rc, text);
    }
    sqlite3_extended_result_codes(db_, 1);
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close_v2(db_); }

std::string SqliteDatabase::error_text(int code) {
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    const int system = db_ ? sqlite3_system_errno(db_) : 0;
    if (system != 0) text += std::string(" (") + std::strerror(system) + ")";
    return text;
}

void SqliteDatabase::fail(int code) {
    throw SqliteError(code, error_text(code), db_ ? sqlite3_system_errno(db_) : 0);
}

void SqliteDatabase::exec(const std::string& sql) {
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
}

SqliteStatement::SqliteStatement(SqliteDatabase& db, const std::string& sql) : db_(db) {
    const int rc = sqlite3_prepare_v3(db.handle(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) db.fail(rc);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) db_.fail(rc);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
    const int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) db_.fail(rc);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const std::string& text) {
    const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) db_.fail(rc);
    return *this;
}

SqliteStatement& SqliteStatement::bind_blob(int index, const void* data, int size) {
    // SQLITE_STATIC makes no copy, so the caller's bytes must stay alive and unchanged while the
    // statement can still read them. The text overload copies and takes temporaries.
    const int rc = sqlite3_bind_blob(stmt_, index, data, size, SQLITE_STATIC);
    if (rc != SQLITE_OK) db_.fail(rc);
    return *this;
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The statement must be reset before it is run again.
    sqlite3_reset(stmt_);
    db_.fail(rc);
}

void SqliteStatement::reset() { sqlite3_reset(stmt_); }

std::int64_t SqliteStatement::column_int64(int index) { return sqlite3_column_int64(stmt_, index); }
double SqliteStatement::column_double(int index) { return sqlite3_column_double(stmt_, index); }
std::string SqliteStatement::column_text(int index) {
    // The text is fetched before its length, because the fetch may convert the value and change
    // its size. NULL comes back as an empty string.
    const auto* text = sqlite3_column_text(stmt_, index);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)))
                : std::string();
}
const void* SqliteStatement::column_blob(int index) { return sqlite3_column_blob(stmt_, index); }
int SqliteStatement::column_bytes(int index) { return sqlite3_column_bytes(stmt_, index); }

SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

SqliteTransaction::~SqliteTransaction() {
    if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
    db_.exec("COMMIT");
    // Not reached when COMMIT throws, so the destructor still rolls back.
    open_ = false;
}

}  // namespace gk::server

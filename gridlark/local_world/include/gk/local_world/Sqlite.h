#ifndef GK_LOCAL_WORLD_SQLITE_H
#define GK_LOCAL_WORLD_SQLITE_H

#include <cstdint>
#include <string>

#include <gk/errors/Error.h>

struct sqlite3;
struct sqlite3_stmt;

namespace gk::server {

// A failed SQLite call, with SQLite's result code and a text for people.
// SqliteStore words it for its user (naming the world and what went wrong)
// before it leaves the library.
class SqliteError : public StoreError {
public:
    SqliteError(int code, const std::string& what, int system_errno = 0)
        : StoreError(what), code_(code), system_errno_(system_errno) {}
    int code() const { return code_; }
    // The primary result code (SQLITE_FULL, SQLITE_READONLY, ...).
    int primary() const { return code_ & 0xff; }
    // The operating system's errno behind it, or 0.
    int system_errno() const { return system_errno_; }

private:
    int code_;
    int system_errno_;
};

// One connection, used by one thread at a time.
class SqliteDatabase {
public:
    // flags: SQLITE_OPEN_*. Throws SqliteError.
    SqliteDatabase(const std::string& path, int flags);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    sqlite3* handle() { return db_; }
    void exec(const std::string& sql);
    // Throws SqliteError for result code `code`, with the connection's message.
    [[noreturn]] void fail(int code);
    // SQLite's message for the last failure, and the system's when it has one.
    std::string error_text(int code);

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement; rows are read with step() and the column_ members.
class SqliteStatement {
public:
    SqliteStatement(SqliteDatabase& db, const std::string& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, double value);
    SqliteStatement& bind(int index, const std::string& text);
    SqliteStatement& bind_blob(int index, const void* data, int size);
    // True when a row is ready, false when done. Throws SqliteError.
    bool step();
    // Ready for another run, bindings kept until rebound.
    void reset();

    std::int64_t column_int64(int index);
    double column_double(int index);
    std::string column_text(int index);
    const void* column_blob(int index);
    int column_bytes(int index);

private:
    SqliteDatabase& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs a transaction: BEGIN IMMEDIATE at construction, COMMIT by commit(),
// ROLLBACK if it is destroyed before.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDatabase& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    void commit();

private:
    SqliteDatabase& db_;
    bool open_ = true;
};

}  // namespace gk::server

#endif

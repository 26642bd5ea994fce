// A thin hold on SQLite's C interface: a connection and prepared statements
// that finalize and close themselves. Results are SQLite's own codes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::sql {

class Statement;

class Database {
public:
    Database() = default;
    ~Database() { Close(); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // sqlite3_open_v2 with `flags`; the connection is kept even on failure
    // so that its message can be read, and closed by Close.
    int Open(const std::string& file, int flags);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }
    sqlite3* Handle() const { return db_; }

    // Statements without results, one after the other.
    int Exec(const char* sql);
    // The last error's text of this connection.
    std::string ErrorText() const;
    std::int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
    int Changes() const { return sqlite3_changes(db_); }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement() = default;
    Statement(Database& db, std::string_view sql) { Prepare(db, sql); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept : stmt_(other.stmt_), result_(other.result_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;

    int Prepare(Database& db, std::string_view sql);
    bool Ok() const { return stmt_ != nullptr; }
    int PrepareResult() const { return result_; }

    // Parameters count from 1. An empty optional binds NULL.
    Statement& Bind(int i, std::int64_t v);
    Statement& Bind(int i, int v) { return Bind(i, static_cast<std::int64_t>(v)); }
    Statement& Bind(int i, double v);
    Statement& Bind(int i, std::string_view v);
    Statement& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
    Statement& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
    Statement& BindNull(int i);
    template <typename T>
    Statement& Bind(int i, const std::optional<T>& v)
    {
        return v ? Bind(i, *v) : BindNull(i);
    }

    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step();
    void Reset();

    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    double Real(int column) const { return sqlite3_column_double(stmt_, column); }
    std::string Text(int column) const;
    std::optional<std::int64_t> OptInt(int column) const;
    std::optional<double> OptReal(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    int result_ = SQLITE_MISUSE;
};

} // namespace lumetra::sql

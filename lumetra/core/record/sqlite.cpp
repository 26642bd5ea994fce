/*
 * Wraps a SQLite connection and a prepared statement so that each handle is released by the object
 * that holds it, and passes SQLite's result codes back unchanged. A Statement is prepared against
 * a Database, then bound, stepped and read. When preparing fails, the statement keeps that code,
 * so later Step calls return it instead of running anything.
 */
#include "sqlite.h"

namespace lumetra::sql {

int Database::Open(const std::string& file, int flags)
{
    // Any earlier connection is closed first, so reopening the same Database never leaks a handle.
    Close();
    return sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
}

void Database::Close()
{
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

int Database::Exec(const char* sql)
{
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

std::string Database::ErrorText() const
{
    return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        // The own statement is finalized before taking the other's, and the other is left empty,
        // so its destructor finalizes a null pointer, which SQLite ignores.
        sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        result_ = other.result_;
        other.stmt_ = nullptr;
    }
    return *this;
}

int Statement::Prepare(Database& db, std::string_view sql)
{
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    // A closed connection (a record that is off) reads as empty.
    if (db.Handle() == nullptr)
        return result_ = SQLITE_MISUSE;
    result_ = sqlite3_prepare_v2(db.Handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (result_ != SQLITE_OK) {
        // A failed prepare may still have set stmt_; finalizing and clearing it keeps Ok() false
        // and makes Step return result_.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
    return result_;
}

Statement& Statement::Bind(int i, std::int64_t v)
{
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
}

Statement& Statement::Bind(int i, double v)
{
    sqlite3_bind_double(stmt_, i, v);
    return *this;
}

Statement& Statement::Bind(int i, std::string_view v)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::BindNull(int i)
{
    sqlite3_bind_null(stmt_, i);
    return *this;
}

int Statement::Step()
{
    return stmt_ != nullptr ? sqlite3_step(stmt_) : result_;
}

void Statement::Reset()
{
    if (stmt_ != nullptr) {
        sqlite3_reset(stmt_);
        // Clearing the bindings means every parameter must be bound again before the next Step;
        // one left unbound reads as NULL.
        sqlite3_clear_bindings(stmt_);
    }
}

std::string Statement::Text(int column) const
{
    const auto* text = sqlite3_column_text(stmt_, column);
    const int bytes = sqlite3_column_bytes(stmt_, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes))
                           : std::string();
}

std::optional<std::int64_t> Statement::OptInt(int column) const
{
    if (IsNull(column))
        return std::nullopt;
    return Int(column);
}

std::optional<double> Statement::OptReal(int column) const
{
    if (IsNull(column))
        return std::nullopt;
    return Real(column);
}

} // namespace lumetra::sql

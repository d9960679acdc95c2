#pragma once
// A thin RAII layer over the built-in SQLite: a connection, its prepared
// statements and transactions. Failures come back as qb::Error whose message is
// the engine's own text. Neither type is thread-safe: one thread uses a
// connection at a time (the pool hands it over).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qb::db {

enum class OpenMode {
  ReadWriteCreate,
  ReadWrite,  // the file must exist
  ReadOnly,
};

struct OpenOptions {
  OpenMode mode = OpenMode::ReadWriteCreate;
  // For files the program did not write itself (a backup to restore, a copy
  // to check): SQLITE_DBCONFIG_DEFENSIVE and trusted_schema=OFF, so that a
  // crafted schema cannot run functions or corrupt the file by writes.
  bool untrusted = false;
  std::chrono::milliseconds busy_timeout{0};
};

// The settings every connection of the application's database carries.
struct AppConnectionSettings {
  std::chrono::milliseconds busy_timeout{15000};
};

Error sqlite_error(sqlite3* db, int rc);

namespace detail {
struct StatementCache;
}  // namespace detail

// A statement from Connection::prepare. Destroying it resets it and clears its
// bindings, then hands it back to its connection's cache, so that the next
// prepare of the same text skips the parse.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  Result<void> bind_null(int index);

  // True when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();
  void reset();

  int column_count() const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;

  sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc);
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
  std::string key_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static Result<Connection> open(const std::filesystem::path& path, OpenOptions options = {});
  // Opens (creating when missing) with the application database's settings:
  // write-ahead log, busy timeout, synchronous NORMAL, foreign keys on.
  static Result<Connection> open_app(const std::filesystem::path& path,
                                     AppConnectionSettings settings = {});

  // Runs one or more statements separated by semicolons. A text of one
  // statement is kept in the statement cache like prepare's.
  Result<void> exec(std::string_view sql);
  // The first statement of `sql`; text after it is refused, so that bound
  // values can never be followed by a second statement. Served from the
  // connection's cache of recently used statements when the same text was
  // prepared before and is not in use.
  Result<Statement> prepare(std::string_view sql);
  // The same, always parsed afresh and never kept in the cache: for texts from
  // outside the program, which must meet the connection's authorizer.
  Result<Statement> prepare_once(std::string_view sql);
  // Statements kept in the cache, not counting those in use.
  std::size_t cached_statements() const noexcept;

  // Runs a query that yields one integer, or nullopt when it yields no row or NULL.
  Result<std::optional<std::int64_t>> query_int64(std::string_view sql);

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool is_open() const noexcept { return db_ != nullptr; }
  void close() noexcept;

  sqlite3* raw() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db);
  Result<void> prepare_uncached(std::string_view sql, sqlite3_stmt** stmt, const char** tail);

  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
};

enum class TransactionKind { Deferred, Immediate, Exclusive };

// Rolls back in its destructor unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn,
                                   TransactionKind kind = TransactionKind::Deferred);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  void rollback() noexcept;

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace qb::db

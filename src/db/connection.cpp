#include "db/connection.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "db/sqlite.h"

namespace qb::db {

namespace {
// How often a parse that met a schema changed by another connection is tried
// again (see prepare_fresh).
constexpr int kSchemaRaceRetries = 4;
}  // namespace

namespace detail {

// The statements of one connection that are parsed and idle, by their text.
// It lives apart from the connection so that a statement outliving its
// connection finds the cache closed and finalises itself.
struct StatementCache {
  // Enough for the statements a busy area repeats; texts built with a varying
  // number of placeholders push out the least recently used.
  static constexpr std::size_t kCapacity = 32;

  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    std::uint64_t used;
  };

  sqlite3* db = nullptr;  // null once the connection has closed
  std::vector<Entry> entries;
  std::uint64_t tick = 0;

  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  explicit StatementCache(sqlite3* connection) : db(connection) {}
  ~StatementCache() { close(); }

  // Takes the statement out, so that a nested use of the same text gets a
  // statement of its own.
  sqlite3_stmt* take(std::string_view sql, std::string& key) {
    for (auto& entry : entries) {
      if (entry.sql != sql) continue;
      sqlite3_stmt* stmt = entry.stmt;
      key = std::move(entry.sql);
      entry = std::move(entries.back());
      entries.pop_back();
      return stmt;
    }
    return nullptr;
  }

  void give_back(std::string key, sqlite3_stmt* stmt) noexcept {
    if (db == nullptr) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (const auto& entry : entries) {
      if (entry.sql == key) {  // a second copy made while this one was out
        sqlite3_finalize(stmt);
        return;
      }
    }
    if (entries.size() >= kCapacity) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->used < oldest->used) oldest = it;
      sqlite3_finalize(oldest->stmt);
      *oldest = std::move(entries.back());
      entries.pop_back();
    }
    entries.push_back(Entry{std::move(key), stmt, ++tick});
  }

  void close() noexcept {
    for (auto& entry : entries) sqlite3_finalize(entry.stmt);
    entries.clear();
    db = nullptr;
  }
};

}  // namespace detail

Error sqlite_error(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  ErrorKind kind = ErrorKind::Internal;
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      kind = ErrorKind::Conflict;
      break;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      kind = ErrorKind::Io;
      break;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      kind = ErrorKind::InvalidInput;
      break;
    default:
      break;
  }
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(kind, std::move(message), fmt::format("sqlite result code {}", rc))
      .with_sqlite_code(rc);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      key_(std::move(other.key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    key_ = std::move(other.key_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (cache_) {
    cache_->give_back(std::move(key_), stmt_);
    cache_.reset();
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  return check_bind(
      sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  const bool fresh = sqlite3_stmt_busy(stmt_) == 0;
  int rc = sqlite3_step(stmt_);
  // The same false "no such table" as in prepare_fresh, met here when the
  // statement is prepared again because another connection changed the
  // schema. Before its first row nothing of the statement has taken effect
  // (a failed statement is rolled back), so it is run once more.
  for (int retry = 0; retry < kSchemaRaceRetries && rc == SQLITE_ERROR && fresh &&
                      std::string_view(sqlite3_errmsg(db_)).starts_with("no such table");
       ++retry) {
    sqlite3_reset(stmt_);
    rc = sqlite3_step(stmt_);
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error error = sqlite_error(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

Result<void> Statement::run() {
  for (;;) {
    ASSIGN_OR_RETURN(bool row, step());
    if (!row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

double Statement::column_double(int index) const {
  return sqlite3_column_double(stmt_, index);
}

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

int Statement::column_type(int index) const {
  return sqlite3_column_type(stmt_, index);
}

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_shared<detail::StatementCache>(db)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() noexcept {
  if (cache_) {
    cache_->close();
    cache_.reset();
  }
  if (db_ == nullptr) return;
  // Statements in use are finalised by their holders; v2 defers the close
  // while one is still alive rather than failing.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenOptions options) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (options.mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(raw, rc);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (options.untrusted) {
    int ignored = 0;
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored);
  }
  TRY(conn.set_busy_timeout(options.busy_timeout));
  return conn;
}

Result<Connection> Connection::open_app(const std::filesystem::path& path,
                                        AppConnectionSettings settings) {
  ASSIGN_OR_RETURN(Connection conn, open(path, OpenOptions{.mode = OpenMode::ReadWriteCreate,
                                                           .busy_timeout = settings.busy_timeout}));
  TRY(conn.exec(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"));
  return conn;
}

namespace {

// A statement on a table with full-text triggers can fail to parse with a
// false "no such table" when another connection changed the schema since this
// one last read it: the full-text module reloads the schema in the middle of
// the parse. Another parse sees the fresh schema, and a real error repeats.
// Under a burst of schema changes the fresh schema can go stale again, so a
// few parses are tried.
int prepare_fresh(sqlite3* db, const char* sql, int size, sqlite3_stmt** stmt, const char** tail) {
  int rc = sqlite3_prepare_v2(db, sql, size, stmt, tail);
  for (int retry = 0; retry < kSchemaRaceRetries && rc == SQLITE_ERROR; ++retry)
    rc = sqlite3_prepare_v2(db, sql, size, stmt, tail);
  return rc;
}

bool only_separators(const char* from, const char* end) {
  for (const char* p = from; p != nullptr && p < end; ++p)
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') return false;
  return true;
}

}  // namespace

Result<void> Connection::prepare_uncached(std::string_view sql, sqlite3_stmt** stmt,
                                          const char** tail) {
  const int rc = prepare_fresh(db_, sql.data(), static_cast<int>(sql.size()), stmt, tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

Result<void> Connection::exec(std::string_view sql) {
  if (cache_) {
    std::string key;
    if (sqlite3_stmt* hit = cache_->take(sql, key)) {
      Statement statement(db_, hit);
      statement.cache_ = cache_;
      statement.key_ = std::move(key);
      return statement.run();
    }
  }
  // sqlite3_exec needs a NUL-terminated text; walk the statements ourselves.
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    TRY(prepare_uncached(std::string_view(rest, static_cast<std::size_t>(end - rest)), &stmt,
                         &tail));
    const bool whole_text = rest == sql.data() && only_separators(tail, end);
    rest = tail;
    if (stmt == nullptr) continue;  // only white space or a comment
    Statement statement(db_, stmt);
    if (whole_text && cache_) {
      statement.cache_ = cache_;
      statement.key_ = std::string(sql);
    }
    TRY(statement.run());
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (cache_) {
    std::string key;
    if (sqlite3_stmt* hit = cache_->take(sql, key)) {
      Statement statement(db_, hit);
      statement.cache_ = cache_;
      statement.key_ = std::move(key);
      return statement;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  TRY(prepare_uncached(sql, &stmt, &tail));
  Statement statement(db_, stmt);
  if (!only_separators(tail, sql.data() + sql.size()))
    return fail(ErrorKind::Internal, "a prepared statement holds more than one statement",
                std::string(sql));
  if (stmt == nullptr) return fail(ErrorKind::Internal, "empty statement", std::string(sql));
  // Only a text that passed the checks above may be served from the cache.
  if (cache_) {
    statement.cache_ = cache_;
    statement.key_ = std::string(sql);
  }
  return statement;
}

Result<Statement> Connection::prepare_once(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  TRY(prepare_uncached(sql, &stmt, &tail));
  Statement statement(db_, stmt);
  if (!only_separators(tail, sql.data() + sql.size()))
    return fail(ErrorKind::InvalidInput, "The text holds more than one statement.");
  if (stmt == nullptr) return fail(ErrorKind::InvalidInput, "The text holds no statement.");
  return statement;
}

std::size_t Connection::cached_statements() const noexcept {
  return cache_ ? cache_->entries.size() : 0;
}

Result<std::optional<std::int64_t>> Connection::query_int64(std::string_view sql) {
  ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row || stmt.column_is_null(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt.column_int64(0));
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

int Connection::changes() const {
  return sqlite3_changes(db_);
}

Result<Transaction> Transaction::begin(Connection& conn, TransactionKind kind) {
  const char* sql = kind == TransactionKind::Immediate   ? "BEGIN IMMEDIATE"
                    : kind == TransactionKind::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN";
  TRY(conn.exec(sql));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  rollback();
}

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return fail(ErrorKind::Internal, "the transaction has already ended");
  auto result = conn_->exec("COMMIT");
  if (!result) {
    rollback();
    return result;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  if (conn_ == nullptr) return;
  // Only when a transaction is still open: SQLite may already have rolled back
  // on its own after some errors.
  if (sqlite3_get_autocommit(conn_->raw()) == 0) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace qb::db

/*
 * Runs one SQL statement written outside the program and hands back either its effect or its rows.
 * Both entry points first set an authorizer on the connection, then pass the text through a check
 * of its first word, a fresh parse during which SQLite asks the authorizer about what it touches,
 * and the binding of the JSON values. Only then is the statement run or stepped. The order
 * matters: the authorizer is consulted while SQLite parses, so it has to be in place before the
 * statement is prepared and stay there until the statement is gone.
 */
#include "db/restricted_sql.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include "db/sqlite.h"
#include "util/json/write.h"

namespace qb::db {

namespace {

// A null name is refused. An exact match is tried before the prefixes, and both compare letter
// case. With the prefix "messages_fts" the table "messages_fts_data" passes; an empty prefix would
// admit any table.
bool table_allowed(const RestrictedSqlPolicy& policy, const char* table) {
  if (table == nullptr) return false;
  const std::string_view name(table);
  if (std::ranges::find(policy.tables, name) != policy.tables.end()) return true;
  return std::ranges::any_of(policy.table_prefixes,
                             [&](const std::string& prefix) { return name.starts_with(prefix); });
}

// Matches one exact pair of table and column. It is consulted for reads alone, so a key column can
// be read while its table stays closed to writes.
bool key_column(const RestrictedSqlPolicy& policy, const char* table, const char* column) {
  if (table == nullptr || column == nullptr) return false;
  return std::ranges::any_of(policy.key_columns, [&](const auto& key) {
    return key.first == table && key.second == column;
  });
}

// SQLite calls this while it compiles a statement; a denial makes the prepare fail. For reads,
// first is the table and second the column; for the row changes, first is the table. The last
// argument, which names an enclosing trigger or view, is ignored, so work done inside a trigger is
// judged by the same policy.
int authorize(void* data, int action, const char* first, const char* second, const char* database,
              const char*) {
  const auto& policy = *static_cast<const RestrictedSqlPolicy*>(data);
  switch (action) {
    // These codes name no table. The tables a query reads are asked about separately as
    // SQLITE_READ.
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      // A temporary or attached table can carry the same name as a permitted one, so the schema
      // has to be main.
      if (database != nullptr && std::string_view(database) != "main") return SQLITE_DENY;
      return table_allowed(policy, first) || key_column(policy, first, second) ? SQLITE_OK
                                                                               : SQLITE_DENY;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      if (database != nullptr && std::string_view(database) != "main") return SQLITE_DENY;
      return table_allowed(policy, first) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
      // The full-text index reads whether the file changed; nothing is set.
      return first != nullptr && std::string_view(first) == "data_version" && second == nullptr
                 ? SQLITE_OK
                 : SQLITE_DENY;
    // Whatever is not listed is denied, such as creating a table, attaching a file or beginning a
    // transaction.
    default:
      return SQLITE_DENY;
  }
}

// The authorizer stays set while the statement lives: a statement parsed again
// after a schema change meets it too.
class AuthorizerScope {
 public:
  // SQLite keeps only the pointer, so the policy must outlive this object. The const_cast serves
  // the C signature; authorize reads the policy as const.
  AuthorizerScope(Connection& conn, const RestrictedSqlPolicy& policy) : db_(conn.raw()) {
    sqlite3_set_authorizer(db_, authorize, const_cast<RestrictedSqlPolicy*>(&policy));
  }
  ~AuthorizerScope() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  // A copy would clear the authorizer at its own end while the first scope is still in use.
  AuthorizerScope(const AuthorizerScope&) = delete;
  AuthorizerScope& operator=(const AuthorizerScope&) = delete;

 private:
  sqlite3* db_;
};

Result<void> bind_values(Statement& statement, const boost::json::array& values) {
  const int wanted = sqlite3_bind_parameter_count(statement.raw());
  // SQLite reads a parameter left unbound as NULL, so a short list would run with the wrong
  // meaning. The count is the highest parameter number: a statement using only ?3 wants three
  // values.
  if (static_cast<std::size_t>(wanted) != values.size())
    return fail(
        ErrorKind::InvalidInput,
        fmt::format("The statement takes {} value{}, but {} {} given. Nothing was run.", wanted,
                    wanted == 1 ? "" : "s", values.size(), values.size() == 1 ? "was" : "were"));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, the array from 0.
    const int index = static_cast<int>(i) + 1;
    const boost::json::value& v = values[i];
    if (v.is_null()) {
      TRY(statement.bind_null(index));
    } else if (v.is_bool()) {
      TRY(statement.bind(index, std::int64_t{v.get_bool() ? 1 : 0}));
    } else if (v.is_int64()) {
      TRY(statement.bind(index, v.get_int64()));
    } else if (v.is_uint64()) {
      // SQLite integers are signed 64-bit: 9223372036854775807 still fits, one more is refused.
      if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX))
        return fail(ErrorKind::InvalidInput,
                    fmt::format("Value {} is too large for the database. Nothing was run.", index));
      TRY(statement.bind(index, static_cast<std::int64_t>(v.get_uint64())));
    } else if (v.is_double()) {
      TRY(statement.bind(index, v.get_double()));
    } else if (v.is_string()) {
      TRY(statement.bind(index, std::string_view(v.get_string())));
    } else {
      TRY(statement.bind(index, json::to_text(v)));
    }
  }
  return {};
}

Error beyond_error() {
  return Error(ErrorKind::InvalidInput,
               "The statement reaches beyond the chat's tables, or changes the schema, a setting "
               "or a transaction. Nothing was run.");
}

// A refusal of the authorizer reads "not authorized"; the caller learns what
// may be reached instead.
Error prepare_error(const Error& error) {
  // SQLite words a denied column read as "is prohibited" and other denials as "not authorized".
  // Other errors, such as a syntax error, pass through unchanged.
  const std::string& text = error.message();
  if (text.find("not authorized") == std::string::npos &&
      text.find("is prohibited") == std::string::npos)
    return error;
  return beyond_error();
}

// The first word of the text, past blanks and comments.
std::string leading_keyword(std::string_view sql) {
  // Blanks and comments may alternate, so the loop goes on until neither is found. An unclosed
  // comment consumes the rest and gives an empty word, which row_statement refuses.
  std::size_t at = 0;
  while (at < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[at])) != 0) {
      ++at;
    } else if (sql.substr(at, 2) == "--") {
      const auto end = sql.find('\n', at);
      at = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(at, 2) == "/*") {
      const auto end = sql.find("*/", at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at])) != 0)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at++])));
  return word;
}

// Reading and writing rows only. VACUUM, with or without INTO a file
// anywhere, asks the authorizer nothing, and EXPLAIN is not needed.
bool row_statement(std::string_view sql) {
  // WITH can lead a write as well as a read; which tables are reached is left to the authorizer.
  static constexpr std::string_view kWords[] = {"SELECT", "WITH",   "VALUES", "INSERT",
                                                "REPLACE", "UPDATE", "DELETE"};
  return std::ranges::find(kWords, leading_keyword(sql)) != std::end(kWords);
}

// Must be called inside an AuthorizerScope. A failed bind drops the statement before it has run.
Result<Statement> prepared(Connection& conn, std::string_view sql,
                           const boost::json::array& values) {
  if (!row_statement(sql)) return std::unexpected(beyond_error());
  auto statement = conn.prepare_once(sql);
  if (!statement) return std::unexpected(prepare_error(statement.error()));
  TRY(bind_values(*statement, values));
  return std::move(*statement);
}

// Goes by the type of the stored value, not the column's declared type. NULL takes the default
// branch.
boost::json::value column_value(const Statement& statement, int index) {
  switch (statement.column_type(index)) {
    case SQLITE_INTEGER:
      return statement.column_int64(index);
    case SQLITE_FLOAT:
      return statement.column_double(index);
    case SQLITE_TEXT:
      return boost::json::string(statement.column_text(index));
    case SQLITE_BLOB: {
      boost::json::array bytes;
      for (const std::uint8_t b : statement.column_blob(index)) bytes.emplace_back(b);
      return bytes;
    }
    default:
      return nullptr;
  }
}

}  // namespace

Result<ExecuteOutcome> execute_restricted(Connection& conn, std::string_view sql,
                                          const boost::json::array& values,
                                          const RestrictedSqlPolicy& policy) {
  // Declared before the statement, so it is destroyed after it.
  AuthorizerScope scope(conn, policy);
  ASSIGN_OR_RETURN(Statement statement, prepared(conn, sql, values));
  TRY(statement.run());
  return ExecuteOutcome{.rows_affected = conn.changes(),
                        .last_insert_id = conn.last_insert_rowid()};
}

// A SELECT is not required: an INSERT with RETURNING gives its rows, and a plain DELETE runs and
// gives an empty array. If a step fails, the rows gathered so far are dropped.
Result<boost::json::array> select_restricted(Connection& conn, std::string_view sql,
                                             const boost::json::array& values,
                                             const RestrictedSqlPolicy& policy) {
  AuthorizerScope scope(conn, policy);
  ASSIGN_OR_RETURN(Statement statement, prepared(conn, sql, values));
  const int columns = statement.column_count();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    // SQLite returns null here when it runs out of memory.
    const char* name = sqlite3_column_name(statement.raw(), i);
    names.emplace_back(name != nullptr ? name : "");
  }
  boost::json::array rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    // Columns sharing a name share one key and the last one wins: SELECT 1 AS x, 2 AS x gives x as
    // 2.
    boost::json::object out;
    for (int i = 0; i < columns; ++i)
      out[names[static_cast<std::size_t>(i)]] = column_value(statement, i);
    rows.emplace_back(std::move(out));
  }
  return rows;
}

}  // namespace qb::db

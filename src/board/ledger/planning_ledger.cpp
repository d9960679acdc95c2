/*
 * Writes rows into planning_ledger and reads them back in pages, newest first. Both kinds of write
 * share one INSERT text and one bind helper; the plain insert returns only the id it generated,
 * while the two append functions lease a connection and return the stored row. The page functions
 * build SQL with numbered placeholders and hand it to one query helper, so the numbers in the text
 * must follow the order in which that helper binds. Errors gain a prefix naming the step that
 * failed.
 */
#include "board/ledger/planning_ledger.h"

#include "util/uuid.h"

#include <fmt/format.h>

#include "board/ledger/ledger_rows.h"
#include "db/sql_text.h"

namespace qb::ledger {

namespace {

constexpr std::string_view kNoRows =
    "no rows returned by a query that expected to return at least one row";

// Binds every value in order and collects the rows; errors carry `prefix`.
Result<std::vector<LedgerRow>> query_rows(db::Connection& conn, const std::string& sql,
                                          std::string_view project_id,
                                          std::span<const std::string> first_list,
                                          std::span<const std::string> second_list,
                                          std::int64_t limit, std::int64_t offset,
                                          std::string_view prefix) {
  // The steps sit in a lambda so that an early return from any of them lands in one place, where
  // the prefix is added once.
  auto run = [&]() -> Result<std::vector<LedgerRow>> {
    ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
    // Binding order is the contract with the callers' SQL: project id at ?1, then the first list,
    // the second list, the limit and the offset. A caller without a second list passes an empty
    // one, which takes up no numbers.
    int index = 1;
    TRY(s.bind(index++, project_id));
    for (const auto& v : first_list) TRY(s.bind(index++, v));
    for (const auto& v : second_list) TRY(s.bind(index++, v));
    TRY(s.bind(index++, limit));
    TRY(s.bind(index++, offset));
    return collect_ledger_rows(s);
  };
  auto rows = run();
  if (!rows) return std::unexpected(prefixed(prefix, rows.error()));
  return rows;
}

constexpr std::string_view kInsertSql =
    "INSERT INTO planning_ledger (id, project_id, event_type, actor, payload_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

Result<void> bind_insert(db::Statement& s, std::string_view id, std::string_view project_id,
                         std::string_view event_type, std::string_view actor,
                         std::string_view payload_json) {
  TRY(s.bind(1, id));
  TRY(s.bind(2, project_id));
  TRY(s.bind(3, event_type));
  TRY(s.bind(4, actor));
  return s.bind(5, payload_json);
}

// One statement writes the row and hands back what was stored (the column
// defaults included), in place of a second query by id.
Result<LedgerRow> insert_returning(db::Connection& conn, std::string_view project_id,
                                   std::string_view event_type, std::string_view actor,
                                   std::string_view payload_json) {
  static const std::string sql = fmt::format("{} RETURNING {}", kInsertSql, kLedgerColumns);
  const std::string id = new_uuid_v4();
  auto run = [&]() -> Result<std::optional<LedgerRow>> {
    ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
    TRY(bind_insert(s, id, project_id, event_type, actor, payload_json));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return std::optional<LedgerRow>();
    // The row is copied out before the statement is stepped again, because SQLite's column values
    // last only until the next step.
    std::optional<LedgerRow> stored(read_ledger_row(s));
    // Stepping to the end finishes the statement, and with it the implicit
    // transaction, before the connection goes back to the pool.
    TRY(s.run());
    return stored;
  };
  auto row = run();
  if (!row) return std::unexpected(prefixed("INSERT planning_ledger: ", row.error()));
  // The statement ran without an error but returned no row, so there is nothing to hand back; this
  // is reported as NotFound, apart from a database error.
  if (!*row)
    return fail(ErrorKind::NotFound,
                fmt::format("SELECT planning_ledger after insert: {}", kNoRows));
  return std::move(**row);
}

}  // namespace

// The match is exact, including case. The table index is cast straight to the enum, so the entries
// of db::kLedgerEventTypes must stand in enumerator order, counting from zero.
std::optional<PlanningLedgerEventType> parse_planning_ledger_event_type(std::string_view text) {
  for (std::size_t i = 0; i < db::kLedgerEventTypes.size(); ++i)
    if (db::kLedgerEventTypes[i].name == text) return static_cast<PlanningLedgerEventType>(i);
  return std::nullopt;
}

Result<std::string> planning_ledger_insert(db::Connection& conn, std::string_view project_id,
                                           std::string_view event_type, std::string_view actor,
                                           std::string_view payload_json) {
  // The id is made here and not by the database, so it can be returned without reading the row
  // back.
  std::string id = new_uuid_v4();
  auto run = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s, conn.prepare(kInsertSql));
    TRY(bind_insert(s, id, project_id, event_type, actor, payload_json));
    return s.run();
  };
  if (auto done = run(); !done)
    return std::unexpected(prefixed("INSERT planning_ledger: ", done.error()));
  return id;
}

rt::Task<Result<LedgerRow>> planning_ledger_append(db::PoolHandle pool, std::string project_id,
                                                   std::string event_type, std::string actor,
                                                   std::string payload_json) {
  auto lease = co_await pool.acquire();
  if (!lease)
    co_return std::unexpected(
        prefixed("acquire connection for planning_ledger append: ", lease.error()));
  // The job owns the lease and the strings, since it runs on another thread. The lease has to live
  // as long as the insert does, because the connection is borrowed from it.
  auto job = [held = std::move(*lease), project_id = std::move(project_id),
              event_type = std::move(event_type), actor = std::move(actor),
              payload_json = std::move(payload_json)]() mutable -> Result<LedgerRow> {
    auto conn = held.connection();
    if (!conn)
      return std::unexpected(
          prefixed("acquire connection for planning_ledger append: ", conn.error()));
    return insert_returning(**conn, project_id, event_type, actor, payload_json);
  };
  Result<LedgerRow> row = co_await rt::run_blocking(std::move(job));
  co_return row;
}

Result<LedgerRow> planning_ledger_append_sync(const db::PoolHandle& pool,
                                              std::string_view project_id,
                                              std::string_view event_type, std::string_view actor,
                                              std::string_view payload_json) {
  auto lease = pool.acquire_blocking();
  // A failed lease and a failed open are folded into one result so that both get the same prefix
  // below. `lease` stays in scope until the function returns, which keeps the borrowed pointer
  // valid during the insert.
  Result<db::Connection*> conn =
      lease ? lease->connection() : Result<db::Connection*>(std::unexpected(lease.error()));
  if (!conn)
    return std::unexpected(
        prefixed("acquire connection for planning_ledger append: ", conn.error()));
  return insert_returning(**conn, project_id, event_type, actor, payload_json);
}

Result<std::vector<LedgerRow>> planning_ledger_page_by_types(
    db::Connection& conn, std::string_view project_id, std::span<const std::string> event_types,
    std::int64_t limit, std::int64_t offset) {
  if (event_types.empty()) return std::vector<LedgerRow>();
  const std::size_t n = event_types.size();
  // With three types the list takes ?2 to ?4, the limit ?5 and the offset ?6. The rowid breaks
  // ties between rows recorded at the same time; without it, their order could differ between
  // pages and a row could be repeated or missed.
  const std::string sql = fmt::format(
      "SELECT {} FROM planning_ledger WHERE project_id = ?1 AND event_type IN ({}) "
      "ORDER BY recorded_at DESC, rowid DESC LIMIT ?{} OFFSET ?{}",
      kLedgerColumns, db::numbered_placeholders(2, n), n + 2, n + 3);
  return query_rows(conn, sql, project_id, event_types, {}, limit, offset,
                    "list planning_ledger by types: ");
}

Result<std::vector<LedgerRow>> planning_ledger_list_by_types(
    db::Connection& conn, std::string_view project_id, std::span<const std::string> event_types,
    std::span<const std::string> arms, std::int64_t limit, std::int64_t offset) {
  // An empty `arms` gives no rows at all, not even those whose payload has no arm.
  if (event_types.empty() || arms.empty()) return std::vector<LedgerRow>();
  const std::size_t n = event_types.size();
  const std::size_t m = arms.size();
  // SQLite's json_extract raises an error on malformed JSON, so the CASE turns such a payload into
  // NULL. The row then passes the IS NULL test below and is kept, like one whose arm is absent or
  // JSON null.
  constexpr std::string_view kArm =
      "(CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.arm') END)";
  // With two types and three arms, the types take ?2 and ?3, the arms ?4 to ?6, the limit ?7 and
  // the offset ?8.
  const std::string sql = fmt::format(
      "SELECT {} FROM planning_ledger WHERE project_id = ?1 AND event_type IN ({}) "
      "AND ({} IS NULL OR {} IN ({})) "
      "ORDER BY recorded_at DESC, rowid DESC LIMIT ?{} OFFSET ?{}",
      kLedgerColumns, db::numbered_placeholders(2, n), kArm, kArm,
      db::numbered_placeholders(2 + n, m), n + m + 2, n + m + 3);
  return query_rows(conn, sql, project_id, event_types, arms, limit, offset,
                    "list planning_ledger by types and arms: ");
}

}  // namespace qb::ledger

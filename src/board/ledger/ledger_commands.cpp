/*
 * Answers the ledger's append and read commands. A command obtains the app pool from the registry
 * and passes it to a coroutine that does the work on a connection; the reads written out here
 * select rows newest first and put their own prefix on a query error. The list reads and the
 * move-decision read also create a ReadCommandDiag, which logs the entry at once and the outcome
 * and duration when finish is called.
 */
#include "board/ledger/ledger_commands.h"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "board/ledger/ledger_rows.h"
#include "db/sql_text.h"
#include "log/log.h"
#include "util/redact/redact.h"

namespace qb::ledger {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::ledger";

constexpr std::string_view kListPrefix = "list planning_ledger: ";
constexpr std::string_view kByTypesPrefix = "list planning_ledger by types: ";
constexpr std::string_view kLatestPrefix = "query latest planning_ledger: ";
constexpr std::string_view kMovesPrefix = "latest move decisions: ";

// Binds the texts as ?1.. in order, then the integers after them, and
// collects every row.
Result<std::vector<LedgerRow>> query_rows(db::Connection& conn, const std::string& sql,
                                          std::span<const std::string_view> texts,
                                          std::span<const std::string> more_texts,
                                          std::span<const std::int64_t> numbers) {
  // Placeholder numbers follow the binding order: fixed texts, further texts, then integers. The
  // SQL must number its parameters the same way; the plain list has the project as ?1, the limit
  // as ?2 and the offset as ?3.
  ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
  int index = 1;
  for (std::string_view v : texts) TRY(s.bind(index++, v));
  // A separate span because the item ids are std::string while the fixed texts are views; the
  // index simply runs on.
  for (const auto& v : more_texts) TRY(s.bind(index++, v));
  for (std::int64_t v : numbers) TRY(s.bind(index++, v));
  return collect_ledger_rows(s);
}

rt::Task<Result<std::vector<LedgerRow>>> list_on(db::PoolHandle pool, std::string project_id,
                                                 std::int64_t limit, std::int64_t offset) {
  // The work owns its arguments, so it does not depend on this coroutine's parameters. In the SQL,
  // rowid settles equal recorded_at values; without it, rows of the same time could change places
  // between two pages.
  auto work = [project_id = std::move(project_id), limit,
               offset](db::Connection& conn) -> Result<std::vector<LedgerRow>> {
    const std::string sql = fmt::format(
        "SELECT {} FROM planning_ledger WHERE project_id = ?1 "
        "ORDER BY recorded_at DESC, rowid DESC LIMIT ?2 OFFSET ?3",
        kLedgerColumns);
    // The views point into the lambda's captures, which outlive the query_rows call.
    const std::string_view texts[] = {project_id};
    const std::int64_t numbers[] = {limit, offset};
    auto rows = query_rows(conn, sql, texts, {}, numbers);
    if (!rows) return std::unexpected(prefixed(kListPrefix, rows.error()));
    return rows;
  };
  co_return co_await on_connection<std::vector<LedgerRow>>(std::move(pool), kListPrefix,
                                                           std::move(work));
}

rt::Task<Result<std::vector<LedgerRow>>> list_by_types_on(db::PoolHandle pool,
                                                          std::string project_id,
                                                          std::vector<std::string> event_types,
                                                          std::int64_t limit, std::int64_t offset) {
  // No types can match no rows, so this ends as a success with an empty list before a connection
  // is requested.
  if (event_types.empty()) co_return std::vector<LedgerRow>();
  auto work = [project_id = std::move(project_id), event_types = std::move(event_types), limit,
               offset](db::Connection& conn) {
    return planning_ledger_page_by_types(conn, project_id, event_types, limit, offset);
  };
  co_return co_await on_connection<std::vector<LedgerRow>>(std::move(pool), kByTypesPrefix,
                                                           std::move(work));
}

rt::Task<Result<std::optional<LedgerRow>>> latest_on(db::PoolHandle pool, std::string project_id,
                                                     std::string event_type) {
  auto work = [project_id = std::move(project_id), event_type = std::move(event_type)](
                  db::Connection& conn) -> Result<std::optional<LedgerRow>> {
    const std::string sql = fmt::format(
        "SELECT {} FROM planning_ledger WHERE project_id = ?1 AND event_type = ?2 "
        "ORDER BY recorded_at DESC, rowid DESC LIMIT 1",
        kLedgerColumns);
    const std::string_view texts[] = {project_id, event_type};
    // LIMIT 1 leaves one row or none. None is a success holding an empty optional, which callers
    // can tell from a failed query.
    auto rows = query_rows(conn, sql, texts, {}, {});
    if (!rows) return std::unexpected(prefixed(kLatestPrefix, rows.error()));
    if (rows->empty()) return std::optional<LedgerRow>();
    return std::optional<LedgerRow>(std::move(rows->front()));
  };
  co_return co_await on_connection<std::optional<LedgerRow>>(std::move(pool), kLatestPrefix,
                                                             std::move(work));
}

rt::Task<Result<std::vector<LedgerRow>>> move_decisions_on(db::PoolHandle pool,
                                                           std::string project_id,
                                                           std::vector<std::string> item_ids) {
  // Payloads that are not valid JSON get a NULL moved_item through the CASE; json_extract on them
  // would fail the whole query. NULL never satisfies IN, so these rows drop out. The IN filter
  // applies before row_number, and an item with rows at 10:00 and 10:05 returns just the later
  // one.
  auto work = [project_id = std::move(project_id), item_ids = std::move(item_ids)](
                  db::Connection& conn) -> Result<std::vector<LedgerRow>> {
    // The moved item is read once per row; the window keeps the newest row of
    // each item, with rowid breaking ties within one second.
    const std::string sql = fmt::format(
        "SELECT {0} FROM ("
        "SELECT {0}, rid, row_number() OVER (PARTITION BY moved_item "
        "ORDER BY recorded_at DESC, rid DESC) AS newest FROM ("
        "SELECT {0}, rowid AS rid, CASE WHEN json_valid(payload_json) "
        "THEN json_extract(payload_json, '$.movedItemId') END AS moved_item "
        "FROM planning_ledger WHERE project_id = ?1 AND event_type = ?2) "
        "WHERE moved_item IN ({1})) "
        "WHERE newest = 1 ORDER BY recorded_at DESC, rid DESC",
        kLedgerColumns, db::numbered_placeholders(3, item_ids.size()));
    // These two take ?1 and ?2, which is why the generated placeholders start at 3: three item ids
    // become ?3, ?4 and ?5. Adding a fixed text here means raising that start number as well. An
    // id given twice still yields one row, since IN tests membership.
    const std::string_view texts[] = {project_id, "decision"};
    auto rows = query_rows(conn, sql, texts, item_ids, {});
    if (!rows) return std::unexpected(prefixed(kMovesPrefix, rows.error()));
    return rows;
  };
  co_return co_await on_connection<std::vector<LedgerRow>>(std::move(pool), kMovesPrefix,
                                                           std::move(work));
}

}  // namespace

ReadCommandDiag::ReadCommandDiag(std::string_view command, std::string_view project_id,
                                 std::optional<std::size_t> item_count)
    : command_(command), start_(std::chrono::steady_clock::now()) {
  // Without a count the field is left out of the entry, while a count of 0 is logged. The project
  // id goes through redact::id_for_log in both forms.
  if (item_count) {
    QB_INFO(kTarget, kReadEntryMessage, {"command", command},
            {"project_id", redact::id_for_log(project_id)}, {"item_count", *item_count});
  } else {
    QB_INFO(kTarget, kReadEntryMessage, {"command", command},
            {"project_id", redact::id_for_log(project_id)});
  }
}

void ReadCommandDiag::finish(bool ok) const {
  // Measured on the steady clock, so a change of the system time does not distort it. The cast
  // drops fractions: a call of 0.9 ms is logged as 0.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start_);
  QB_INFO(kTarget, kReadReturnMessage, {"command", command_}, {"elapsed_ms", elapsed.count()},
          {"ok", ok});
}

rt::Task<Result<LedgerRow>> ledger_append(Registry registry, std::string project_id,
                                          std::string event_type, std::string actor,
                                          std::string payload_json) {
  // Captures by reference are valid because the parameters live in this coroutine's frame, and the
  // frame stays until the co_await below is done. The lambda must not be handed to anything that
  // outlasts this call; the same holds for the other commands here.
  auto op = [&](db::PoolHandle pool) {
    return planning_ledger_append(std::move(pool), project_id, event_type, actor, payload_json);
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

rt::Task<Result<std::vector<LedgerRow>>> ledger_list(Registry registry, std::string project_id,
                                                     std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset) {
  const ReadCommandDiag diag("ledger_list", project_id);
  auto op = [&](db::PoolHandle pool) {
    // Defaults are filled in here, so list_on works with plain numbers: a call with neither value
    // reads the first kLedgerListDefaultLimit rows from offset 0.
    return list_on(std::move(pool), project_id, limit.value_or(kLedgerListDefaultLimit),
                   offset.value_or(0));
  };
  // Kept in a variable rather than returned directly, so that the outcome can be logged before the
  // caller gets it.
  Result<std::vector<LedgerRow>> rows = co_await db::with_app_db_pool(*registry, std::move(op));
  diag.finish(rows.has_value());
  co_return rows;
}

rt::Task<Result<std::vector<LedgerRow>>> ledger_list_by_types(Registry registry,
                                                              std::string project_id,
                                                              std::vector<std::string> event_types,
                                                              std::optional<std::int64_t> limit,
                                                              std::optional<std::int64_t> offset) {
  const ReadCommandDiag diag("ledger_list_by_types", project_id);
  auto op = [&](db::PoolHandle pool) {
    // event_types is passed as a copy, which list_by_types_on then moves into its own work.
    return list_by_types_on(std::move(pool), project_id, event_types,
                            limit.value_or(kLedgerListDefaultLimit), offset.value_or(0));
  };
  Result<std::vector<LedgerRow>> rows = co_await db::with_app_db_pool(*registry, std::move(op));
  diag.finish(rows.has_value());
  co_return rows;
}

rt::Task<Result<std::optional<LedgerRow>>> ledger_query_latest(Registry registry,
                                                               std::string project_id,
                                                               std::string event_type) {
  auto op = [&](db::PoolHandle pool) { return latest_on(std::move(pool), project_id, event_type); };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

rt::Task<Result<std::vector<LedgerRow>>> ledger_latest_move_decisions(
    Registry registry, std::string project_id, std::vector<std::string> item_ids) {
  // Created before the size check, so a refused request is logged too, with the number of ids it
  // asked for.
  const ReadCommandDiag diag("ledger_latest_move_decisions", project_id, item_ids.size());
  // Starts as a success with an empty list. An empty item_ids enters neither branch below and
  // returns just that, without using the registry.
  Result<std::vector<LedgerRow>> rows;
  // Too many ids refuse the whole request instead of shortening it, so the caller never mistakes a
  // partial answer for a full one. Exactly kMaxMoveDecisionItems still passes. The limit also
  // bounds the placeholders, as each id takes one.
  if (item_ids.size() > kMaxMoveDecisionItems) {
    rows = std::unexpected(
        Error(ErrorKind::InvalidInput,
              fmt::format("latest_move_decisions: at most {} item ids may be requested, got {}",
                          kMaxMoveDecisionItems, item_ids.size())));
  } else if (!item_ids.empty()) {
    auto op = [&](db::PoolHandle pool) {
      return move_decisions_on(std::move(pool), project_id, item_ids);
    };
    rows = co_await db::with_app_db_pool(*registry, std::move(op));
  }
  // Reached by all three outcomes: refused, empty and queried. A refusal is logged with ok false.
  diag.finish(rows.has_value());
  co_return rows;
}

}  // namespace qb::ledger

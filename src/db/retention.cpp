/*
 * Keeps the database small by deleting old and surplus rows from messages and planning_ledger, and
 * keeps the search index's triggers in line with the settings. One sweep reads the settings,
 * brings the triggers in line, runs the delete passes and may then compact the file; the sweeper
 * repeats this on a timer and is started once per io_context. SQL runs as jobs on the connection
 * pool, and deletes go in batches that are retried while the database is busy. Index changes, from
 * a sweep or from ensure_messages_fts, share one process-wide lock and each run in one
 * transaction.
 */
#include "db/retention.h"

#include <fmt/format.h>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/migrations.h"
#include "db/sql_text.h"
#include "db/sqlite.h"
#include "log/log.h"
#include "util/rt/async_mutex.h"
#include "util/rt/runtime.h"
#include "util/rt/set_once.h"
#include "util/rt/task.h"

namespace qb::db {

namespace {

constexpr std::string_view kTarget = "quillbark::db::retention";
// The Sync query in change_search_index has three placeholders for these names and expects to
// count three, and fts_statements spells the names out again. A change here has to be carried to
// both.
constexpr std::array<std::string_view, 3> kFtsTriggers = {"messages_ai", "messages_au",
                                                          "messages_ad"};

using Param = std::variant<std::int64_t, std::string>;
using Params = std::vector<Param>;
using TextRows = std::vector<std::vector<std::string>>;

// The run_* helpers hand back the pool's task, which holds its own copy of
// the handle.

Result<Statement> prepare_bound(Connection& conn, std::string_view sql, const Params& params) {
  // Binds params[0] to ?1, params[1] to ?2 and so on, so the order of the list has to follow the
  // numbers in the SQL.
  ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    // The visit picks the integer or the text bind by what the parameter holds.
    TRY(std::visit([&](const auto& v) { return stmt.bind(index, v); }, params[i]));
  }
  return stmt;
}

// The change count belongs to the connection, so it is read in the same job as the delete, before
// other work can use that connection.
Result<std::int64_t> exec_changes(Connection& conn, const std::string& sql, const Params& params) {
  ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, sql, params));
  TRY(stmt.run());
  return static_cast<std::int64_t>(conn.changes());
}

// Reads each column as text whatever its type, so ids and names can be bound again as text in a
// later statement.
Result<TextRows> query_texts(Connection& conn, const std::string& sql, const Params& params) {
  ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, sql, params));
  TextRows rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, stmt.step());
    if (!more) return rows;
    auto& row = rows.emplace_back();
    for (int i = 0; i < stmt.column_count(); ++i) row.push_back(stmt.column_text(i));
  }
}

Result<std::int64_t> count_of(Connection& conn, const std::string& sql, const Params& params) {
  ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, sql, params));
  ASSIGN_OR_RETURN(bool row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

// Numbering starts at first, so that a list can follow parameters already in use. append_all has
// to add the same list at the matching position.
template <class List>
std::string placeholders(const List& list, int first) {
  return numbered_placeholders(static_cast<std::size_t>(first), list.size());
}

template <class List>
void append_all(Params& params, const List& list) {
  for (auto item : list) params.emplace_back(std::string(item));
}

// Takes the SQL and parameters by value and moves them into the job, which then owns them for as
// long as it waits for a connection.
boost::asio::awaitable<Result<std::int64_t>> run_changes(const PoolHandle& pool, std::string sql,
                                                         Params params) {
  auto job = [sql = std::move(sql), params = std::move(params)](Connection& c) {
    return exec_changes(c, sql, params);
  };
  return pool.run(std::move(job));
}

boost::asio::awaitable<Result<TextRows>> run_query(const PoolHandle& pool, std::string sql,
                                                   Params params) {
  auto job = [sql = std::move(sql), params = std::move(params)](Connection& c) {
    return query_texts(c, sql, params);
  };
  return pool.run(std::move(job));
}

boost::asio::awaitable<Result<void>> run_exec(const PoolHandle& pool, std::string sql) {
  auto job = [sql = std::move(sql)](Connection& c) { return c.exec(sql); };
  return pool.run(std::move(job));
}

// The log and error wording of one delete pass. busy_opening stops inside an open parenthesis that
// delete_in_batches closes, as in "retention cap busy (attempt 1); backing off 100ms".
struct DeletePass {
  std::string_view busy_opening;
  std::string_view error_prefix;
};

constexpr DeletePass kMessageAgePass{"retention delete busy (attempt ",
                                     "retention batched delete: "};
constexpr DeletePass kMessageCapPass{"retention cap busy (attempt ", "retention cap delete: "};
constexpr DeletePass kLedgerAgePass{"ledger retention delete busy (attempt ",
                                    "ledger retention delete: "};
constexpr DeletePass kLedgerCapPass{"ledger cap busy (attempt ", "ledger cap delete: "};

// Repeats the delete while a batch takes a full batch's worth. A busy batch is retried with growing
// pauses before the pass gives up.
boost::asio::awaitable<Result<std::int64_t>> delete_in_batches(PoolHandle pool, RetentionEnv env,
                                                               DeletePass pass, std::string sql,
                                                               Params params) {
  // The statement must limit itself to kRetentionBatchSize rows, since the size of a batch decides
  // whether another follows. Each batch is a pool job of its own, which lets other work in
  // between. When a later batch fails, the earlier ones stay deleted although their count is not
  // returned.
  std::int64_t total = 0;
  for (;;) {
    std::int64_t deleted = 0;
    for (int attempt = 0;; ++attempt) {
      // The SQL and parameters are copied for each try, because a retry and the next batch need
      // them again.
      auto batch_op = run_changes(pool, sql, params);
      auto batch = co_await std::move(batch_op);
      if (batch) {
        deleted = *batch;
        break;
      }
      // An error other than busy ends the pass at once. Attempts count from 0, so a batch is tried
      // once and then retried up to kRetentionBusyRetries times.
      if (!is_db_busy(batch.error()) || attempt == kRetentionBusyRetries)
        co_return std::unexpected(prefixed(pass.error_prefix, batch.error()));
      const int retry = attempt + 1;
      // The pause doubles with each retry: 100 ms, then 200, then 400.
      const std::chrono::milliseconds pause{50 << retry};
      QB_WARN(kTarget,
              fmt::format("{}{}); backing off {}ms", pass.busy_opening, retry, pause.count()));
      co_await env.sleep(pause);
    }
    total += deleted;
    // A short batch means nothing is left. Were the batch size 500, 1200 rows would go as 500, 500
    // and 200; exactly 1000 rows need a third run that deletes none.
    if (deleted < kRetentionBatchSize) co_return total;
  }
}

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The trigger and fill statements are taken from the schema's own migration,
// so that a rebuilt index is exactly the one a fresh install makes. The text is
// split where SQLite itself sees a statement end and each statement is known by
// its leading words, so layout and letter case of the text do not matter.
struct FtsStatements {
  std::string create_ai, create_ad, create_au, fill;
};

// Skips white space and comments before a statement's first word.
std::string_view without_leading_comments(std::string_view text) {
  // Loops because blanks and comments can follow each other in any order. Text holding nothing
  // else, or an unclosed block comment, gives an empty view.
  for (;;) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    text.remove_prefix(first);
    if (text.starts_with("--")) {
      const auto line_end = text.find('\n');
      // The line break stays in the text and is skipped as white space in the next round.
      text = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end);
    } else if (text.starts_with("/*")) {
      const auto close = text.find("*/", 2);
      text = close == std::string_view::npos ? std::string_view{} : text.substr(close + 2);
    } else {
      return text;
    }
  }
}

// The complete statements of a script, each without the comments before it.
std::vector<std::string> split_statements(std::string_view script) {
  // Adds text up to the next semicolon and asks SQLite whether the whole is complete. A trigger
  // body "BEGIN INSERT ...; END;" is therefore gathered over two rounds: its first semicolon
  // leaves the statement incomplete, the second ends it.
  std::vector<std::string> out;
  std::string pending;
  std::size_t from = 0;
  while (from < script.size()) {
    const auto semicolon = script.find(';', from);
    const auto stop = semicolon == std::string_view::npos ? script.size() : semicolon + 1;
    pending.append(script.substr(from, stop - from));
    from = stop;
    // A semicolon inside a string, a comment or a trigger body ends nothing.
    if (sqlite3_complete(pending.c_str()) != 0) {
      const auto statement = without_leading_comments(pending);
      if (!statement.empty()) out.emplace_back(statement);
      pending.clear();
    }
  }
  // Text left in pending, such as a last statement without its semicolon, is dropped.
  return out;
}

// Whether the statement's words begin with `words` (lower case, single spaces).
bool starts_with_words(std::string_view statement, std::string_view words) {
  // Builds a lower-case copy with single spaces, only as long as the comparison needs. "CREATE
  // TRIGGER Messages_AI AFTER" becomes "create trigger messages_ai a" and matches "create trigger
  // messages_ai ". The closing space in the searched words demands a whole name, so messages_ai2
  // does not match, nor does a name followed directly by a parenthesis.
  std::string head;
  bool space = false;
  for (char ch : statement) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      // Blanks before the first word are ignored; later runs of them are held back and added as
      // one space before the next character.
      space = !head.empty();
      continue;
    }
    if (space) head += ' ';
    space = false;
    head += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head.size() >= words.size()) break;
  }
  // A statement ending in blanks still has its held space to add.
  if (space) head += ' ';
  return head.starts_with(words);
}

Result<FtsStatements> fts_statements() {
  // Relies on the forward migration of version 2 holding the three triggers and the fill. Moving
  // them to another version, or renaming them, makes each rebuild fail with an internal error. If
  // several entries matched, the last would be used.
  std::string_view text;
  for (const auto& m : migrations())
    if (m.version == 2 && m.kind == MigrationKind::Forward) text = m.sql;
  if (text.empty()) return fail(ErrorKind::Internal, "the search schema's migration is missing");
  const std::vector<std::string> statements = split_statements(text);
  auto find = [&](std::string_view words) -> Result<std::string> {
    // The first statement that matches is taken.
    for (const auto& statement : statements)
      if (starts_with_words(statement, words)) return statement;
    return fail(ErrorKind::Internal,
                fmt::format("the search schema has no statement starting {}", words));
  };
  FtsStatements out;
  ASSIGN_OR_RETURN(out.create_ai, find("create trigger messages_ai "));
  ASSIGN_OR_RETURN(out.create_ad, find("create trigger messages_ad "));
  ASSIGN_OR_RETURN(out.create_au, find("create trigger messages_au "));
  ASSIGN_OR_RETURN(out.fill, find("insert into messages_fts "));
  return out;
}

// The search index's triggers and rows change together with every other
// process's view of them: each change is one immediate transaction, and
// within this process the hourly sweep and the rebuild command take turns.
rt::AsyncMutex& search_index_lock() {
  // Made on first use and shared by all pools and runtimes of the process. Other processes are
  // held off by the immediate transaction instead.
  static rt::AsyncMutex lock;
  return lock;
}

// SQLite lists a virtual table in sqlite_master with type 'table', so this also finds a full-text
// table.
Result<bool> fts_table_exists(Connection& conn) {
  ASSIGN_OR_RETURN(
      const auto found,
      count_of(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
               {std::string("messages_fts")}));
  return found > 0;
}

// A trigger that is already gone is no error. The rows of messages_fts stay, and without the
// triggers they no longer follow messages; a later Sync finds the triggers missing and rebuilds.
Result<void> drop_fts_triggers(Connection& conn) {
  for (auto name : kFtsTriggers) {
    // The names are our own constants; DROP TRIGGER takes no bound name.
    auto dropped = conn.exec(fmt::format("DROP TRIGGER IF EXISTS {}", name));
    if (!dropped)
      return std::unexpected(prefixed(fmt::format("drop FTS trigger {}: ", name), dropped.error()));
  }
  return {};
}

// Inside the caller's transaction.
Result<void> rebuild_search_index(Connection& conn) {
  // The old triggers go first, so that creating them again does not meet an existing trigger of
  // the same name. Later errors return without a commit, which the caller's transaction has to
  // cover: by then the triggers are already dropped.
  TRY(drop_fts_triggers(conn));
  auto statements = fts_statements();
  if (!statements) return std::unexpected(prefixed("create FTS trigger: ", statements.error()));
  for (const std::string* create :
       {&statements->create_ai, &statements->create_ad, &statements->create_au}) {
    auto created = conn.exec(*create);
    if (!created) return std::unexpected(prefixed("create FTS trigger: ", created.error()));
  }
  // Emptied before the fill, or rows already in the index would be entered a second time.
  auto cleared = conn.exec("DELETE FROM messages_fts");
  if (!cleared) return std::unexpected(prefixed("clear messages_fts: ", cleared.error()));
  auto filled = conn.exec(statements->fill);
  if (!filled) return std::unexpected(prefixed("backfill messages_fts: ", filled.error()));
  return {};
}

// Rebuild refills the index unconditionally, Sync only when a trigger is missing, and Drop removes
// the triggers but leaves the indexed rows.
enum class SearchIndexChange { Rebuild, Sync, Drop };

Result<void> change_search_index(Connection& conn, SearchIndexChange change) {
  // Without the search table there is nothing to change: no write lock then.
  ASSIGN_OR_RETURN(const bool present, fts_table_exists(conn));
  if (!present) return {};
  // Immediate takes the write lock at the start, so no other process can change the triggers
  // between the checks below and the rebuild.
  ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(conn, TransactionKind::Immediate));
  // Asked again under the lock, because another process may have removed the table since the first
  // look.
  ASSIGN_OR_RETURN(const bool exists, fts_table_exists(conn));
  if (!exists) return tx.commit();
  if (change == SearchIndexChange::Drop) {
    TRY(drop_fts_triggers(conn));
    return tx.commit();
  }
  if (change == SearchIndexChange::Sync) {
    Params names;
    append_all(names, kFtsTriggers);
    auto present = count_of(
        conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (?1, ?2, ?3)",
        names);
    if (!present) return std::unexpected(prefixed("count FTS triggers: ", present.error()));
    // With all three triggers in place the index is taken as current; its rows are not compared
    // with messages.
    if (*present > 2) return tx.commit();
  }
  // Reached by Rebuild, and by Sync when fewer than three triggers exist. Messages may have
  // changed while one was missing, so creating the trigger alone would not do: the rows are
  // refilled too.
  TRY(rebuild_search_index(conn));
  return tx.commit();
}

boost::asio::awaitable<Result<void>> locked_search_index_change(PoolHandle pool,
                                                                SearchIndexChange change) {
  // The guard lives until the coroutine ends, so the lock covers the wait for a connection as well
  // as the change itself.
  auto guard = co_await search_index_lock().lock();
  auto job = [change](Connection& c) { return change_search_index(c, change); };
  auto changed = co_await pool.run(std::move(job));
  co_return changed;
}

// Runs in each sweep, so a changed setting takes effect at the next one.
boost::asio::awaitable<Result<void>> sync_search_index(PoolHandle pool, bool enabled) {
  auto sync_op = locked_search_index_change(
      std::move(pool), enabled ? SearchIndexChange::Sync : SearchIndexChange::Drop);
  co_return co_await std::move(sync_op);
}

// Deletes messages older than the given days, except those with the role 'user'. The LIMIT sits in
// a subquery because SQLite accepts one directly on DELETE only when built with that option.
boost::asio::awaitable<Result<std::int64_t>> message_age_pass(PoolHandle pool, RetentionEnv env,
                                                              std::int64_t days) {
  const auto now = env.now_unix ? env.now_unix() : system_unix_now();
  // A day has 86400 seconds, so 30 days put the cutoff 2592000 seconds before now. A message
  // exactly at the cutoff stays.
  const std::int64_t cutoff = now - days * 86400;
  auto pass_op = delete_in_batches(
      pool, env, kMessageAgePass,
      std::string(
          "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE created_at < ?1 AND "
          "role <> 'user' LIMIT ?2)"),
      {cutoff, kRetentionBatchSize});
  co_return co_await std::move(pass_op);
}

// Looks up the conversations over the cap first, then trims them one by one. User messages neither
// count towards the cap nor are deleted.
boost::asio::awaitable<Result<std::int64_t>> message_cap_pass(PoolHandle pool, RetentionEnv env,
                                                              std::int64_t cap) {
  auto scan_op = run_query(pool,
                           "SELECT conversation_id FROM messages WHERE role <> 'user' "
                           "GROUP BY conversation_id HAVING COUNT(*) > ?1",
                           {cap});
  auto over = co_await std::move(scan_op);
  if (!over) co_return std::unexpected(prefixed("retention cap scan: ", over.error()));
  std::int64_t total = 0;
  for (const auto& row : *over) {
    // Sorted newest first, the OFFSET steps over the messages to keep: with a cap of 100 and 130
    // messages, the 30 oldest go. The newest 100 are the same for each batch, so the statement can
    // simply be repeated. The id settles the order of messages with equal times.
    auto delete_op = delete_in_batches(
        pool, env, kMessageCapPass,
        std::string(
            "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE conversation_id = ?1 "
            "AND role <> 'user' ORDER BY created_at DESC, id DESC LIMIT ?3 OFFSET ?2)"),
        {row.at(0), cap, kRetentionBatchSize});
    auto deleted = co_await std::move(delete_op);
    // Ends the whole pass; conversations already trimmed stay trimmed.
    if (!deleted) co_return deleted;
    total += *deleted;
  }
  co_return total;
}

boost::asio::awaitable<Result<std::int64_t>> ledger_age_pass(PoolHandle pool, RetentionEnv env,
                                                             std::int64_t days) {
  // SQLite computes the cutoff as UTC text like "2024-05-01 12:00:00", which the statements
  // compare with recorded_at. It is fetched once, so that the scan and all batches use the same
  // moment.
  auto cutoff_query =
      run_query(pool, "SELECT datetime('now', ?1)", {fmt::format("-{} days", days)});
  auto cutoff_rows = co_await std::move(cutoff_query);
  if (!cutoff_rows)
    co_return std::unexpected(prefixed("ledger retention cutoff: ", cutoff_rows.error()));
  // A day count beyond SQLite's date range gives NULL instead of an error, so an empty result is
  // turned into one here.
  if (cutoff_rows->empty() || cutoff_rows->front().empty() || cutoff_rows->front()[0].empty())
    co_return fail(ErrorKind::Internal, "ledger retention cutoff: no date for that age");
  const std::string cutoff = cutoff_rows->front()[0];

  // Numbering starts at 2 because ?1 is the cutoff.
  const std::string types = placeholders(LEDGER_PRUNABLE_EVENT_TYPES, 2);
  Params scan_params{cutoff};
  append_all(scan_params, LEDGER_PRUNABLE_EVENT_TYPES);
  auto scan_op = run_query(
      pool,
      fmt::format("SELECT DISTINCT project_id FROM planning_ledger WHERE recorded_at < ?1 AND "
                  "event_type IN ({})",
                  types),
      std::move(scan_params));
  auto projects = co_await std::move(scan_op);
  if (!projects)
    co_return std::unexpected(prefixed("ledger retention project scan: ", projects.error()));

  // The project comes right after the types: with three types they take ?2 to ?4, the project ?5
  // and the limit ?6. The parameters in the loop below are added in that same order.
  const int project_index = 2 + static_cast<int>(LEDGER_PRUNABLE_EVENT_TYPES.size());
  const std::string sql = fmt::format(
      "DELETE FROM planning_ledger WHERE id IN (SELECT id FROM planning_ledger WHERE "
      "recorded_at < ?1 AND event_type IN ({}) AND project_id = ?{} LIMIT ?{})",
      types, project_index, project_index + 1);
  std::int64_t total = 0;
  for (const auto& row : *projects) {
    Params params{cutoff};
    append_all(params, LEDGER_PRUNABLE_EVENT_TYPES);
    params.emplace_back(row.at(0));
    params.emplace_back(kRetentionBatchSize);
    auto delete_op = delete_in_batches(pool, env, kLedgerAgePass, sql, std::move(params));
    auto deleted = co_await std::move(delete_op);
    if (!deleted) co_return deleted;
    total += *deleted;
  }
  co_return total;
}

// Keeps the newest kLedgerCap rows for each pair of project and burst-prone event type. Unlike the
// other passes it has no setting that turns it off.
boost::asio::awaitable<Result<std::int64_t>> ledger_cap_pass(PoolHandle pool, RetentionEnv env) {
  Params scan_params;
  append_all(scan_params, LEDGER_BURST_PRONE_EVENT_TYPES);
  // The types take ?1 onwards here, so the cap has the number after the last type.
  const int cap_index = 1 + static_cast<int>(LEDGER_BURST_PRONE_EVENT_TYPES.size());
  scan_params.emplace_back(kLedgerCap);
  auto scan_op = run_query(
      pool,
      fmt::format("SELECT project_id, event_type FROM planning_ledger WHERE event_type IN ({}) "
                  "GROUP BY project_id, event_type HAVING COUNT(*) > ?{}",
                  placeholders(LEDGER_BURST_PRONE_EVENT_TYPES, 1), cap_index),
      std::move(scan_params));
  auto pairs = co_await std::move(scan_op);
  if (!pairs) co_return std::unexpected(prefixed("ledger cap scan: ", pairs.error()));

  std::int64_t total = 0;
  for (const auto& row : *pairs) {
    // Works like the message cap: the OFFSET passes over the rows to keep and the LIMIT bounds the
    // batch.
    auto delete_op = delete_in_batches(
        pool, env, kLedgerCapPass,
        std::string("DELETE FROM planning_ledger WHERE id IN (SELECT id FROM planning_ledger WHERE "
                    "project_id = ?1 AND event_type = ?2 ORDER BY recorded_at DESC, id DESC LIMIT "
                    "?4 OFFSET "
                    "?3)"),
        {row.at(0), row.at(1), kLedgerCap, kRetentionBatchSize});
    auto deleted = co_await std::move(delete_op);
    if (!deleted) co_return deleted;
    total += *deleted;
  }
  // Logged only when rows were removed, so a sweep with nothing to trim stays quiet.
  if (total > 0) {
    QB_INFO(kTarget, "planning_ledger cap pass trimmed burst-prone diagnostic event types",
            {"deleted", total}, {"cap", kLedgerCap});
  }
  co_return total;
}

// Deleted rows leave free pages inside the file, and VACUUM gives them back by rewriting it. As
// that is costly, needs_compaction decides from the number of free pages whether it is worth
// doing.
boost::asio::awaitable<Result<void>> compact(PoolHandle pool) {
  auto job = [](Connection& c) { return c.query_int64("PRAGMA freelist_count"); };
  auto free_pages = co_await pool.run(std::move(job));
  if (!free_pages)
    co_return std::unexpected(prefixed("PRAGMA freelist_count: ", free_pages.error()));
  const std::int64_t reclaimable = free_pages->value_or(0);
  if (!needs_compaction(reclaimable)) co_return Result<void>{};
  // SQLite refuses VACUUM inside a transaction, so it runs as a job of its own.
  auto vacuum_op = run_exec(pool, "VACUUM");
  auto vacuumed = co_await std::move(vacuum_op);
  if (vacuumed) {
    QB_INFO(kTarget, "quillbark.db VACUUM complete", {"reclaimable_pages", reclaimable});
  } else if (is_db_busy(vacuumed.error())) {
    QB_WARN(kTarget, "VACUUM skipped (db busy); will retry next sweep");
  } else {
    co_return std::unexpected(prefixed("VACUUM failed: ", vacuumed.error()));
  }
  co_return Result<void>{};
}

// Marks the io_context whose runtime runs a sweeper. A service lives and dies
// with its io_context, so each runtime gets its own sweeper, and one made
// after the first is gone gets one again.
class SweeperMark : public boost::asio::execution_context::service {
 public:
  using key_type = SweeperMark;
  // Asio looks a service up by this id together with key_type.
  static boost::asio::execution_context::id id;

  explicit SweeperMark(boost::asio::execution_context& context) : service(context) {}
  // True for the first caller only.
  bool claim() { return !claimed_.exchange(true); }

 private:
  void shutdown() override {}
  // The exchange is atomic, so of two threads claiming at once only one sees false.
  std::atomic<bool> claimed_{false};
};

boost::asio::execution_context::id SweeperMark::id;

rt::SetOnce<PipelineActivityProbe>& activity_probe_slot() {
  static rt::SetOnce<PipelineActivityProbe> slot;
  return slot;
}

}  // namespace

// Decides whether delete_in_batches retries and whether compact lets a failure pass. An error
// without a result code is not busy, whatever its text says.
bool is_db_busy(const Error& error) {
  // Only the connection layer's errors carry the engine's result code.
  const auto code = error.sqlite_code();
  if (!code) return false;
  // The low byte of an extended code is the primary one: 261, busy during recovery, gives 5, which
  // is SQLITE_BUSY.
  if ((*code & 0xff) == SQLITE_BUSY || (*code & 0xff) == SQLITE_LOCKED) return true;
  // For other codes the message decides, in any letter case.
  std::string lower = error.message();
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("locked") != std::string::npos || lower.find("busy") != std::string::npos;
}

// Reports no error to its caller: a failed read is logged and gives the defaults, a missing row
// gives them silently.
boost::asio::awaitable<RetentionSettings> read_retention_settings(PoolHandle pool) {
  RetentionSettings settings;
  auto read_row = [](Connection& c) -> Result<std::optional<RetentionSettings>> {
    ASSIGN_OR_RETURN(auto stmt, c.prepare("SELECT message_fts_enabled, message_retention_days, "
                                          "message_conversation_cap, backup_keep_count FROM "
                                          "db_retention_config WHERE id = ?1"));
    TRY(stmt.bind(1, std::int64_t{1}));
    ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return std::nullopt;
    RetentionSettings read;
    // A column holding NULL or text falls back to the given value instead of being converted.
    auto integer = [&](int column, std::int64_t fallback) {
      return stmt.column_type(column) == SQLITE_INTEGER ? stmt.column_int64(column) : fallback;
    };
    // The fallback here is 0, so a value that is not an integer turns the index off.
    read.message_fts_enabled = integer(0, 0) != 0;
    read.message_retention_days = integer(1, read.message_retention_days);
    read.message_conversation_cap = integer(2, read.message_conversation_cap);
    read.backup_keep_count = integer(3, read.backup_keep_count);
    return read;
  };
  auto row = co_await pool.run(std::move(read_row));
  if (!row) {
    QB_WARN(kTarget, fmt::format("db_retention_config read failed ({}); using defaults",
                                 row.error().message()));
    co_return settings;
  }
  if (!*row) co_return settings;
  settings = **row;

  // Read on its own, so that if this query fails the settings read above still hold and only the
  // ledger age keeps its default.
  auto read_ledger_days = [](Connection& c) -> Result<std::optional<std::int64_t>> {
    ASSIGN_OR_RETURN(auto stmt, c.prepare("SELECT planning_ledger_retention_days FROM "
                                          "db_retention_config WHERE id = ?1"));
    TRY(stmt.bind(1, std::int64_t{1}));
    ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row || stmt.column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return stmt.column_int64(0);
  };
  auto ledger_days = co_await pool.run(std::move(read_ledger_days));
  if (ledger_days && *ledger_days) settings.planning_ledger_retention_days = **ledger_days;
  co_return settings;
}

boost::asio::awaitable<Result<std::int64_t>> run_db_retention(PoolHandle pool, bool skip_compaction,
                                                              RetentionEnv env) {
  const RetentionSettings settings = co_await read_retention_settings(pool);
  // Comes before the deletes, so that they already run with the triggers the setting asks for.
  // This and the later steps end the sweep at their first error.
  CO_TRY(co_await sync_search_index(pool, settings.message_fts_enabled));

  std::int64_t total = 0;
  // Zero or a negative number turns a pass off; the two settings below work the same way.
  if (settings.message_retention_days > 0) {
    CO_ASSIGN_OR_RETURN(auto n,
                        co_await message_age_pass(pool, env, settings.message_retention_days));
    total += n;
  }
  if (settings.message_conversation_cap > 0) {
    CO_ASSIGN_OR_RETURN(auto n,
                        co_await message_cap_pass(pool, env, settings.message_conversation_cap));
    total += n;
  }
  if (settings.planning_ledger_retention_days > 0) {
    CO_ASSIGN_OR_RETURN(
        auto n, co_await ledger_age_pass(pool, env, settings.planning_ledger_retention_days));
    total += n;
  }
  {
    CO_ASSIGN_OR_RETURN(auto n, co_await ledger_cap_pass(pool, env));
    total += n;
  }
  // Comes last, so that pages freed by the deletes above are counted.
  if (!skip_compaction) CO_TRY(co_await compact(pool));
  co_return total;
}

// Rebuilds whatever the setting says; if the index is switched off, the next sweep drops the
// triggers again. Without the table it succeeds and changes nothing.
boost::asio::awaitable<Result<void>> ensure_messages_fts(PoolHandle pool) {
  auto rebuild_op = locked_search_index_change(std::move(pool), SearchIndexChange::Rebuild);
  co_return co_await std::move(rebuild_op);
}

bool register_pipeline_activity_probe(PipelineActivityProbe probe) {
  return activity_probe_slot().set(std::move(probe));
}

// Skips compaction as long as no probe is registered, or an empty one is; otherwise the probe's
// answer decides.
bool retention_skips_compaction() {
  const auto* probe = activity_probe_slot().get();
  return probe == nullptr || !*probe || (*probe)();
}

boost::asio::awaitable<void> retention_sweeper(PoolHandle pool, RetentionSweeperOptions options) {
  // With Skip, ticks missed during a long pass are not made up one after another.
  rt::Interval hourly(kRetentionPeriod, rt::MissedTicks::Skip, options.clock);
  for (;;) {
    co_await hourly.tick();
    // Asked anew before each pass; without a callback compaction is skipped.
    const bool skip = options.skip_compaction ? options.skip_compaction() : true;
    auto pass_op = run_db_retention(pool, skip, options.env);
    auto result = co_await std::move(pass_op);
    // A failed pass is only logged, and the loop goes on to the next tick. The observer receives
    // failures as well as totals.
    if (!result)
      QB_WARN(kTarget, fmt::format("message retention sweep failed: {}", result.error().message()));
    if (options.observer) options.observer(result);
  }
}

// Has to be called where Runtime::current() has a runtime. The mark is claimed before the task is
// spawned, so a second call for the same io_context returns false and starts nothing.
bool start_retention_sweeper(PoolHandle pool, std::shared_ptr<rt::Clock> clock) {
  if (!boost::asio::use_service<SweeperMark>(rt::Runtime::current().io()).claim()) return false;
  rt::spawn_detached("quillbark.db message retention sweep",
                     retention_sweeper(std::move(pool), {.clock = std::move(clock)}));
  return true;
}

}  // namespace qb::db

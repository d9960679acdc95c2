/*
 * Keeps a bounded history of stage runs per project in gsd_stage_history. A start and an end both
 * go through write_stage_row, which upserts the row by project and stage id and trims old rows in
 * the same transaction; the two differ in the conflict clause, so they may arrive in either order.
 * Reads return the newest rows first and tolerate damaged optional JSON. Each store method packs
 * its work into a lambda and hands it to with_db_ready, which waits for the application pool and
 * may run the work more than once.
 */
#include "gsd/chain/history_store.h"

#include <chrono>

#include <fmt/format.h>

#include "db/connection.h"
#include "util/rt/sleep.h"

namespace qb::gsd {

namespace {

using namespace std::chrono_literals;

// 600 pauses of 50 ms give about 30 seconds of waiting, plus the time the attempts themselves
// take.
constexpr int kReadyRetries = 600;
constexpr auto kReadyPause = 50ms;

// Shared by start and end; write_stage_row appends one of the conflict clauses below. Both clauses
// rely on a unique key over project_id and stage_id.
constexpr std::string_view kInsert =
    "INSERT INTO gsd_stage_history (project_id, stage_id, origin, verb, phase, phase_name, seat, "
    "command, agent_id, review_lanes_json, conversation_id, outcome, stop_reason_json, "
    "started_at, ended_at, origin_stage_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16)";
// A start that arrives after its end changes nothing.
constexpr std::string_view kOnStart =
    "ON CONFLICT(project_id, stage_id) DO UPDATE SET origin = excluded.origin, verb = "
    "excluded.verb, phase = excluded.phase, phase_name = excluded.phase_name, seat = "
    "excluded.seat, command = excluded.command, agent_id = excluded.agent_id, review_lanes_json "
    "= excluded.review_lanes_json, conversation_id = excluded.conversation_id, started_at = "
    "excluded.started_at, origin_stage_id = excluded.origin_stage_id WHERE "
    "gsd_stage_history.outcome = 'running'";
// The end touches just these three columns, so the details written at the start stay. If no start
// row exists, the insert stores the whole row, which is why an end also needs a complete
// StageHistoryRow.
constexpr std::string_view kOnEnd =
    "ON CONFLICT(project_id, stage_id) DO UPDATE SET outcome = excluded.outcome, "
    "stop_reason_json = excluded.stop_reason_json, ended_at = excluded.ended_at";
// Uses the same order as kRead, with id breaking ties between equal start times. Age counts by
// started_at, so a row written late for an old start can be trimmed by its own write.
constexpr std::string_view kTrim =
    "DELETE FROM gsd_stage_history WHERE project_id = ?1 AND id NOT IN (SELECT id FROM "
    "gsd_stage_history WHERE project_id = ?1 ORDER BY started_at DESC, id DESC LIMIT ?2)";
// The comparison is strict: with ?1 = 1000, a running row started at 999 becomes interrupted with
// ended_at 1000, while one started at 1000 stays running. An ended_at already present is kept.
constexpr std::string_view kReconcile =
    "UPDATE gsd_stage_history SET outcome = 'interrupted', ended_at = COALESCE(ended_at, ?1) "
    "WHERE outcome = 'running' AND started_at < ?1";
// The left join keeps history rows whose conversation is gone or was never set; chat_exists is
// then 0. decode_entry reads these columns by position, so a change to the order here must be made
// there too.
constexpr std::string_view kRead =
    "SELECT h.stage_id, h.origin, h.verb, h.phase, h.phase_name, h.seat, h.command, h.agent_id, "
    "h.review_lanes_json, h.conversation_id, (c.id IS NOT NULL) AS chat_exists, h.outcome, "
    "h.stop_reason_json, h.started_at, h.ended_at, h.origin_stage_id FROM gsd_stage_history h "
    "LEFT JOIN conversations c ON c.id = h.conversation_id WHERE h.project_id = ?1 ORDER BY "
    "h.started_at DESC, h.id DESC LIMIT ?2";

// Readiness is recognised by message text, not by error kind. The search is case-sensitive and
// finds the phrase anywhere, so a prefix added by step_error does not hide it.
bool readiness_error(const Error& e) {
  const std::string& m = e.message();
  return m.find("not initialized") != std::string::npos || m.find("not ready") != std::string::npos;
}

// A sleep that is set takes the place of the real one; an empty one falls back to rt::sleep_for.
rt::Task<void> sleep_for(ReadySleep sleep, std::chrono::milliseconds d) {
  if (sleep)
    co_await sleep(d);
  else
    co_await rt::sleep_for(d);
}

// The pool's own error kept whole; the step's prefix in front of it.
Error step_error(std::string_view prefix, const Error& e) {
  return prefixed(prefix, e);
}

// A missing value becomes SQL NULL, whereas an empty string is still bound as text.
Result<void> bind_optional(db::Statement& s, int index, const std::optional<std::string>& v) {
  return v ? s.bind(index, *v) : s.bind_null(index);
}

// An empty list is stored as NULL, which read_lanes turns back into an empty list.
std::optional<std::string> lanes_json(const std::vector<std::string>& lanes) {
  if (lanes.empty()) return std::nullopt;
  return json::to_string(lanes);
}

Result<void> write_stage_row(db::Connection& c, const StageHistoryRow& row,
                             StageHistoryOutcome outcome,
                             const std::optional<std::string>& stop_reason_json,
                             std::optional<std::int64_t> ended_at, std::string_view conflict) {
  // The immediate kind takes the write lock at the start, not at the first write. Insert and trim
  // share the transaction, so a commit leaves at most STAGE_HISTORY_KEEP rows for this project.
  auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
  if (!tx) return std::unexpected(step_error("begin the stage history write: ", tx.error()));

  auto insert = [&]() -> Result<void> {
    // Parameter numbers follow the column order of kInsert and start at 1, while result columns in
    // decode_entry start at 0.
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare(std::string(kInsert) + " " + std::string(conflict)));
    TRY(s.bind(1, row.project_id));
    TRY(s.bind(2, row.stage_id));
    TRY(s.bind(3, stage_origin_word(row.origin)));
    TRY(s.bind(4, row.verb));
    TRY(s.bind(5, row.phase));
    TRY(bind_optional(s, 6, row.phase_name));
    TRY(s.bind(7, row.seat));
    TRY(s.bind(8, row.command));
    TRY(s.bind(9, row.agent_id));
    TRY(bind_optional(s, 10, lanes_json(row.review_lanes)));
    TRY(bind_optional(s, 11, row.conversation_id));
    TRY(s.bind(12, stage_history_outcome_word(outcome)));
    TRY(bind_optional(s, 13, stop_reason_json));
    TRY(s.bind(14, row.started_at));
    TRY(ended_at ? s.bind(15, *ended_at) : s.bind_null(15));
    TRY(bind_optional(s, 16, row.origin_stage_id));
    return s.run();
  };
  if (auto done = insert(); !done)
    return std::unexpected(step_error("write the stage history: ", done.error()));

  auto trim = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare(kTrim));
    TRY(s.bind(1, row.project_id));
    TRY(s.bind(2, STAGE_HISTORY_KEEP));
    return s.run();
  };
  if (auto done = trim(); !done)
    return std::unexpected(step_error("trim the stage history: ", done.error()));

  if (auto done = tx->commit(); !done)
    return std::unexpected(step_error("commit the stage history write: ", done.error()));
  return {};
}

std::optional<std::string> text_or_none(const db::Statement& s, int i) {
  if (s.column_is_null(i)) return std::nullopt;
  return s.column_text(i);
}

// NULL, or text that is not a JSON list of texts, reads as no lanes.
std::vector<std::string> read_lanes(const db::Statement& s, int i) {
  if (s.column_is_null(i)) return {};
  auto value = json::parse(s.column_text(i));
  if (!value) return {};
  auto lanes = json::from_value<std::vector<std::string>>(*value);
  return lanes ? std::move(*lanes) : std::vector<std::string>{};
}

// NULL, invalid JSON and JSON that is not a StopReason all read as no reason, so a damaged value
// does not fail the row.
std::optional<StopReason> read_stop_reason(const db::Statement& s, int i) {
  if (s.column_is_null(i)) return std::nullopt;
  auto value = json::parse(s.column_text(i));
  if (!value) return std::nullopt;
  auto reason = json::from_value<StopReason>(*value);
  if (!reason) return std::nullopt;
  return std::move(*reason);
}

// For columns an entry cannot do without: NULL is an error that names the column.
Result<std::string> text_column(const db::Statement& s, int i, std::string_view name) {
  if (s.column_is_null(i)) return fail(ErrorKind::Internal, fmt::format("column {} is NULL", name));
  return s.column_text(i);
}

// The indexes are those of kRead, 0 to 15. Origin and outcome stay as stored words and are not
// checked against the enums.
Result<StageHistoryEntry> decode_entry(const db::Statement& s) {
  StageHistoryEntry e;
  ASSIGN_OR_RETURN(e.stage_id, text_column(s, 0, "stage_id"));
  ASSIGN_OR_RETURN(e.origin, text_column(s, 1, "origin"));
  ASSIGN_OR_RETURN(e.verb, text_column(s, 2, "verb"));
  ASSIGN_OR_RETURN(e.phase, text_column(s, 3, "phase"));
  e.phase_name = text_or_none(s, 4);
  ASSIGN_OR_RETURN(e.seat, text_column(s, 5, "seat"));
  ASSIGN_OR_RETURN(e.command, text_column(s, 6, "command"));
  ASSIGN_OR_RETURN(e.agent_id, text_column(s, 7, "agent_id"));
  e.review_lanes = read_lanes(s, 8);
  e.conversation_id = text_or_none(s, 9);
  e.chat_exists = s.column_int64(10) != 0;
  ASSIGN_OR_RETURN(e.outcome, text_column(s, 11, "outcome"));
  e.stop_reason = read_stop_reason(s, 12);
  e.started_at = s.column_int64(13);
  if (!s.column_is_null(14)) e.ended_at = s.column_int64(14);
  e.origin_stage_id = text_or_none(s, 15);
  return e;
}

// The newest row's first column, when that row finished.
Result<std::optional<std::string>> newest_finished(db::Connection& c, std::string_view sql,
                                                   const std::string& project_id) {
  auto read = [&]() -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row || s.column_is_null(1) || s.column_text(1) != "finished")
      return std::optional<std::string>();
    return text_or_none(s, 0);
  };
  auto answer = read();
  if (!answer)
    return std::unexpected(step_error("read the newest stage history row: ", answer.error()));
  return answer;
}

// Runs `work(Connection&)` on the application pool once it is there.
template <class F>
rt::Task<std::invoke_result_t<F&, db::Connection&>> with_db_ready(
    std::shared_ptr<const db::PoolRegistry> registry, ReadySleep sleep, F work) {
  using R = std::invoke_result_t<F&, db::Connection&>;
  // retry runs from 0 to 600, so there are at most 601 attempts. Success or an error that is not
  // about readiness returns at once; the last readiness error is returned as it is.
  for (int retry = 0;; ++retry) {
    // This error stands when there is no registry, and whether it is retried then depends on its
    // text, like any other error.
    R result = std::unexpected(Error(ErrorKind::Unavailable, std::string(kDbNotReadyText)));
    if (registry) {
      // work is copied for each attempt, so a retry starts with its captured values intact.
      auto op = [work](db::PoolHandle pool) { return pool.run(work); };
      result = co_await db::with_app_db_pool(*registry, std::move(op));
    }
    if (result || !readiness_error(result.error()) || retry == kReadyRetries) co_return result;
    co_await sleep_for(sleep, kReadyPause);
  }
}

}  // namespace

// These words are what the table stores. kOnStart, kReconcile and newest_finished compare against
// them as literals, so a changed word must be changed there too, and rows already stored keep the
// old one.
std::string_view stage_history_outcome_word(StageHistoryOutcome outcome) {
  switch (outcome) {
    case StageHistoryOutcome::Running:
      return "running";
    case StageHistoryOutcome::Finished:
      return "finished";
    case StageHistoryOutcome::Stopped:
      return "stopped";
    case StageHistoryOutcome::Interrupted:
      return "interrupted";
  }
  return "running";
}

DbStageHistoryStore::DbStageHistoryStore(std::shared_ptr<const db::PoolRegistry> registry,
                                         ReadySleep sleep)
    : registry_(std::move(registry)), sleep_(std::move(sleep)) {}

// now_ms is both the cut-off for started_at and the end time given to the rows it closes, across
// all projects.
rt::Task<Result<void>> DbStageHistoryStore::reconcile_interrupted(std::int64_t now_ms) {
  auto work = [now_ms](db::Connection& c) -> Result<void> {
    auto run = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(kReconcile));
      TRY(s.bind(1, now_ms));
      return s.run();
    };
    auto done = run();
    if (!done) return std::unexpected(step_error("reconcile the stage history: ", done.error()));
    return {};
  };
  return with_db_ready(registry_, sleep_, std::move(work));
}

// Writes a running row without end or stop reason. Repeating it refreshes the start details while
// the row is still running; once the row is finished, stopped or interrupted, it changes nothing.
rt::Task<Result<void>> DbStageHistoryStore::record_stage_start(StageHistoryRow row) {
  auto work = [row = std::move(row)](db::Connection& c) {
    return write_stage_row(c, row, StageHistoryOutcome::Running, std::nullopt, std::nullopt,
                           kOnStart);
  };
  return with_db_ready(registry_, sleep_, std::move(work));
}

// The end applies whatever outcome the row has, so it also replaces an interrupted mark, and a
// repeated end overwrites the earlier one.
rt::Task<Result<void>> DbStageHistoryStore::record_stage_end(
    StageHistoryRow row, StageHistoryOutcome outcome, std::optional<std::string> stop_reason_json,
    std::int64_t ended_at) {
  auto work = [row = std::move(row), outcome, stop = std::move(stop_reason_json),
               ended_at](db::Connection& c) {
    return write_stage_row(c, row, outcome, stop, ended_at, kOnEnd);
  };
  return with_db_ready(registry_, sleep_, std::move(work));
}

rt::Task<Result<std::vector<StageHistoryEntry>>> DbStageHistoryStore::read_stage_history(
    std::string project_id) {
  auto work = [project_id = std::move(project_id)](
                  db::Connection& c) -> Result<std::vector<StageHistoryEntry>> {
    auto query = [&]() -> Result<db::Statement> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(kRead));
      TRY(s.bind(1, project_id));
      TRY(s.bind(2, STAGE_HISTORY_KEEP));
      return s;
    };
    auto s = query();
    if (!s) return std::unexpected(step_error("read the stage history: ", s.error()));
    std::vector<StageHistoryEntry> out;
    // A step error or an undecodable row fails the whole read; rows gathered before it are not
    // returned.
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(step_error("read the stage history: ", row.error()));
      if (!*row) break;
      auto entry = decode_entry(*s);
      if (!entry) return std::unexpected(step_error("read a stage history row: ", entry.error()));
      out.push_back(std::move(*entry));
    }
    return out;
  };
  return with_db_ready(registry_, sleep_, std::move(work));
}

// An empty optional covers both a project without history and one whose newest row did not finish;
// a failed read comes back as an error instead.
rt::Task<Result<std::optional<std::string>>> DbStageHistoryStore::newest_finished_stage_id(
    std::string project_id) {
  auto work = [project_id = std::move(project_id)](db::Connection& c) {
    return newest_finished(c,
                           "SELECT stage_id, outcome FROM gsd_stage_history WHERE project_id = ?1 "
                           "ORDER BY started_at DESC, id DESC LIMIT 1",
                           project_id);
  };
  return with_db_ready(registry_, sleep_, std::move(work));
}

rt::Task<Result<std::optional<std::string>>> DbStageHistoryStore::newest_finished_verb(
    std::string project_id) {
  auto work = [project_id = std::move(project_id)](db::Connection& c) {
    // Same order as in newest_finished_stage_id, so both methods judge the same newest row as long
    // as the table does not change between the calls.
    return newest_finished(c,
                           "SELECT verb, outcome FROM gsd_stage_history WHERE project_id = ?1 "
                           "ORDER BY started_at DESC, id DESC LIMIT 1",
                           project_id);
  };
  return with_db_ready(registry_, sleep_, std::move(work));
}

}  // namespace qb::gsd

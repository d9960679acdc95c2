/*
 * Holds the SQL for the decision log, the effects of decisions and the claims on notes. Rows enter
 * as "prepared"; later calls move them on, and those updates match only rows still "prepared", so
 * repeating one changes nothing. No function here opens a transaction: a caller that needs several
 * of them to succeed or fail together must wrap them itself. Values are bound through Bound, and a
 * database error is handed back to the caller at the first step that fails.
 */
#include "workspace/decisions/decision_log.h"

#include <boost/json.hpp>

#include "db/sqlite.h"
#include "util/json/parse.h"
#include "util/uuid.h"

namespace qb::workspace {
namespace {

// log_row_of reads these columns by position, so a change in this order must be made there too.
constexpr std::string_view kLogColumns =
    "seq, decision_id, project_id, tool, item, kind, undoes, file_name, record_json, "
    "request_key, undo_deadline_ms, phase, created_at, updated_at";

std::optional<std::string> opt_text(const db::Statement& s, int i) {
  if (s.column_is_null(i)) return std::nullopt;
  return s.column_text(i);
}

// The values fill DecisionLogRow in the order of its fields. Column 6, undoes, is the one read as
// possibly NULL.
DecisionLogRow log_row_of(const db::Statement& s) {
  return {s.column_int64(0), s.column_text(1),  s.column_text(2),  s.column_text(3),
          s.column_text(4),  s.column_text(5),  opt_text(s, 6),    s.column_text(7),
          s.column_text(8),  s.column_text(9),  s.column_int64(10), s.column_text(11),
          s.column_int64(12), s.column_int64(13)};
}

// `where` becomes part of the SQL text, so it must be fixed text from this file; outside values go
// in through `a` and `b`. The rows come in the order of seq.
Result<std::vector<DecisionLogRow>> log_rows(db::Connection& conn, std::string_view where,
                                             std::string_view a, std::string_view b = {}) {
  const std::string sql = "SELECT " + std::string(kLogColumns) +
                          " FROM workspace_decision_log WHERE " + std::string(where) +
                          " ORDER BY seq";
  auto s = conn.prepare(sql);
  if (!s) return std::unexpected(s.error());
  if (auto r = s->bind(1, a); !r) return std::unexpected(r.error());
  // A condition with only ?1 has no second parameter, and binding one would be an error, so an
  // empty `b` is not bound.
  if (!b.empty()) {
    if (auto r = s->bind(2, b); !r) return std::unexpected(r.error());
  }
  std::vector<DecisionLogRow> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(log_row_of(*s));
  }
  return out;
}

// With several matches this is the row with the lowest seq, as log_rows sorts by it. No match is
// an empty optional, not an error.
Result<std::optional<DecisionLogRow>> first_of(Result<std::vector<DecisionLogRow>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<DecisionLogRow>{};
  return std::optional{std::move(rows->front())};
}

// Binds text and integer parameters in order, then runs the statement.
struct Bound {
  // The first failed bind stays in `status` and the later ones are skipped, so a caller can chain
  // all values and check once before running. The chain must follow the numbers ?1, ?2 and so on
  // in the SQL.
  db::Statement s;
  int next = 1;
  Result<void> status;

  template <class T>
  Bound& operator<<(const T& v) {
    if (status) status = s.bind(next++, v);
    return *this;
  }
  Bound& null() {
    if (status) status = s.bind_null(next++);
    return *this;
  }
};

Result<Bound> bound(db::Connection& conn, std::string_view sql) {
  auto s = conn.prepare(sql);
  if (!s) return std::unexpected(s.error());
  return Bound{std::move(*s), 1, {}};
}

// The SQL given must use ?1 for the time and ?2 for the decision id. A statement that matches no
// row still counts as success.
Result<void> run_for_decision(db::Connection& conn, std::string_view sql,
                              std::string_view decision_id, std::int64_t now) {
  auto b = bound(conn, sql);
  if (!b) return std::unexpected(b.error());
  *b << now << decision_id;
  if (!b->status) return b->status;
  return b->s.run();
}

}  // namespace

std::string new_effect_id() {
  std::string hex;
  for (char c : new_uuid_v4()) {
    if (c != '-') hex.push_back(c);
  }
  // Gives 14 characters: "e_" and 12 hex digits. The fixed version digit of a version 4 UUID is
  // the 13th, so the 12 kept here are all random.
  return "e_" + hex.substr(0, 12);
}

// SQLite keeps only the code of the latest call on the connection, so ask right after the failed
// statement, before anything else runs on it. Other constraint failures, such as a NOT NULL one,
// give false.
bool failed_on_unique(const db::Connection& conn) {
  const int code = sqlite3_extended_errcode(conn.raw());
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// The phase, seq and both times in `row` are not used: the phase is written as "prepared", and
// `now` goes into created_at and updated_at through the one parameter ?11.
Result<std::int64_t> insert_decision_log(db::Connection& conn, const DecisionLogRow& row,
                                         std::int64_t now) {
  auto b = bound(conn,
                 "INSERT INTO workspace_decision_log (decision_id, project_id, tool, item, kind, "
                 "undoes, file_name, record_json, request_key, undo_deadline_ms, phase, "
                 "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                 "'prepared', ?11, ?11)");
  if (!b) return std::unexpected(b.error());
  *b << row.decision_id << row.project_id << row.tool << row.item << row.kind;
  if (row.undoes) {
    *b << *row.undoes;
  } else {
    // NULL still takes up ?6, so file_name lands on ?7 in both cases.
    b->null();
  }
  *b << row.file_name << row.record_json << row.request_key << row.undo_deadline_ms << now;
  if (!b->status) return std::unexpected(b->status.error());
  if (auto r = b->s.run(); !r) return std::unexpected(r.error());
  return conn.last_insert_rowid();
}

Result<std::optional<DecisionLogRow>> find_decision_by_request_key(db::Connection& conn,
                                                                   std::string_view project_id,
                                                                   std::string_view request_key) {
  return first_of(log_rows(conn, "project_id = ?1 AND request_key = ?2", project_id, request_key));
}

Result<std::optional<DecisionLogRow>> read_decision_log_row(db::Connection& conn,
                                                            std::string_view decision_id) {
  return first_of(log_rows(conn, "decision_id = ?1", decision_id));
}

Result<std::vector<DecisionLogRow>> read_decision_log_rows(db::Connection& conn,
                                                           std::string_view project_id) {
  return log_rows(conn, "project_id = ?1", project_id);
}

// The condition on the phase lets a decision leave "prepared" once. If two callers try to settle
// the same one, the first gets true; the second, like a caller with an unknown id, gets false and
// changes nothing.
Result<bool> publish_decision(db::Connection& conn, std::string_view decision_id,
                              std::string_view phase, std::int64_t now) {
  auto b = bound(conn,
                 "UPDATE workspace_decision_log SET phase = ?1, updated_at = ?2 "
                 "WHERE decision_id = ?3 AND phase = 'prepared'");
  if (!b) return std::unexpected(b.error());
  *b << phase << now << decision_id;
  if (!b->status) return std::unexpected(b->status.error());
  if (auto r = b->s.run(); !r) return std::unexpected(r.error());
  // The count belongs to the latest statement, so it is read before anything else runs on the
  // connection.
  return conn.changes() == 1;
}

// The ids come back in the order of `rows`. The first failure ends the loop and the effects
// already inserted stay, unless the caller's transaction is rolled back.
Result<std::vector<std::string>> insert_effects(db::Connection& conn,
                                                const std::vector<NewEffect>& rows,
                                                std::int64_t now) {
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    auto b = bound(conn,
                   "INSERT INTO workspace_effects (id, project_id, decision_id, effect, class, "
                   "payload_json, due_at, state, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                   "'prepared', ?8)");
    if (!b) return std::unexpected(b.error());
    std::string id = new_effect_id();
    *b << id << row.project_id << row.decision_id << row.effect << row.cls << row.payload_json
       << row.due_at << now;
    if (!b->status) return std::unexpected(b->status.error());
    if (auto r = b->s.run(); !r) return std::unexpected(r.error());
    ids.push_back(std::move(id));
  }
  return ids;
}

// Effects that are already cancelled, failed or running keep their state, because only "prepared"
// ones match.
Result<void> mark_effects_pending(db::Connection& conn, std::string_view decision_id,
                                  std::int64_t now) {
  return run_for_decision(conn,
                          "UPDATE workspace_effects SET state = 'pending', updated_at = ?1 "
                          "WHERE decision_id = ?2 AND state = 'prepared'",
                          decision_id, now);
}

// For a decision that will not take place: its effects end as cancelled, and its note claims are
// deleted so that they no longer stand in the way of another decision. If the update fails, the
// claims are kept.
Result<void> cancel_prepared_effects(db::Connection& conn, std::string_view decision_id,
                                     std::int64_t now) {
  if (auto r = run_for_decision(conn,
                                "UPDATE workspace_effects SET state = 'cancelled', updated_at = ?1 "
                                "WHERE decision_id = ?2 AND state = 'prepared'",
                                decision_id, now);
      !r) {
    return r;
  }
  return release_note_claims(conn, decision_id);
}

// Unlike cancel_prepared_effects, this records a failure with a reason and leaves the note claims
// where they are.
Result<void> fail_not_queued(db::Connection& conn, std::string_view decision_id,
                             std::int64_t now) {
  return run_for_decision(
      conn,
      "UPDATE workspace_effects SET state = 'failed', reason_code = 'not-queued', "
      "last_error = 'Quillbark stopped before this could be queued. Nothing ran.', "
      "updated_at = ?1 WHERE decision_id = ?2 AND state = 'prepared'",
      decision_id, now);
}

// A decision without claims is not an error; the delete then removes nothing.
Result<void> release_note_claims(db::Connection& conn, std::string_view decision_id) {
  auto b = bound(conn, "DELETE FROM workspace_note_claims WHERE decision_id = ?1");
  if (!b) return std::unexpected(b.error());
  *b << decision_id;
  if (!b->status) return b->status;
  return b->s.run();
}

Result<std::int64_t> count_effects(db::Connection& conn, std::string_view decision_id) {
  auto b = bound(conn, "SELECT COUNT(*) FROM workspace_effects WHERE decision_id = ?1");
  if (!b) return std::unexpected(b.error());
  *b << decision_id;
  if (!b->status) return std::unexpected(b->status.error());
  // COUNT(*) gives one row even when nothing matches, so a step without error has a value to read;
  // an unknown decision gives 0.
  auto row = b->s.step();
  if (!row) return std::unexpected(row.error());
  return b->s.column_int64(0);
}

// The ids are random, so sorting by them gives the same order on each call, but not the order of
// insertion.
Result<std::vector<EffectRow>> decision_effect_rows(db::Connection& conn,
                                                    std::string_view decision_id) {
  auto b = bound(conn,
                 "SELECT id, project_id, decision_id, effect, class, payload_json, due_at, state, "
                 "reason_code, attempts, last_error, updated_at FROM workspace_effects "
                 "WHERE decision_id = ?1 ORDER BY id");
  if (!b) return std::unexpected(b.error());
  *b << decision_id;
  if (!b->status) return std::unexpected(b->status.error());
  std::vector<EffectRow> out;
  for (;;) {
    auto row = b->s.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto& s = b->s;
    // The positions follow the SELECT above. Columns 8 and 10, reason_code and last_error, can be
    // NULL.
    out.push_back({s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                   s.column_text(4), s.column_text(5), s.column_int64(6), s.column_text(7),
                   opt_text(s, 8), s.column_int64(9), opt_text(s, 10), s.column_int64(11)});
  }
  return out;
}

// A constraint failure comes back as an error like any other; failed_on_unique, called next, tells
// a duplicate from the rest.
Result<void> insert_note_claim(db::Connection& conn, const NoteClaim& c, std::int64_t now) {
  auto b = bound(conn,
                 "INSERT INTO workspace_note_claims (project_id, tool, item, note_id, "
                 "fingerprint, decision_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!b) return std::unexpected(b.error());
  *b << c.project_id << c.tool << c.item << c.note_id << c.fingerprint << c.decision_id << now;
  if (!b->status) return b->status;
  return b->s.run();
}

// The fingerprint is part of the match, so a note delivered with one fingerprint does not count as
// delivered with another.
Result<bool> is_note_delivered(db::Connection& conn, std::string_view project_id,
                               std::string_view tool, std::string_view item,
                               std::string_view note_id, std::string_view fingerprint) {
  auto b = bound(conn,
                 "SELECT 1 FROM workspace_delivered_notes WHERE project_id = ?1 AND tool = ?2 "
                 "AND item = ?3 AND note_id = ?4 AND fingerprint = ?5");
  if (!b) return std::unexpected(b.error());
  *b << project_id << tool << item << note_id << fingerprint;
  if (!b->status) return std::unexpected(b->status.error());
  // A step that finds a row is the answer true, and one that finds none is false; the selected
  // value itself is not read.
  return b->s.step();
}

// An effect in a finished state, such as applied, failed or cancelled, does not count, so the same
// asset can be requested again after it.
Result<bool> art_request_in_flight(db::Connection& conn, std::string_view project_id,
                                   std::string_view asset) {
  // The payload is read in code, not by SQL, so a row whose payload is not
  // JSON simply has no asset.
  auto b = bound(conn,
                 "SELECT payload_json FROM workspace_effects WHERE project_id = ?1 AND "
                 "effect = 'art-request' AND state IN ('prepared', 'pending', 'held', 'running')");
  if (!b) return std::unexpected(b.error());
  *b << project_id;
  if (!b->status) return std::unexpected(b->status.error());
  for (;;) {
    auto row = b->s.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    // A missing asset is an empty optional, which equals no text, not even an empty one.
    if (effect_payload_asset(b->s.column_text(0)) == asset) return true;
  }
}

// Gives the decision id of the most recently updated approval that fits, with the higher effect id
// first when the times are equal. The effect must be applied and its decision published.
Result<std::optional<std::string>> applied_approval_of_version(db::Connection& conn,
                                                               std::string_view project_id,
                                                               std::string_view asset,
                                                               std::uint32_t version) {
  auto b = bound(conn,
                 "SELECT e.decision_id, e.payload_json FROM workspace_effects e "
                 "JOIN workspace_decision_log l ON l.decision_id = e.decision_id "
                 "WHERE e.project_id = ?1 AND e.effect = 'art-approve' AND e.state = 'applied' "
                 "AND l.phase = 'published' ORDER BY e.updated_at DESC, e.id DESC");
  if (!b) return std::unexpected(b.error());
  *b << project_id;
  if (!b->status) return std::unexpected(b->status.error());
  for (;;) {
    auto row = b->s.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    auto payload = json::parse(b->s.column_text(1));
    // A payload that is not a JSON object is passed over, so one bad row does not hide an older
    // approval that fits.
    if (!payload || !payload->is_object()) continue;
    const auto& o = payload->as_object();
    const auto* a = o.if_contains("asset");
    const auto* v = o.if_contains("version");
    // Boost.JSON holds a whole number as signed or unsigned depending on its source and size, so
    // both are compared: version 3 in parsed text is signed. A payload with 3.0 is a double and
    // does not match.
    if (a != nullptr && a->is_string() && a->as_string() == asset && v != nullptr &&
        ((v->is_uint64() && v->as_uint64() == version) ||
         (v->is_int64() && v->as_int64() == static_cast<std::int64_t>(version)))) {
      return std::optional{b->s.column_text(0)};
    }
  }
}

std::optional<std::string> effect_payload_asset(std::string_view payload_json) {
  auto payload = json::parse(payload_json);
  if (!payload || !payload->is_object()) return std::nullopt;
  const auto& o = payload->as_object();
  // "asset" goes before "item", and a value that is not text is skipped: {"asset": 5, "item": "b"}
  // gives "b", while {"asset": "a", "item": "b"} gives "a".
  for (const char* key : {"asset", "item"}) {
    const auto* v = o.if_contains(key);
    if (v != nullptr && v->is_string()) return std::string(v->as_string());
  }
  return std::nullopt;
}

}  // namespace qb::workspace

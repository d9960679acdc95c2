/*
 * Saves one decision as database rows plus a decision file, in steps that can be picked up again
 * after an interruption. decide_in_project holds the project lock while validate_decision commits
 * the log row, its effects and note claims, writes the file, and then commits the phase
 * "published" or "aborted". A request key seen before goes to replay, which answers from the
 * stored row. If that row is still "prepared", settle_prepared_decision first compares the file on
 * disk with the stored text and picks the final phase. Traces and the runner's wake-up for a new
 * decision come after the lock's scope has ended.
 */
#include "workspace/decisions/decide.h"

#include <algorithm>
#include <atomic>

#include <boost/json.hpp>

#include "core/decision_trace/decision_trace.h"
#include "core/project_files/guarded_write.h"
#include "util/git_cmd/name_checks.h"
#include "workspace/decisions/decision_files.h"
#include "workspace/decisions/decision_record.h"
#include "workspace/review/project_lock.h"

namespace qb::workspace {
namespace {

// Atomic, so the window can be changed while other threads are deciding. A decision reads it once,
// and a later change does not move its deadline.
std::atomic<std::int64_t> g_undo_window_ms{10000};

StoreRefusal refusal(std::string_view code, std::string_view sentence) {
  return {std::string(code), std::string(sentence)};
}
StoreRefusal failed() { return refusal("failed", "Quillbark could not save this decision. Try again."); }
// Same sentence as failed(), but another code: "not-saved" means the abort itself was recorded,
// while "failed" leaves the stored state open.
StoreRefusal not_saved() {
  return refusal("not-saved", "Quillbark could not save this decision. Try again.");
}
StoreRefusal not_queued() {
  return refusal("not-queued", "Quillbark stopped before this could be queued. Nothing ran.");
}

void trace(const DecideContext& ctx, std::string_view word, const boost::json::object& fields) {
  if (ctx.trace_observer) ctx.trace_observer(word, fields);
  decision_trace::record_decision_trace(word, fields);
}

void trace_resolved(const DecideContext& ctx, const DecisionLogRow& row, std::string_view outcome) {
  boost::json::object f;
  f["project_id"] = row.project_id;
  f["decision"] = outcome;
  f["decision_id"] = row.decision_id;
  f["file_name"] = row.file_name;
  trace(ctx, "workspace-decision-resolved", f);
}

// Reads the rows back from the database, so the observer gets their stored state; call it after
// the commit. A failed read is dropped silently, since the decision is settled by then.
void notify_effects(const DecideContext& ctx, std::string_view decision_id) {
  if (!ctx.effect_observer) return;
  auto rows = decision_effect_rows(ctx.conn, decision_id);
  if (!rows) return;
  for (const auto& r : *rows) ctx.effect_observer(r);
}

// Keeps free text out of the trace: a kind that is not on the list is written as "unknown".
std::string_view kind_word(std::string_view kind) {
  static constexpr std::array kKinds{"approve", "choose", "not-now", "send-back", "go-back",
                                     "undo",    "reopen", "approve-batch"};
  return std::ranges::find(kKinds, kind) != kKinds.end() ? kind : "unknown";
}

// Runs `body` in one transaction; false when any step or the commit failed.
template <class Body>
bool in_transaction(db::Connection& conn, Body body) {
  auto tx = db::Transaction::begin(conn, db::TransactionKind::Immediate);
  if (!tx) return false;
  // The commit is reached only after `body` returned true, so a body reports a failed step by
  // returning false.
  if (!body()) return false;
  return tx->commit().has_value();
}

// std::stoull throws on text that is not a number, so ids must pass is_note_id before they get
// here.
std::uint64_t note_number(const std::string& id) { return std::stoull(id); }

boost::json::array note_refs(const std::vector<NotePair>& notes) {
  boost::json::array a;
  for (const auto& n : notes) {
    boost::json::object o;
    o["id"] = n.id;
    o["fp"] = n.fingerprint;
    a.emplace_back(std::move(o));
  }
  return a;
}

// Builds the JSON an effect carries, so that it holds its own item, round and notes. An effect
// type without a branch of its own gets the last shape, which adds the session, empty when there
// is none.
std::string payload_of(std::string_view effect, const DecideInput& in,
                       const std::vector<NotePair>& notes) {
  boost::json::object o;
  if (effect == "art-approve") {
    o["asset"] = in.item;
    std::uint64_t version = in.round;
    // The round stands in for the version unless a choice was made. The first character of the
    // choice is skipped, so "v3" gives 3; what follows must be digits or stoull throws.
    if (in.kind == "choose" && in.choice) version = std::stoull(in.choice->substr(1));
    o["version"] = version;
  } else if (effect == "art-request") {
    o["asset"] = in.item;
    o["item"] = in.item;
    o["round"] = static_cast<std::uint64_t>(in.round);
    o["notes"] = note_refs(notes);
  } else {
    o["item"] = in.item;
    o["round"] = static_cast<std::uint64_t>(in.round);
    o["notes"] = note_refs(notes);
    o["session"] = in.session_id.value_or("");
  }
  return boost::json::serialize(o);
}

// What validate_decision hands back across the end of the lock. first_committed can be true beside
// an error, when the rows went in but a later step failed. `written` may be set only together with
// an answer, because decide_in_project then dereferences it without a check.
struct Outcome {
  Outcome() = default;
  Outcome(std::expected<DecideAnswer, StoreRefusal> a, bool committed = false, bool wrote = false,
          std::string name = {}, std::string body = {})
      : answer(std::move(a)),
        first_committed(committed),
        written(wrote),
        file_name(std::move(name)),
        text(std::move(body)) {}

  std::expected<DecideAnswer, StoreRefusal> answer;
  bool first_committed = false;
  bool written = false;
  std::string file_name;
  std::string text;
};

// Answers a repeated request from its log row instead of deciding twice. Both flags of the Outcome
// stay false, so a repeat neither traces a new write nor wakes the runner.
Outcome replay(DecideContext& ctx, const DecisionLogRow& found) {
  DecisionLogRow row = found;
  // The earlier run stopped between its first and last commit. Settling changes the row in the
  // database, not this copy, so it has to be read again.
  if (row.phase == "prepared") {
    auto settled = settle_prepared_decision(ctx, row.decision_id);
    if (!settled) return {std::unexpected(failed())};
    auto again = read_decision_log_row(ctx.conn, row.decision_id);
    if (!again || !*again) return {std::unexpected(failed())};
    row = **again;
  }
  // The answer gets the current time but keeps the first deadline: a retry does not extend the
  // undo window.
  if (row.phase == "published") return {decision_answer_from_row(row, ctx.clock())};
  if (row.phase == "unqueued") return {std::unexpected(not_queued())};
  if (row.phase == "aborted") return {std::unexpected(not_saved())};
  // A row that could not be settled is still "prepared" and ends here; the same key can be tried
  // again later.
  return {std::unexpected(failed())};
}

// Expects the project lock to be held, so that no other decision of the project comes between the
// key lookup and the last commit. The checks come first and write nothing; after them come the
// first commit, the file and the second commit, in that order.
Outcome validate_decision(DecideContext& ctx, const DecideInput& in) {
  // The key is looked up before the other checks, so a retry gets the first result even if the
  // same input would be refused by now.
  auto found = find_decision_by_request_key(ctx.conn, in.project_id, in.request_key);
  if (!found) return {std::unexpected(failed())};
  if (*found) return replay(ctx, **found);

  const std::string& level = ctx.permission_level;
  // An unknown level is recorded as the strictest one named here, not passed through.
  const std::string safety = level == "autonomous" || level == "balanced" ? level : "careful";
  static constexpr std::array kKinds{"approve", "choose", "not-now", "send-back", "go-back",
                                     "reopen"};
  if (std::ranges::find(kKinds, in.kind) == kKinds.end()) {
    return {std::unexpected(decision_refusal("invalid-kind"))};
  }
  auto effects = effects_for_decision(in.kind, in.tool);
  if (!effects) return {std::unexpected(effects.error())};
  if (!is_safe_item_name(in.item)) return {std::unexpected(decision_refusal("invalid-item"))};
  if (in.round == 0 || in.round > 999999999) {
    return {std::unexpected(decision_refusal("invalid-round"))};
  }
  // Without kind checks "not-now" is the one kind that can go on.
  if (in.kind != "not-now" && !ctx.kind_checks) {
    return {std::unexpected(
        refusal("not-available", "This decision is not available in this build."))};
  }
  if (ctx.kind_checks) {
    if (auto r = ctx.kind_checks(in)) return {std::unexpected(*r)};
  }

  // Notes go in ascending numeric order of their ids.
  std::vector<NotePair> notes = in.notes.value_or(std::vector<NotePair>{});
  // Numeric order puts 9 before 10, where text order would put 10 first. One id that is not a note
  // id skips the sort, because note_number could throw on it.
  if (std::ranges::all_of(notes, [](const NotePair& n) { return is_note_id(n.id); })) {
    std::ranges::sort(notes, [](const NotePair& a, const NotePair& b) {
      return note_number(a.id) < note_number(b.id);
    });
  }
  const std::int64_t prepared_at = ctx.clock();
  DecisionValues values;
  values.kind = in.kind;
  values.tool = in.tool;
  values.item = in.item;
  values.round = in.round;
  values.choice = in.choice;
  // Keeps "no notes given" apart from an empty list: values.notes stays unset in the first case.
  if (in.notes) {
    values.notes.emplace();
    for (const auto& n : notes) values.notes->push_back(n.id);
  }
  values.reviewed_commits = in.reviewed_commits;
  values.via = in.via;
  values.safety_mode = safety;
  values.effects = *effects;
  values.at = rfc3339_text(prepared_at);
  auto record = build_decision_record(std::move(values));
  if (!record) return {std::unexpected(record.error())};

  // A context may bring its own test; effect_kind_available is the fallback. One unavailable
  // effect refuses the whole decision before anything is stored.
  const auto available = ctx.effect_available ? ctx.effect_available : effect_kind_available;
  for (const auto& e : record->effects) {
    if (!available(e.type)) {
      return {std::unexpected(
          refusal("not-available", "This decision is not available in this build."))};
    }
  }
  auto name = decision_file_name(record->id, record->at);
  if (!name) return {std::unexpected(name.error())};
  const std::string text = decision_json_text(*record);
  // One deadline for the log row and all its effects, counted from the time the record carries:
  // prepared at 50000 with a window of 10000 gives 60000.
  const std::int64_t due = prepared_at + undo_window_ms();
  std::vector<NewEffect> rows;
  for (const auto& e : record->effects) {
    rows.push_back({in.project_id, record->id, e.type, e.cls, payload_of(e.type, in, notes), due});
  }

  DecisionLogRow log;
  log.decision_id = record->id;
  log.project_id = in.project_id;
  log.tool = in.tool;
  log.item = in.item;
  log.kind = in.kind;
  log.file_name = *name;
  log.record_json = text;
  log.request_key = in.request_key;
  log.undo_deadline_ms = due;
  bool claim_clash = false;
  // The first commit stores the full record text before the file exists. Without it, an
  // interruption during the file write would leave nothing to compare the file with.
  const bool committed = in_transaction(ctx.conn, [&] {
    if (!insert_decision_log(ctx.conn, log, prepared_at)) return false;
    if (!insert_effects(ctx.conn, rows, prepared_at)) return false;
    for (const auto& n : notes) {
      // Only a send-back claims its notes; other kinds leave the loop at once.
      if (in.kind != "send-back") break;
      if (!insert_note_claim(ctx.conn,
                             {in.project_id, in.tool, in.item, n.id, n.fingerprint, record->id},
                             prepared_at)) {
        // Asked right after the failed insert, before another statement runs on the connection. A
        // unique clash means the note is already claimed, which gets its own refusal instead of
        // the general one.
        claim_clash = failed_on_unique(ctx.conn);
        return false;
      }
    }
    return true;
  });
  if (!committed) {
    if (claim_clash) {
      return {std::unexpected(refusal("notes-pending", "These notes are already on their way."))};
    }
    return {std::unexpected(failed())};
  }

  // fail_file_write can force the failure path: when it returns true the file is not written.
  const bool file_ok = !(ctx.fail_file_write && ctx.fail_file_write()) &&
                       write_decision_file(ctx.root, DecisionFile{*record}).has_value();
  if (!file_ok) {
    const std::int64_t aborted_at = ctx.clock();
    // Phase and effects change together, so an aborted decision keeps no prepared effect. If this
    // commit fails too, the row stays "prepared" for a later settle.
    const bool aborted = in_transaction(ctx.conn, [&] {
      return publish_decision(ctx.conn, record->id, "aborted", aborted_at) &&
             cancel_prepared_effects(ctx.conn, record->id, aborted_at);
    });
    return {std::unexpected(aborted ? not_saved() : failed()), true};
  }
  const std::int64_t written_at = ctx.clock();
  const bool published = in_transaction(ctx.conn, [&] {
    return publish_decision(ctx.conn, record->id, "published", written_at) &&
           mark_effects_pending(ctx.conn, record->id, written_at);
  });
  // The file is on disk but the row is still "prepared". A later settle finds the matching file
  // and, if the decision has effects, ends it as "unqueued", not "published".
  if (!published) return {std::unexpected(failed()), true};
  DecideAnswer answer{record->id, ctx.clock(), due, {}};
  for (const auto& e : record->effects) answer.held.push_back(e.type);
  return {std::move(answer), true, true, *name, text};
}

}  // namespace

std::int64_t undo_window_ms() { return g_undo_window_ms.load(); }
void set_undo_window_ms(std::int64_t ms) { g_undo_window_ms.store(ms); }

bool effect_kind_available(std::string_view effect) {
  return effect == "art-approve" || effect == "art-request" || effect == "code-send-back";
}

// Rebuilds the answer from the stored record text, so the file on disk is not needed. If that text
// cannot be read, `held` stays empty and the rest is still filled in.
DecideAnswer decision_answer_from_row(const DecisionLogRow& row, std::int64_t now) {
  DecideAnswer answer{row.decision_id, now, row.undo_deadline_ms, {}};
  if (auto file = read_decision_text(row.record_json)) {
    // The explicit reference return type lets each record type give its own effects list without a
    // copy.
    const auto& effects = std::visit([](const auto& r) -> const std::vector<EffectDecl>& {
      return r.effects;
    }, *file);
    for (const auto& e : effects) answer.held.push_back(e.type);
  }
  return answer;
}

std::expected<DecideAnswer, StoreRefusal> decide_in_project(DecideContext& ctx,
                                                            const DecideInput& input) {
  if (!git::is_request_key(input.request_key)) {
    return std::unexpected(
        refusal("invalid-request-key", "This click has a key that Quillbark does not accept."));
  }
  if (input.project_id.empty()) {
    return std::unexpected(refusal("no-project", "Quillbark could not find the project folder."));
  }
  Outcome outcome;
  {
    // The lock lives only in this block. The trace observer and the runner's wake-up below run
    // after it, so they do not hold up the next decision of the project.
    auto hold = lock_workspace_project_blocking(input.project_id);
    outcome = validate_decision(ctx, input);
  }
  if (outcome.written) {
    boost::json::object f;
    f["project_id"] = input.project_id;
    f["decision"] = kind_word(input.kind);
    f["decision_id"] = outcome.answer->decision_id;
    f["file_name"] = outcome.file_name;
    f["sha256"] = project_files::stamp(outcome.text);
    f["due_at_ms"] = outcome.answer->due_at_ms;
    trace(ctx, "workspace-decision-written", f);
  }
  // Not tied to success: after an abort the effect rows have changed as well, and the runner is
  // woken to look at them.
  if (outcome.first_committed && ctx.runner_wake) ctx.runner_wake();
  return outcome.answer;
}

// Brings a row left "prepared" to a final phase by looking at its file. It takes no lock itself;
// replay calls it with the project lock held. Where the evidence is unclear it returns the row
// unchanged, still "prepared", so the call can be repeated.
Result<std::optional<DecisionLogRow>> settle_prepared_decision(DecideContext& ctx,
                                                               std::string_view decision_id) {
  auto read = read_decision_log_row(ctx.conn, decision_id);
  if (!read) return std::unexpected(read.error());
  // A missing row or one already settled comes back as it is, which makes a second call harmless.
  if (!*read || (*read)->phase != "prepared") return *read;
  const DecisionLogRow row = **read;
  auto record = read_decision_text(row.record_json);
  if (!record) return *read;
  // Three cases follow: the read failed, there is no file, or there is one. An existing file
  // counts as this decision's only if its text, written out again, equals the stored record
  // exactly.
  auto file = read_decision_file_by_name(ctx.root, row.file_name);
  const bool present = file && *file;
  const bool matches = present && decision_file_text(**file) == row.record_json;
  const std::int64_t now = ctx.clock();
  std::string outcome;
  // An undo is carried forward: a missing file is written now. A file with other content is not
  // overwritten, and the row waits. Both outcomes store "published"; "undo-written" appears only
  // in the trace.
  if (row.kind == "undo") {
    if (!file || (present && !matches)) return *read;
    if (!present) {
      if (!write_decision_file(ctx.root, *record)) return *read;
      outcome = "undo-written";
    } else {
      outcome = "published";
    }
    if (!in_transaction(ctx.conn,
                        [&] { return publish_decision(ctx.conn, decision_id, "published", now).has_value(); })) {
      return fail(ErrorKind::Internal, "the settle could not be written");
    }
  } else {
    // A failed read does not show that the file is missing, so nothing is aborted on the strength
    // of it.
    if (!file) return *read;
    if (!matches) {
      outcome = "aborted";
      if (!in_transaction(ctx.conn, [&] {
            return publish_decision(ctx.conn, decision_id, "aborted", now) &&
                   cancel_prepared_effects(ctx.conn, decision_id, now);
          })) {
        return fail(ErrorKind::Internal, "the settle could not be written");
      }
    } else {
      auto count = count_effects(ctx.conn, decision_id);
      if (!count) return std::unexpected(count.error());
      // With the file in place the decision stands, but effects that were never made pending are
      // not started late: with 0 effects it ends as "published", with 2 as "unqueued", and
      // fail_not_queued then marks them.
      outcome = *count == 0 ? "published" : "unqueued";
      if (!in_transaction(ctx.conn, [&] {
            if (!publish_decision(ctx.conn, decision_id, outcome, now)) return false;
            if (*count != 0 && !fail_not_queued(ctx.conn, decision_id, now)) return false;
            // In the same transaction as the phase, so a settled decision does not go on holding
            // its notes.
            return release_note_claims(ctx.conn, decision_id).has_value();
          })) {
        return fail(ErrorKind::Internal, "the settle could not be written");
      }
    }
  }
  // Reached only after the commit, since a failed one returned above; the trace reports nothing
  // that was not stored.
  trace_resolved(ctx, row, outcome);
  // These are the two outcomes that changed effect rows.
  if (outcome == "unqueued" || outcome == "aborted") notify_effects(ctx, decision_id);
  return read_decision_log_row(ctx.conn, decision_id);
}

}  // namespace qb::workspace

/*
 * Undoes one decision by recording a new decision of kind undo and cancelling the target's effects
 * that are still pending. undo_decision checks its arguments, reads the clock, then holds the
 * project lock while undo_locked works. That first looks for reasons to refuse in the log rows,
 * the decision files and the effect states, then inserts the undo row and cancels the effects in
 * one transaction. The undo's file is written only after that commit, and a second transaction
 * marks the row published.
 */
#include "workspace/decisions/undo.h"

#include <algorithm>
#include <array>
#include <set>

#include <boost/json.hpp>

#include "core/decision_trace/decision_trace.h"
#include "core/project_files/guarded_write.h"
#include "workspace/decisions/decision_files.h"
#include "workspace/decisions/decision_record.h"
#include "workspace/review/project_lock.h"

namespace qb::workspace {
namespace {

struct UndoReason {
  std::string_view word;
  std::string_view code;
  std::string_view sentence;
};

// The position in this table is the index used by refused, classify and UndoFailure::index, so
// entries cannot move without changing those numbers. The word goes to the trace, while code and
// sentence form the refusal: index 2 is traced as running and refused as undo-running.
constexpr std::array kUndoReasons{
    UndoReason{"closed", "undo-closed", "The undo window is closed. This already ran."},
    UndoReason{"waiting", "undo-closed-waiting",
               "The undo window is closed. This has not run yet."},
    UndoReason{"running", "undo-running", "The undo window is closed. This is running now."},
    UndoReason{"not-finished", "undo-not-finished",
               "The undo window is closed. This did not finish."},
    UndoReason{"window-over", "undo-window-over", "The undo window is closed."},
    UndoReason{"already", "undo-already", "This decision is already undone."},
    UndoReason{"after", "undo-after", "A later decision on this item came after it."},
};

// A result with an index is traced by undo_decision as a refusal; one built by failure has no
// index and leaves no trace entry.
UndoFailure refused(int index, bool lost_race = false) {
  return {undo_refusal(index), index, lost_race};
}
UndoFailure failure(std::string code, std::string sentence) {
  return {{std::move(code), std::move(sentence)}, std::nullopt, false};
}
UndoFailure failed() {
  return failure("failed", "Quillbark could not save this decision. Try again.");
}

// First match wins; nullopt when every state is pending (or there is none).
std::optional<int> classify(const std::vector<std::string>& states) {
  // The order of the tests ranks mixed states: {"applied", "running"} gives 2, not 0. A state not
  // named here falls to 1, so an unknown one blocks the undo.
  const auto any = [&](std::string_view s) { return std::ranges::find(states, s) != states.end(); };
  if (any("running")) return 2;
  if (any("applied")) return 0;
  if (any("failed")) return 3;
  if (any("held")) return 1;
  if (any("cancelled")) return 5;
  if (std::ranges::any_of(states, [](const auto& s) { return s != "pending"; })) return 1;
  return std::nullopt;
}

std::expected<UndoAnswer, UndoFailure> undo_locked(DecideContext& ctx,
                                                   std::string_view project_id,
                                                   std::string_view decision_id,
                                                   std::int64_t request_time) {
  auto& conn = ctx.conn;
  auto target_read = read_decision_log_row(conn, decision_id);
  if (!target_read) return std::unexpected(failed());
  if (!*target_read || (*target_read)->project_id != project_id ||
      (*target_read)->phase != "published") {
    return std::unexpected(refused(4));
  }
  const DecisionLogRow target = **target_read;
  if (target.kind == "undo") return std::unexpected(refused(5));

  auto log = read_decision_log_rows(conn, project_id);
  if (!log) return std::unexpected(failed());
  std::set<std::string> undone;
  for (const auto& r : *log) {
    if (r.kind == "undo" && r.phase != "aborted" && r.undoes) undone.insert(*r.undoes);
  }
  if (undone.contains(target.decision_id)) return std::unexpected(refused(5));

  auto stamp = parse_decision_file_name(target.file_name);
  if (!stamp) return std::unexpected(failed());
  // A folder that cannot be listed fails the undo: a later decision known
  // only from its file must not be missed.
  auto listing = list_decision_files(ctx.root);
  if (!listing) return std::unexpected(failed());
  std::vector<std::string> names;
  for (const auto& e : listing->value_or(std::vector<DecisionListing>{})) {
    // Names start with a 16-character UTC stamp, so text order is time order. The >= keeps files
    // of the target's own second: for a target stamped T120000Z, a name of the same day stamped
    // T115959Z is dropped and another T120000Z stays.
    if (e.kind == project_files::FolderEntryKind::File &&
        std::string_view(e.name).substr(0, 16) >= stamp->stamp) {
      names.push_back(e.name);
    }
  }
  std::vector<DecisionEntry> entries;
  for (const auto& name : names) {
    auto file = read_decision_file_by_name(ctx.root, name);
    if (!file || !*file) continue;
    for (auto& e : decision_entries(**file)) entries.push_back(std::move(e));
  }
  // An undo known only from its file counts too, and the widened set lets both loops below pass
  // over later decisions that were undone in turn.
  for (const auto& e : entries) {
    if (e.record.kind == "undo" && e.record.undoes) undone.insert(*e.record.undoes);
  }
  if (undone.contains(target.decision_id)) return std::unexpected(refused(5));

  // Batch targets need the batch item rows, which this build does not write.
  if (target.kind == "approve-batch") return std::unexpected(failed());

  // Finds a later decision on the same tool and item by row order. With the target at seq 5, a
  // published row at seq 8 refuses with 6 unless it has itself been undone.
  for (const auto& r : *log) {
    if (r.seq <= target.seq || r.tool != target.tool || r.kind == "undo" ||
        r.item != target.item) {
      continue;
    }
    std::string phase = r.phase;
    // A prepared row is still undecided, so it is settled first and judged by the phase that comes
    // out.
    if (phase == "prepared") {
      auto settled = settle_prepared_decision(ctx, r.decision_id);
      if (!settled) return std::unexpected(failed());
      if (*settled) phase = (*settled)->phase;
    }
    if ((phase == "published" || phase == "unqueued") && !undone.contains(r.decision_id)) {
      return std::unexpected(refused(6));
    }
  }
  // File entries carry no seq, so one blocks only when its id has no log row; those with a row
  // were left to the loop above. Batches were flattened to one entry per item, so a batch naming
  // this item is found too.
  for (const auto& e : entries) {
    if (e.record.id == target.decision_id || e.record.kind == "undo" ||
        e.record.tool != target.tool || e.record.item != target.item ||
        undone.contains(e.record.id)) {
      continue;
    }
    auto row = read_decision_log_row(conn, e.record.id);
    if (!row) return std::unexpected(failed());
    if (!*row) return std::unexpected(refused(6));
  }

  auto effects = decision_effect_rows(conn, target.decision_id);
  if (!effects) return std::unexpected(failed());
  std::vector<std::string> states;
  for (const auto& e : *effects) states.push_back(e.state);
  // This comes before the window check so that a running or applied effect is named as such even
  // when the window is over. Past this point the effects read were all pending, or there were
  // none.
  if (auto index = classify(states)) return std::unexpected(refused(*index));

  const std::int64_t undo_time = ctx.clock();
  // The deadline itself is already outside: with a deadline of 10000, a request at 9999 passes and
  // one at 10000 is refused. Any effects are pending here, hence index 1 (not run yet); without
  // effects it is the plain index 4.
  if (request_time >= target.undo_deadline_ms) {
    return std::unexpected(refused(effects->empty() ? 4 : 1));
  }

  auto record = read_single_decision_text(target.record_json);
  if (!record) return std::unexpected(failed());
  Decision undo;
  undo.id = new_decision_id();
  undo.at = rfc3339_text(undo_time);
  undo.kind = "undo";
  undo.tool = record->tool;
  undo.item = record->item;
  undo.round = record->round;
  undo.via = record->via;
  undo.safety_mode = record->safety_mode;
  auto undo_effects = effects_for_decision("undo", undo.tool);
  if (!undo_effects) return std::unexpected(UndoFailure{undo_effects.error(), {}, false});
  undo.effects = *undo_effects;
  undo.undoes = target.decision_id;
  if (auto r = validate_decision_record(undo)) return std::unexpected(UndoFailure{*r, {}, false});
  auto name = decision_file_name(undo.id, undo.at);
  if (!name) return std::unexpected(UndoFailure{name.error(), {}, false});
  const DecisionFile undo_file{undo};
  const std::string text = decision_file_text(undo_file);

  // Immediate takes the write lock at once, so no other connection can change an effect between
  // the update and the re-read below. The states tested above were read before it, which is why
  // they are checked again.
  auto tx = db::Transaction::begin(conn, db::TransactionKind::Immediate);
  if (!tx) return std::unexpected(failed());
  DecisionLogRow row;
  row.decision_id = undo.id;
  row.project_id = std::string(project_id);
  row.tool = undo.tool;
  row.item = undo.item;
  row.kind = "undo";
  row.undoes = target.decision_id;
  row.file_name = *name;
  row.record_json = text;
  // The key depends only on the target, so two undos of one decision carry the same key. A unique
  // clash on the insert is answered as already undone.
  row.request_key = "undo:" + target.decision_id;
  row.undo_deadline_ms = undo_time;
  if (!insert_decision_log(conn, row, undo_time)) {
    const bool clash = failed_on_unique(conn);
    tx->rollback();
    return std::unexpected(clash ? refused(5) : failed());
  }

  if (!conn.exec("SAVEPOINT effects_cancel_all")) return std::unexpected(failed());
  auto cancel = conn.prepare(
      "UPDATE workspace_effects SET state = 'cancelled', updated_at = ?1 "
      "WHERE decision_id = ?2 AND state = 'pending'");
  if (!cancel || !cancel->bind(1, undo_time) || !cancel->bind(2, target.decision_id) ||
      !cancel->run()) {
    return std::unexpected(failed());
  }
  const std::int64_t changed = conn.changes();
  auto after = decision_effect_rows(conn, target.decision_id);
  if (!after) return std::unexpected(failed());
  // The count shows that this update did all the cancelling. With two effects, one of them
  // cancelled elsewhere beforehand, both read cancelled but changed is 1, so the race is lost. No
  // effects gives 0 == 0 and passes.
  const bool all_cancelled =
      std::ranges::all_of(*after, [](const auto& e) { return e.state == "cancelled"; }) &&
      static_cast<std::int64_t>(after->size()) == changed;
  if (!all_cancelled) {
    (void)conn.exec("ROLLBACK TO effects_cancel_all");
    (void)conn.exec("RELEASE effects_cancel_all");
    tx->rollback();
    std::vector<std::string> seen;
    // The rollback returns the rows cancelled here to pending, so they are classified as such:
    // {cancelled, running} becomes {pending, running} and gives 2. If only pending is left, 1 is
    // used.
    for (const auto& e : *after) seen.push_back(e.state == "cancelled" ? "pending" : e.state);
    return std::unexpected(refused(classify(seen).value_or(1), true));
  }
  if (!release_note_claims(conn, target.decision_id) ||
      !conn.exec("RELEASE effects_cancel_all") || !tx->commit()) {
    return std::unexpected(failed());
  }

  if (ctx.effect_observer) {
    if (auto rows = decision_effect_rows(conn, target.decision_id)) {
      for (const auto& r : *rows) ctx.effect_observer(r);
    }
  }
  // The undo stands from the commit on. A failed file write or publish is not an error here; it
  // only leaves published false in the answer.
  bool published = false;
  const bool file_ok = !(ctx.fail_file_write && ctx.fail_file_write()) &&
                       write_decision_file(ctx.root, undo_file).has_value();
  if (file_ok) {
    auto publish = db::Transaction::begin(conn, db::TransactionKind::Immediate);
    if (publish && publish_decision(conn, undo.id, "published", ctx.clock()) &&
        publish->commit()) {
      published = true;
    }
  }
  return UndoAnswer{undo.id, target.decision_id, undo_time, changed, published,
                    project_files::stamp(text)};
}

}  // namespace

std::vector<std::string> rule_approvals_of_tool(const std::vector<DecisionLogRow>& rows,
                                                std::string_view tool) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // The via value is read from the record text, so the column tests come first and spare the
    // parse for rows that cannot match.
    if (r.kind != "approve" || r.tool != tool || r.phase != "published") continue;
    auto record = read_single_decision_text(r.record_json);
    if (record && record->via == "rule") out.push_back(r.decision_id);
  }
  return out;
}

StoreRefusal undo_refusal(int index) {
  const auto& r = kUndoReasons.at(static_cast<std::size_t>(index));
  return {std::string(r.code), std::string(r.sentence)};
}

std::expected<UndoAnswer, UndoFailure> undo_decision(DecideContext& ctx,
                                                     std::string_view project_id,
                                                     std::string_view decision_id) {
  if (project_id.empty()) {
    return std::unexpected(failure("no-project", "Quillbark could not find the project folder."));
  }
  if (!check_decision_id(decision_id)) {
    return std::unexpected(
        failure("invalid-id", "The decision has an id that Quillbark does not accept."));
  }
  // The window is judged by the time of the request, not of the lock.
  const std::int64_t request_time = ctx.clock();
  std::expected<UndoAnswer, UndoFailure> result;
  {
    // The inner block releases the lock before the tracing, which needs only the result.
    auto hold = lock_workspace_project_blocking(project_id);
    result = undo_locked(ctx, project_id, decision_id, request_time);
  }
  boost::json::object f;
  f["project_id"] = project_id;
  if (result) {
    f["decision"] = "undo";
    f["decision_id"] = decision_id;
    f["undo_id"] = result->undo_id;
    f["sha256"] = result->sha256;
    f["published"] = result->published;
    if (ctx.trace_observer) ctx.trace_observer("workspace-decision-undone", f);
    decision_trace::record_decision_trace("workspace-decision-undone", f);
  } else if (result.error().index) {
    f["decision"] = kUndoReasons.at(static_cast<std::size_t>(*result.error().index)).word;
    f["decision_id"] = decision_id;
    f["lost_race"] = result.error().lost_race;
    if (ctx.trace_observer) ctx.trace_observer("workspace-undo-refused", f);
    decision_trace::record_decision_trace("workspace-undo-refused", f);
  }
  return result;
}

}  // namespace qb::workspace

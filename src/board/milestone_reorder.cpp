/*
 * Moves a project's pending milestones into a requested order and stores it, or answers with a
 * refusal that leaves the board alone. reorder_pending_milestones takes the lock, runs
 * reorder_in_transaction as one pool job, releases the lock and then sends the event. The
 * transaction checks for a running milestone, then for a matching set of ids, then for an
 * unchanged order, and last for broken dependencies; later steps rely on the earlier ones having
 * passed. A refusal is a normal result with its own text, while an error means that the database
 * work failed.
 */
#include "board/milestone_reorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "board/milestone_reads.h"
#include "log/log.h"
#include "util/rt/async_mutex.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::milestone";

rt::AsyncMutex& milestone_reorder_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

std::string display_name(const std::vector<Milestone>& rows, std::string_view id) {
  auto it = std::ranges::find(rows, id, &Milestone::id);
  return it == rows.end() ? std::string("this milestone") : it->title;
}

std::vector<std::string> without(const std::vector<std::string>& ids, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& x : ids)
    if (x != id) out.push_back(x);
  return out;
}

// What the transaction hands back to the coroutine. `refusal` is set for refusals only, and
// `moved` stays empty unless the order changed, so the right event can be chosen after the lock is
// released.
struct Decision {
  MoveOutcome outcome;
  std::optional<MoveRefusalKind> refusal;
  std::string moved;  // the id announced on a change
};

void warn_dropped(const std::string& project_id, const std::optional<std::string>& moved,
                  const ledger::AskRepeatResetRequest& r) {
  QB_WARN(kTarget,
          "ask repeat reset dropped: the request does not name the milestone this reorder moved "
          "(T-173-30)",
          {"project_id", project_id}, {"moved_milestone", moved.value_or("")},
          {"requested", r.phase_id}, {"earned_by", r.earned_by});
}

// A reset counts only if the milestone that moved is the one that earned it. With no known moved
// milestone, or an empty phase_id or earned_by, the callers log it as dropped and write nothing.
bool reset_applies(const ledger::AskRepeatResetRequest& r,
                   const std::optional<std::string>& moved) {
  return moved && !r.phase_id.empty() && !r.earned_by.empty() && r.earned_by == *moved;
}

// Steps 2 to 12 on one connection, inside one transaction.
Result<Decision> reorder_in_transaction(db::Connection& c, const std::string& project_id,
                                        const std::vector<std::string>& ordered,
                                        const std::optional<std::string>& moved_id,
                                        const std::string& moved_by,
                                        const std::optional<ledger::AskRepeatResetRequest>& reset) {
  auto tx = db::Transaction::begin(c);
  if (!tx)
    return std::unexpected(prefixed("milestone reorder: begin transaction failed: ", tx.error()));
  ASSIGN_OR_RETURN(auto rows, select_milestone_rows(c, project_id));
  // The rows come in board order, so `waiting` is also the "before" list of the move.
  std::vector<std::string> waiting;
  for (const auto& r : rows)
    if (r.status == "pending") waiting.push_back(r.id);
  auto is_waiting = [&](std::string_view id) {
    return std::ranges::find(waiting, id) != waiting.end();
  };

  auto refuse = [](MoveRefusalKind kind, std::string text) {
    return Decision{refused_move_outcome(kind, std::move(text)), kind, {}};
  };

  // Refuses when a waiting milestone stands ahead of the first active one: [P, A] with P pending
  // and A active. [A, P] passes here but fails the set check below, because A is not waiting. This
  // check must come first, or [P, A] would get the less exact refusal.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    auto row = std::ranges::find(rows, ordered[i], &Milestone::id);
    if (row == rows.end() || row->status != "active") continue;
    for (std::size_t j = 0; j < i; ++j)
      if (is_waiting(ordered[j]))
        return refuse(MoveRefusalKind::SerialMilestone,
                      fmt::format("Cannot move \"{}\" ahead of the milestone that is running. Only "
                                  "one milestone runs at a time.",
                                  display_name(rows, ordered[j])));
    break;
  }

  // Equal size, every id waiting and no id twice together make `ordered` a permutation of
  // `waiting`. With [a, b] waiting, the request [a, a] has the right size, but its second insert
  // fails.
  std::set<std::string_view> seen;
  bool set_matches = ordered.size() == waiting.size();
  for (const auto& id : ordered)
    if (!is_waiting(id) || !seen.insert(id).second) set_matches = false;
  if (!set_matches)
    return refuse(MoveRefusalKind::NotPending,
                  "Cannot apply that order. It does not match the milestones currently waiting, "
                  "so the board has been left as it was.");

  // An unchanged order is accepted without renumbering, a ledger row or a dependency check. A
  // reset can still be due, but only if the caller named a waiting milestone, since equal lists
  // give no move to derive.
  if (ordered == waiting) {
    std::optional<std::string> moved;
    if (moved_id && is_waiting(*moved_id)) moved = moved_id;
    std::int64_t index = 0;
    if (moved) index = std::ranges::find(waiting, *moved) - waiting.begin();
    if (reset) {
      if (!reset_applies(*reset, moved)) {
        warn_dropped(project_id, moved, *reset);
      } else {
        auto written = ledger::record_ask_repeat_reset(c, project_id, *reset);
        if (written) {
          // The reset is the only write on this path, so only it needs a commit. A commit failure
          // goes into `written`, and one warning covers both cases.
          if (auto done = tx->commit(); !done)
            written =
                std::unexpected(prefixed("milestone reorder: reset commit failed: ", done.error()));
        }
        if (!written)
          QB_WARN(kTarget,
                  "ask repeat reset failed on an ACCEPTED milestone no-op — ignored, the accepted "
                  "no-op stands (fail-open F3d, 173-REVIEW WR-02)",
                  {"project_id", project_id}, {"milestone_id", moved.value_or("")},
                  {"error", written.error().message()});
      }
    }
    return Decision{accepted_move_outcome(index, index, false), std::nullopt, {}};
  }

  std::string moved;
  if (moved_id && is_waiting(*moved_id)) {
    moved = *moved_id;
  } else {
    // The dereference relies on the checks above: both lists hold the same ids and are not equal,
    // so at least one position differs.
    moved = waiting[*derive_moved_position(waiting, ordered)];
  }
  // Positions count from 0 here and from 1 in the ledger. [a, b, c] reordered to [c, a, b] with c
  // moved gives from 2 and to 0, recorded as 3 and 1.
  const auto from = std::ranges::find(waiting, moved) - waiting.begin();
  const auto to = std::ranges::find(ordered, moved) - ordered.begin();
  const std::string moved_name = display_name(rows, moved);

  ASSIGN_OR_RETURN(auto fresh, select_milestone_rows(c, project_id));
  ASSIGN_OR_RETURN(auto edges, select_milestone_dependencies(c, project_id));
  std::map<std::string_view, std::size_t> index_of;
  for (std::size_t i = 0; i < ordered.size(); ++i) index_of[ordered[i]] = i;
  // An edge matters only when both ends are in the new order. If b depends on a, [a, b] has b at 1
  // and a at 0 and passes; [b, a] has b at 0 and a at 1 and is refused.
  for (const auto& e : edges) {
    auto m = index_of.find(e.milestone_id);
    auto d = index_of.find(e.depends_on_id);
    if (m == index_of.end() || d == index_of.end() || m->second > d->second) continue;
    return refuse(MoveRefusalKind::Dependency,
                  ledger::move_refusal_depends(display_name(fresh, e.milestone_id),
                                               display_name(fresh, e.depends_on_id))
                      .text);
  }

  // The waiting rows are numbered from 0 in their new order; other rows keep their sort_order. A
  // failed update returns before the commit.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    auto run = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(
          db::Statement s,
          c.prepare("UPDATE milestones SET sort_order = ?2 WHERE id = ?1 AND project_id = ?3"));
      TRY(s.bind(1, ordered[i]));
      TRY(s.bind(2, static_cast<std::int64_t>(i)));
      TRY(s.bind(3, project_id));
      return s.run();
    };
    if (auto done = run(); !done)
      return std::unexpected(prefixed("UPDATE milestone sort_order: ", done.error()));
  }
  const std::string record =
      move_decision_record("milestone", moved, moved_name, static_cast<std::uint64_t>(from) + 1,
                           static_cast<std::uint64_t>(to) + 1, moved_by, {moved});
  // Unlike the reset below, the ledger row is required: a failure here returns before the commit,
  // so the new order is not stored without its record.
  TRY(insert_move_decision(c, project_id, moved_by, record));
  if (reset) {
    if (!reset_applies(*reset, moved)) {
      warn_dropped(project_id, moved, *reset);
    } else if (auto r = ledger::record_ask_repeat_reset(c, project_id, *reset); !r) {
      QB_WARN(kTarget,
              "ask repeat reset failed inside the milestone reorder transaction — ignored, the "
              "reorder still commits (fail-open F3d, 173-REVIEW WR-03)",
              {"project_id", project_id}, {"milestone_id", moved}, {"phase_id", reset->phase_id},
              {"error", r.error().message()});
    }
  }
  if (auto done = tx->commit(); !done)
    return std::unexpected(prefixed("milestone reorder: commit failed: ", done.error()));
  return Decision{accepted_move_outcome(from, to, true), std::nullopt, moved};
}

}  // namespace

// Tries each changed position by dropping its id from both lists; if the rest agree, that id alone
// explains the move. From [a, b, c] to [c, a, b], dropping a or b leaves different lists, but
// dropping c leaves [a, b] twice, so the result is 2, an index into `before`. For the swap [a, b]
// to [b, a] it is 0, as the earlier id is tried first.
std::optional<std::size_t> derive_moved_position(const std::vector<std::string>& before,
                                                 const std::vector<std::string>& after) {
  std::optional<std::size_t> first;
  for (std::size_t j = 0; j < before.size() && j < after.size(); ++j) {
    if (before[j] == after[j]) continue;
    if (!first) first = j;
    if (without(before, before[j]) == without(after, before[j])) return j;
  }
  // Reached with a changed position when no single move explains the order: [a, b, c] to [c, b, a]
  // gives 0.
  return first;
}

rt::Task<Result<MoveOutcome>> reorder_pending_milestones(
    db::PoolHandle pool, std::string project_id, std::vector<std::string> ordered_ids,
    std::optional<std::string> moved_id, std::string moved_by,
    std::optional<ledger::AskRepeatResetRequest> reset, bool announce) {
  // Held until the pool job ends, so the next reorder reads the order this one stored. project_id
  // is copied into the job, not moved, because the events below still need it.
  auto guard = co_await milestone_reorder_lock().lock();
  auto job = [project_id, ordered_ids = std::move(ordered_ids), moved_id = std::move(moved_id),
              moved_by = std::move(moved_by), reset = std::move(reset)](db::Connection& c) {
    return reorder_in_transaction(c, project_id, ordered_ids, moved_id, moved_by, reset);
  };
  auto decided = co_await pool.run(std::move(job));
  guard.unlock();
  if (!decided) co_return std::unexpected(std::move(decided).error());
  // A database error has already returned, so only a finished decision is announced.
  if (announce) {
    if (decided->refusal)
      emit_move_refused(project_id, *decided->refusal, *decided->outcome.refusal_text);
    else if (decided->outcome.changed)
      emit_board_order_changed(project_id, decided->moved, "milestone");
  }
  co_return std::move(decided->outcome);
}

}  // namespace qb::course

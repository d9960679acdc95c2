/*
 * Selects cards by status from the stored board text and moves them to another status through one
 * shared call to the board writer. Accepting wedged cards asks nothing about sessions, while both
 * reopen sweeps first scan the live sessions and stop when the project has one. The awaiting sweep
 * then purges dead gates before it reads the board; the doing sweep instead needs a durable record
 * of which cards are owned. Sweep order matters: a card that goes from awaiting to doing becomes a
 * candidate for the doing sweep if that one runs later.
 */
#include "pipeline/card_reconcile.h"

#include <boost/json.hpp>

#include "board/card_flip.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/hop_clearance.h"
#include "log/log.h"
#include "pipeline/snapshot_store.h"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark::pipeline::card_reconcile";

struct LiveScan {
  bool project_live = false;
  std::set<std::string> keys;
};

// Walks the session table once for two answers of different scope. The keys cover the sessions of
// all projects, because the gate purge spans projects too; the flag concerns only this project. A
// session without a project id adds its key but never makes the project live.
LiveScan scan_live_sessions(const agents::AgentState& agents, const std::string& project_id) {
  LiveScan scan;
  agents.sessions->for_each([&](const std::string& key, const agents::LiveSession& entry) {
    scan.keys.insert(key);
    if (entry.project_id && *entry.project_id == project_id) scan.project_live = true;
  });
  return scan;
}

// Takes its arguments by value, so the coroutine owns them across its suspension. The reason text
// becomes the hop clearance, which declares that no hop drives this move.
rt::Task<std::uint64_t> flip_count(std::shared_ptr<const db::PoolRegistry> registry,
                                   std::string project_id, std::vector<std::string> ids,
                                   std::string to_status, std::string source,
                                   std::string reason) {
  auto moved = co_await course::flip_role_cards(
      std::move(registry), std::move(project_id), std::move(ids), std::move(to_status),
      std::move(source), course::HopClearance::not_hop_driven(std::move(reason)));
  // A writer error also becomes 0, so callers cannot tell a failed write from one that moved
  // nothing.
  co_return moved ? moved->size() : 0;
}

// The dispatcher's in-flight card, when the stored state names one; every
// other shape adds nothing.
Result<std::optional<std::string>> in_flight_card(db::Connection& conn,
                                                  const std::string& project_id) {
  // Database errors leave through the macros as errors, whereas a missing row or a NULL column is
  // an ordinary empty answer.
  ASSIGN_OR_RETURN(db::Statement s,
                   conn.prepare("SELECT dispatcher_state_json FROM projects WHERE id = ?1"));
  TRY(s.bind(1, project_id));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row || s.column_is_null(0)) return std::nullopt;
  // The error-code overload keeps malformed stored text from throwing. For example,
  // {"inFlightCardId":"c7"} gives c7, while {"inFlightCardId":7}, [] and broken JSON all give
  // nothing.
  boost::system::error_code ec;
  const boost::json::value state = boost::json::parse(s.column_text(0), ec);
  if (ec || !state.is_object()) return std::nullopt;
  const auto* card = state.as_object().if_contains("inFlightCardId");
  if (!card || !card->is_string()) return std::nullopt;
  return std::string(card->as_string());
}

}  // namespace

// The comparison is exact and case-sensitive: with status doing, a phase holding a (doing) and b
// (done) followed by one holding c (doing) gives a, c.
std::vector<std::string> card_ids_with_status(std::string_view board_text,
                                              std::string_view status) {
  std::vector<std::string> ids;
  auto board = course::parse_course_cards(board_text);
  if (!board) return ids;
  for (const auto& phase : *board)
    for (const auto& card : phase.cards)
      if (card.status == status)
        if (auto id = card.id()) ids.emplace_back(*id);
  return ids;
}

std::vector<std::string> purge_dead_permission_gates(agents::AgentState& agents,
                                                     const std::set<std::string>& live_keys) {
  std::vector<std::string> dead;
  {
    // The two mutexes are held one after the other, never together; the collected keys carry the
    // result from the first block to the second. With live keys {s1} and gates g1 of s1, g2 of s2
    // and g3 without a session, only g2 goes.
    std::lock_guard lock(agents.prompts.gates_mutex);
    for (auto it = agents.prompts.gates.begin(); it != agents.prompts.gates.end();) {
      // A hop action's gate belongs to no session: it waits for the user as
      // long as its hop does, so no session's death makes it dead.
      if (it->second.session_id.empty() || live_keys.contains(it->second.session_id)) {
        ++it;
        continue;
      }
      dead.push_back(it->first);
      // Erasing returns the next iterator, so the loop advances by hand only for entries it keeps.
      it = agents.prompts.gates.erase(it);
    }
  }
  if (dead.empty()) return dead;
  {
    std::lock_guard lock(agents.prompts.pending_mutex);
    for (const auto& key : dead) agents.prompts.pending.erase(key);
  }
  // The settled list keeps the newest 256, so a late answer to a purged gate
  // is a harmless no-op.
  for (const auto& key : dead) agents.prompts.settled.add(key);
  return dead;
}

rt::Task<Result<DurableOwnership>> durable_card_ownership(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id) {
  // The pool starts out as an error, so a null registry leaves through the same check as a pool
  // that cannot be had.
  db::AppPool pool = std::unexpected(db::AppPoolGap::NoState);
  if (registry) pool = db::app_pool(*registry);
  if (!pool) co_return std::unexpected(db::app_pool_error(pool.error()));
  DurableOwnership owned;
  auto snapshot = co_await load_pipeline_snapshot(*pool, project_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
  // A successful read may still find no snapshot; that is no error, it just gives no evidence.
  if (*snapshot) {
    // Evidence is set even when the snapshot names no card. The owned set is then empty but
    // meaningful: every doing card counts as orphaned.
    owned.evidence = true;
    // A running turn may have no card and then adds nothing; a lane contributes its card
    // unconditionally.
    for (const auto& turn : (*snapshot)->running)
      if (turn.card_id) owned.cards.insert(*turn.card_id);
    for (const auto& lane : (*snapshot)->lanes) owned.cards.insert(lane.card_id);
  }
  auto read = [project_id](db::Connection& c) { return in_flight_card(c, project_id); };
  auto card = co_await pool->run(std::move(read));
  // The dispatcher's card is evidence by itself, even without a snapshot.
  if (card && *card) {
    owned.evidence = true;
    owned.cards.insert(**card);
  }
  co_return owned;
}

// Looks at neither live sessions nor ownership: every doing card is put forward for done, because
// the call stands for a person's explicit decision.
rt::Task<std::uint64_t> accept_wedged_cards(std::shared_ptr<const db::PoolRegistry> registry,
                                            std::string project_id) {
  // Starting from a failure lets a null registry share the warning and the 0 of a failed board
  // read.
  Result<std::string> board = fail(ErrorKind::NotFound, "the database is not set up");
  if (registry) board = co_await course::read_course_blob(registry, project_id);
  if (!board) {
    QB_WARN(kTarget, "accept_wedged_cards: read course blob failed -> no-op (0 accepted)",
            {"project_id", project_id}, {"error", board.error().message()});
    co_return 0;
  }
  std::vector<std::string> ids = card_ids_with_status(*board, "doing");
  if (ids.empty()) co_return 0;
  // Counted before the ids are moved away. Logged beside the accepted count, it shows when the
  // writer changed fewer cards than were asked for.
  const std::size_t requested = ids.size();
  const std::uint64_t accepted =
      co_await flip_count(registry, project_id, std::move(ids), "done", "human_accept",
                          "operator action: the human explicitly accepted every in-progress card "
                          "on this board");
  QB_INFO(kTarget,
          "accept_wedged_cards: flipped wedged doing cards to done on explicit human action",
          {"project_id", project_id}, {"requested", requested}, {"accepted", accepted});
  co_return accepted;
}

rt::Task<std::uint64_t> course_reconcile_orphaned_awaiting(
    std::shared_ptr<agents::AgentState> agents, std::shared_ptr<const db::PoolRegistry> registry,
    std::string project_id) {
  if (!agents || !registry) co_return 0;
  const LiveScan live = scan_live_sessions(*agents, project_id);
  // One live session anywhere in the project stops the whole sweep, since sessions are not matched
  // to single cards here.
  if (live.project_live) {
    QB_INFO(kTarget,
            "course_reconcile_orphaned_awaiting: project has a live session -> leaving awaiting "
            "cards untouched (a live gate must stay 'Needs you')",
            {"project_id", project_id});
    co_return 0;
  }
  (void)purge_dead_permission_gates(*agents, live.keys);
  // The purge has already run, so dead gates are gone even if the board cannot be read or has no
  // awaiting card.
  auto board = co_await course::read_course_blob(registry, project_id);
  if (!board) co_return 0;
  std::vector<std::string> ids = card_ids_with_status(*board, "awaiting");
  if (ids.empty()) co_return 0;
  const std::uint64_t cleared = co_await flip_count(
      registry, project_id, std::move(ids), "doing", "reopen-clear-dead-gate",
      "reopen restore sweep: clears dead permission gates back to in progress");
  if (cleared > 0)
    QB_INFO(kTarget,
            "course_reconcile_orphaned_awaiting: cleared dead-gate awaiting cards -> doing "
            "(Interrupted/resumable; Run/Resume will re-drive)",
            {"project_id", project_id}, {"cleared", cleared});
  co_return cleared;
}

rt::Task<std::uint64_t> course_reconcile_orphaned_doing(
    std::shared_ptr<agents::AgentState> agents, std::shared_ptr<const db::PoolRegistry> registry,
    std::string project_id) {
  // Only the agent state is checked here; a null registry comes back as an error from the
  // ownership read and ends in the warning below.
  if (!agents) co_return 0;
  if (scan_live_sessions(*agents, project_id).project_live) {
    QB_INFO(kTarget,
            "course_reconcile_orphaned_doing: project has a live session -> leaving `doing` "
            "cards untouched (a live turn's card must stay in progress)",
            {"project_id", project_id});
    co_return 0;
  }
  auto owned = co_await durable_card_ownership(registry, project_id);
  if (!owned) {
    QB_WARN(kTarget,
            "durable_card_ownership: pipeline_snapshot unreadable; treating as NO evidence (the "
            "orphan reconcile will no-op rather than guess)",
            {"project_id", project_id}, {"error", owned.error().message()});
    co_return 0;
  }
  if (!owned->evidence) {
    QB_INFO(kTarget,
            "course_reconcile_orphaned_doing: no durable ownership record (no pipeline snapshot, "
            "no dispatcher in-flight card) -> no-op; absence of evidence is not evidence of "
            "absence",
            {"project_id", project_id});
    co_return 0;
  }
  auto board = co_await course::read_course_blob(registry, project_id);
  if (!board) co_return 0;
  std::vector<std::string> ids;
  // The ids are moved out of the temporary list, which lives until the loop ends. With c1, c2 and
  // c3 doing and c2 owned, c1 and c3 are sent to up-next.
  for (auto& id : card_ids_with_status(*board, "doing"))
    if (!owned->cards.contains(id)) ids.push_back(std::move(id));
  if (ids.empty()) co_return 0;
  const std::uint64_t reclaimed = co_await flip_count(
      registry, project_id, std::move(ids), "up-next", "reopen-orphan-doing",
      "reopen restore sweep: returns an orphaned in-progress card to up-next");
  if (reclaimed > 0)
    QB_INFO(kTarget,
            "course_reconcile_orphaned_doing: returned orphaned `doing` cards to `up-next` (their "
            "owning turn died; they were blocking dependents and pinning the active phase)",
            {"project_id", project_id}, {"reclaimed", reclaimed},
            {"owned", owned->cards.size()});
  co_return reclaimed;
}

}  // namespace qb::pipeline

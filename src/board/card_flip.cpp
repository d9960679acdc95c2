/*
 * Moves cards between statuses on a project's stored board, and parks completions that come too
 * early until they can be released. flip_role_cards_checked drives it under the board's write
 * lock: read the text, let flip_cards_to_status compute the change, stamp new holds with the run
 * token, write, and only then send events, traces and ledger rows. After a completion that moved a
 * card, release_holds runs reconcile_pending_completions on the text just written and stores the
 * result in a second write. The steps in between turn one board text into another and do no
 * storage work themselves.
 */
#include "board/card_flip.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <chrono>
#include <unordered_map>

#include "board/board_phases.h"
#include "board/board_serializer.h"
#include "board/course_store.h"
#include "board/ledger_queues.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course";
constexpr std::string_view kUnverifiableReason =
    "No record exists of where this card's work was written, so nothing can verify it. The "
    "writer needs to run again to produce one.";
constexpr std::string_view kReviewer = "reviewer";

// Review counts as complete here, so a card may go ahead once its prerequisite is in review,
// before that one is done.
bool is_completion(std::string_view status) {
  return status == kStatusDone || status == kStatusReview;
}

bool is_text_member(const OtherMembers& other, std::string_view name) {
  auto it = other.find(name);
  return it != other.end() && it->second.is_string();
}

// Card id to status over the whole board; the first card of an id wins.
using StatusMap = std::unordered_map<std::string, std::string>;

// Cards without an id are left out. The map is a copy, so later status changes on the board do not
// show in it.
StatusMap status_map(const Board& board) {
  StatusMap map;
  for (const auto& phase : board)
    for (const auto& card : phase.cards)
      if (auto id = card.id()) map.try_emplace(std::string(*id), card.status);
  return map;
}

// Per phase: whether every card that is not a reviewer card is "done" or "review".
std::vector<bool> phases_built(const Board& board) {
  // Reviewer cards must not count, or a phase-end review would wait for itself. An empty phase
  // counts as built. Positions match the board's phase indexes.
  std::vector<bool> built;
  built.reserve(board.size());
  for (const auto& phase : board) {
    bool all = true;
    for (const auto& card : phase.cards)
      if (card.role != kReviewer && !is_completion(card.status)) all = false;
    built.push_back(all);
  }
  return built;
}

// An id that is not on the board does not block. With dependsOn [a, b], a in review and b missing,
// the result is true; with b in doing it is false.
bool prerequisites_met(const CourseCard& card, const StatusMap& statuses) {
  if (!card.depends_on) return true;
  for (const auto& pre : *card.depends_on) {
    auto it = statuses.find(pre);
    if (it != statuses.end() && !is_completion(it->second)) return false;
  }
  return true;
}

bool has_prerequisites(const CourseCard& card) {
  return card.depends_on && !card.depends_on->empty();
}

// A phase-end review card (a reviewer card without prerequisites) waits for
// the rest of its phase.
bool review_gate_passes(const CourseCard& card, bool phase_built) {
  // A reviewer card with prerequisites of its own is governed by those alone, through
  // prerequisites_met.
  if (card.role != kReviewer || has_prerequisites(card)) return true;
  return phase_built;
}

// A rollback to up-next touches only a card that is still doing, so a late one can't reopen a card
// already in review or done. Targets other than doing and up-next accept a card from whatever
// status it has.
bool source_passes(std::string_view from, std::string_view to) {
  if (to == kStatusDoing)
    return from == kStatusUpNext || from == kStatusBlocked || from == kStatusAwaiting;
  if (to == kStatusUpNext) return from == kStatusDoing;
  return true;
}

// Both members are set or erased together, so a card completed again after its work became
// verifiable loses the earlier marks.
void set_unverifiable_marks(CourseCard& card) {
  if (auto reason = completion_unverifiable_reason(card)) {
    card.other.insert_or_assign("completionUnverifiable", boost::json::value(true));
    card.other.insert_or_assign("completionUnverifiableReason",
                                boost::json::value(boost::json::string(*reason)));
  } else {
    card.other.erase("completionUnverifiable");
    card.other.erase("completionUnverifiableReason");
  }
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  for (const auto& x : ids)
    if (x == id) return true;
  return false;
}

Result<Board> parse_with(std::string_view text, std::string_view prefix) {
  auto board = parse_course_cards(text);
  if (!board) return fail(ErrorKind::InvalidInput, std::string(prefix) + board.error().message());
  return board;
}

Result<std::string> serialize_with(const Board& board, std::string_view prefix) {
  auto text = agents::serialize_course_cards(board);
  if (!text) return fail(ErrorKind::Internal, std::string(prefix) + text.error().message());
  return text;
}

void record_flip_trace(const std::string& project_id, const std::string& card_id,
                       const std::string& status, const std::string& source) {
  decision_trace::record_decision_trace("card_flip", boost::json::object{{"project_id", project_id},
                                                                         {"card_id", card_id},
                                                                         {"to_status", status},
                                                                         {"source", source}});
}

// Needs a non-empty card_ids, which flip_role_cards_checked ensures by returning early. The count
// is tested before the id, so a witness for c1 with a request for [c1, c2] gives
// clearance-multi-target even though c1 is covered.
std::optional<std::string> clearance_refusal(const HopClearance& clearance,
                                             std::string_view project_id,
                                             const std::vector<std::string>& card_ids) {
  const auto* w = clearance.witness();
  if (!w) return std::nullopt;
  if (w->project_id != project_id) return "clearance-wrong-project";
  if (card_ids.size() >= 2) return "clearance-multi-target";
  if (card_ids.front() != w->card_id) return "clearance-wrong-card";
  return std::nullopt;
}

}  // namespace

// The static is initialised once even when threads race to it, so holds stamped anywhere in the
// process compare equal. Process 4242 gives a text such as 4242-1700000000000000000; the time part
// keeps a reused process id from matching holds of an earlier run.
const std::string& app_run_token() {
  static const std::string token = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos =
        since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("{}-{}", ::getpid(), nanos);
  }();
  return token;
}

// A working root of white space only is no evidence. The integration status is compared in lower
// case, so Merged counts too.
std::optional<std::string> completion_unverifiable_reason(const CourseCard& card) {
  if (auto root = text_member(card.other, "authoringWorkingRoot");
      root && !trim_white_space(*root).empty())
    return std::nullopt;
  if (auto it = card.other.find("integration"); it != card.other.end() && it->second.is_object()) {
    const auto* status = it->second.as_object().if_contains("status");
    if (status && status->is_string() && ascii_lower(status->as_string()) == "merged")
      return std::nullopt;
  }
  return std::string(kUnverifiableReason);
}

std::optional<std::string> first_open_phase_title(std::string_view text) {
  auto board = parse_course_cards(text);
  if (!board) return std::nullopt;
  auto open = agents::first_open_phase_index(*board);
  if (!open) return std::nullopt;
  auto title = (*board)[*open].title();
  if (!title) return std::nullopt;
  return std::string(*title);
}

Result<FlipStep> flip_cards_to_status(std::string_view text,
                                      const std::vector<std::string>& card_ids,
                                      std::string_view to_status) {
  ASSIGN_OR_RETURN(Board board, parse_with(text, "flip_cards: phases_json parse failed: "));
  const bool completion_gate = is_completion(to_status);
  const bool dispatch_gate = to_status == kStatusDoing;
  StatusMap statuses;
  // Taken before any card moves, so the result does not depend on board order. If c1 and c2 go
  // from doing to done together and c2 depends on c1, c2 is still held, because the map says c1 is
  // doing; reconcile_pending_completions can release it afterwards.
  if (completion_gate || dispatch_gate) statuses = status_map(board);
  std::vector<bool> built;
  if (completion_gate) built = phases_built(board);

  FlipStep step;
  for (std::size_t p = 0; p < board.size(); ++p) {
    for (auto& card : board[p].cards) {
      auto id = card.id();
      // A card already at the target lands in neither moved nor held. Cards sharing an id are each
      // judged, so an id can be listed twice.
      if (!id || !source_passes(card.status, to_status) || !contains(card_ids, *id) ||
          card.status == to_status)
        continue;
      if (completion_gate &&
          (!prerequisites_met(card, statuses) || !review_gate_passes(card, built[p]))) {
        // The status stays as it is; only the wanted one is noted, replacing the target of an
        // earlier hold. stamp_pending_origin adds the origin later.
        card.other.insert_or_assign("pendingCompletion",
                                    boost::json::value(boost::json::string(to_status)));
        step.held.emplace_back(*id);
        continue;
      }
      if (dispatch_gate && !prerequisites_met(card, statuses)) {
        // A blocked start is only reported: the card gets no mark, so the release pass has nothing
        // to pick up.
        step.held.emplace_back(*id);
        continue;
      }
      const std::string moved(*id);
      card.status = std::string(to_status);
      // A real move settles an earlier hold or block. A hold left behind could later be released
      // and pull the card to an outdated status.
      for (const char* name : {"pendingCompletion", "pendingCompletionOrigin", "blockedReason",
                               "blockedSource", "landingBlocked"})
        card.other.erase(std::string(name));
      if (to_status == kStatusDone) set_unverifiable_marks(card);
      step.moved.push_back(moved);
    }
  }
  if (!step.held.empty())
    QB_WARN(kTarget,
            "flip_cards_to_status: held flip(s) blocked by an unmet card prerequisite "
            "(out-of-order completion OR out-of-order dispatch prevented) or an unbuilt phase (a "
            "phase-end review card whose phase's non-review cards are not all terminal); will "
            "flip once the prerequisite / phase completes",
            {"blocked_ids", step.held}, {"to_status", to_status});
  ASSIGN_OR_RETURN(step.text, serialize_with(board, "flip_cards: phases_json serialize failed: "));
  return step;
}

// Works on the whole board, not just the cards of the current flip. Running it again with the same
// token changes nothing more.
Result<std::string> stamp_pending_origin(std::string_view text, std::string_view token) {
  ASSIGN_OR_RETURN(Board board,
                   parse_with(text, "stamp_pending_origin: phases_json parse failed: "));
  for (auto& phase : board)
    for (auto& card : phase.cards) {
      if (is_text_member(card.other, "pendingCompletion")) {
        if (!card.other.contains("pendingCompletionOrigin"))
          card.other.insert_or_assign("pendingCompletionOrigin",
                                      boost::json::value(boost::json::string(token)));
      } else {
        card.other.erase("pendingCompletionOrigin");
      }
    }
  return serialize_with(board, "stamp_pending_origin: phases_json serialize failed: ");
}

Result<Reconciled> reconcile_pending_completions(std::string_view text, std::string_view token) {
  ASSIGN_OR_RETURN(Board board, parse_with(text, "reconcile_pending: phases_json parse failed: "));
  Reconciled out;
  for (auto& phase : board)
    for (auto& card : phase.cards) {
      if (!is_text_member(card.other, "pendingCompletion")) continue;
      // A missing origin compares unequal to the token, so an unattributed hold is dropped like
      // one from another run.
      if (text_member(card.other, "pendingCompletionOrigin") == token) continue;
      card.other.erase("pendingCompletion");
      card.other.erase("pendingCompletionOrigin");
      if (auto id = card.id()) out.dropped.emplace_back(*id);
    }
  bool released = true;
  while (released) {
    released = false;
    // Both views are rebuilt for each pass because a release can satisfy other holds. Say c1 is
    // done, c2 waits on c1 and c3 on c2: the first pass releases c2, the second sees c2 complete
    // and releases c3, the third finds nothing and ends the loop. It must end, since each release
    // erases its hold.
    const StatusMap statuses = status_map(board);
    const std::vector<bool> built = phases_built(board);
    for (std::size_t p = 0; p < board.size(); ++p)
      for (auto& card : board[p].cards) {
        auto pending = text_member(card.other, "pendingCompletion");
        if (!pending) continue;
        const std::string target(*pending);
        // The card got there by another way, so the hold is cleared without being reported as a
        // release or causing another pass.
        if (card.status == target) {
          card.other.erase("pendingCompletion");
          card.other.erase("pendingCompletionOrigin");
          continue;
        }
        auto id = card.id();
        // A hold that isn't ready stays on the card with its origin and is tried again after a
        // later completion.
        if (!id || !prerequisites_met(card, statuses) || !review_gate_passes(card, built[p]))
          continue;
        out.released.emplace_back(*id);
        out.released_status.push_back(target);
        card.status = target;
        card.other.erase("pendingCompletion");
        card.other.erase("pendingCompletionOrigin");
        // A released completion is judged as a direct one would be.
        if (target == kStatusDone) set_unverifiable_marks(card);
        released = true;
      }
  }
  ASSIGN_OR_RETURN(out.text,
                   serialize_with(board, "reconcile_pending: phases_json serialize failed: "));
  return out;
}

namespace {

// Step 13: drop foreign holds and release the ready ones on the stored text.
rt::Task<void> release_holds(std::shared_ptr<const db::PoolRegistry> registry,
                             std::string project_id, std::string source, std::string stored) {
  // The caller must still hold course_write_lock and pass the text it just wrote; otherwise the
  // write below could overwrite a newer board. Failures end in a log line, since the primary flip
  // is already stored.
  auto reconciled = reconcile_pending_completions(stored, app_run_token());
  if (!reconciled) {
    QB_WARN(kTarget, "flip_role_cards: reconcile_pending_completions failed; primary flip stands",
            {"project_id", project_id}, {"source", source},
            {"error", reconciled.error().message()});
    co_return;
  }
  if (!reconciled->dropped.empty()) {
    QB_WARN(kTarget,
            "reconcile: DROPPED held completion flip(s) whose originating app run is gone (or "
            "that carried no origin at all) -- a deferred completion must be re-asserted by a "
            "live turn, never released on the strength of an intent nothing can verify (D14). "
            "The card(s) keep their current status and stay open on the board",
            {"project_id", project_id}, {"source", source}, {"dropped_ids", reconciled->dropped});
    for (const auto& id : reconciled->dropped)
      lifecycle_ledger_enqueue({project_id, "held_completion_dropped", "system",
                                boost::json::serialize(boost::json::object{
                                    {"card_id", id},
                                    {"source", source},
                                    {"reason", "held-completion-origin-not-current"}})});
  }
  if (reconciled->text == stored) co_return;
  auto written =
      co_await write_course_blob(registry, project_id, reconciled->text, "reconcile pending");
  if (!written) {
    QB_WARN(kTarget, "flip_role_cards: reconcile write failed; primary flip stands",
            {"project_id", project_id}, {"source", source}, {"error", written.error().message()});
    co_return;
  }
  // The two lists run in parallel, so each card is announced with the status it took, and only
  // once the write has succeeded.
  for (std::size_t i = 0; i < reconciled->released.size(); ++i) {
    const std::string& id = reconciled->released[i];
    const std::string& status = reconciled->released_status[i];
    emit_course_card_changed({project_id, id, status});
    record_flip_trace(project_id, id, status, "reconcile");
  }
}

}  // namespace

rt::Task<Result<FlipOutcome>> flip_role_cards_checked(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
    std::vector<std::string> card_ids, std::string to_status, std::string source,
    HopClearance clearance) {
  if (card_ids.empty()) co_return FlipOutcome{};
  if (to_status == kStatusDone) {
    if (!clearance.witness())
      QB_INFO(kTarget, "flip_role_cards: completing a card on a declared non-hop-driven path",
              {"project_id", project_id}, {"source", source}, {"targets", card_ids.size()},
              {"not_hop_driven", clearance.declared()});
    // Checked before the lock and the read, so a refused flip leaves the board untouched. A
    // refusal arises only with a witness present, which is why the log call below can dereference
    // it.
    if (auto refusal = clearance_refusal(clearance, project_id, card_ids)) {
      QB_ERROR(kTarget,
               "flip_role_cards: REFUSED a completion whose hop clearance does not authorise it. "
               "A witness authorises exactly the card it was minted for (HOP-03, cross-AI review "
               "round 1 finding 8).",
               {"project_id", project_id}, {"source", source}, {"refusal", *refusal},
               {"witness_card", clearance.witness()->card_id}, {"requested_cards", card_ids});
      co_return fail(ErrorKind::Conflict, *refusal);
    }
  }

  // Held until this coroutine returns, release_holds included, so no other writer using the lock
  // can come between the read and either write and lose its change.
  auto guard = co_await course_write_lock().lock();
  auto read = co_await read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "flip_role_cards: read failed; skipping flip", {"project_id", project_id},
            {"source", source}, {"error", read.error().message()});
    co_return std::unexpected(std::move(read).error());
  }
  const std::string before = std::move(*read);

  auto step = flip_cards_to_status(before, card_ids, to_status);
  if (!step) {
    QB_WARN(kTarget, "flip_role_cards: parse/serialize failed; skipping flip",
            {"project_id", project_id}, {"source", source}, {"error", step.error().message()});
    co_return std::unexpected(std::move(step).error());
  }
  std::string text = std::move(step->text);
  // Stamped before the write, so that a hold and its origin reach storage together.
  if (auto stamped = stamp_pending_origin(text, app_run_token()))
    text = std::move(*stamped);
  else
    QB_WARN(kTarget,
            "flip_role_cards: held-flip origin stamp failed; the held intent stays unattributed "
            "and will be DROPPED at release rather than applied (D14)",
            {"project_id", project_id}, {"source", source}, {"error", stamped.error().message()});

  const bool completion = is_completion(to_status);
  if (step->moved.empty()) {
    // Success with an empty outcome and no write. A start held back by its prerequisites ends here
    // too, with held false.
    if (!completion || step->held.empty()) co_return FlipOutcome{};
    // Asking again for a completion already held can give the same text, and then no write is
    // needed.
    if (text != before) {
      auto written =
          co_await write_course_blob(registry, project_id, text, "pendingCompletion hold");
      if (!written)
        QB_WARN(kTarget, "flip_role_cards: pendingCompletion held-write failed",
                {"project_id", project_id}, {"source", source},
                {"error", written.error().message()});
    }
    co_return FlipOutcome{{}, true};
  }

  // Events, traces and queue entries wait for this write, so listeners do not hear of a move that
  // was not stored.
  auto written =
      co_await write_course_blob(registry, project_id, text, fmt::format("for {} flip", to_status));
  if (!written) {
    QB_WARN(kTarget, "flip_role_cards: write failed; skipping emit", {"project_id", project_id},
            {"source", source}, {"error", written.error().message()});
    co_return std::unexpected(std::move(written).error());
  }
  for (const auto& id : step->moved) {
    emit_course_card_changed({project_id, id, to_status});
    record_flip_trace(project_id, id, to_status, source);
  }
  graduate_enqueue({project_id, "", GraduateTrigger::CardChange});
  for (auto& [actor, payload] : card_flip_lifecycle_row(before, step->moved, to_status))
    lifecycle_ledger_enqueue({project_id, "card_transition", std::move(actor), std::move(payload)});

  if (completion) {
    // A phase change is found by comparing the first open titles. If the flip closes Build and
    // Launch is next, the row says from_phase Build and to_phase Launch; with no phase left open,
    // to_phase is null.
    auto old_title = first_open_phase_title(before);
    auto new_title = first_open_phase_title(text);
    if (old_title != new_title) {
      boost::json::object payload;
      payload["from_phase"] = old_title ? boost::json::value(boost::json::string(*old_title))
                                        : boost::json::value(nullptr);
      payload["to_phase"] = new_title ? boost::json::value(boost::json::string(*new_title))
                                      : boost::json::value(nullptr);
      graduate_enqueue({project_id, old_title.value_or(""), GraduateTrigger::PhaseEnd});
      lifecycle_ledger_enqueue(
          {project_id, "phase_transition", "system", boost::json::serialize(payload)});
    }
    // Reached only when a completion moved a card, which is what can fulfil a prerequisite or
    // finish a phase.
    co_await release_holds(registry, project_id, source, text);
  }
  co_return FlipOutcome{std::move(step->moved), !step->held.empty()};
}

rt::Task<std::optional<std::vector<std::string>>> flip_role_cards(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
    std::vector<std::string> card_ids, std::string to_status, std::string source,
    HopClearance clearance) {
  auto outcome = co_await flip_role_cards_checked(std::move(registry), std::move(project_id),
                                                  std::move(card_ids), std::move(to_status),
                                                  std::move(source), std::move(clearance));
  // When some cards moved and others were held, only the moved ids come back;
  // flip_role_cards_checked reports both. An empty list, unlike none, is a success without a move,
  // as for cards already at the target.
  if (!outcome || (outcome->held && outcome->moved.empty())) co_return std::nullopt;
  co_return std::move(outcome->moved);
}

}  // namespace qb::course

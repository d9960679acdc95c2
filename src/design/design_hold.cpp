/*
 * Parks a turn's card on the course board while a design is pending and decides whether the turn
 * is refused. park_design_hold first runs park_under_lock, which reads, changes and writes the
 * board under its write lock, then announces the change and, for a pending decision, leaves an
 * inbox note. With the lock released it reads the stored board again, and that copy settles the
 * answer. A failed board read or write is logged and lets the turn go on.
 */
#include "design/design_hold.h"

#include <boost/json.hpp>

#include "board/activity_row.h"
#include "board/course_card_roles.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/design_gate.h"
#include "board/design_holds.h"
#include "board/board_phases.h"
#include "board/seat_refusal_park.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::design {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::design_tab::gate";
constexpr std::string_view kReviewNoteSub =
    "Open the Design tab and choose Build this or Revise. Nothing is built until you choose.";

// A blank card id counts as none and falls back to the board's card for the role; a usable id is
// returned untrimmed.
std::optional<std::string> chosen_card(std::string_view board, const DesignHoldRequest& request) {
  if (request.card_id && !trim_white_space(*request.card_id).empty()) return request.card_id;
  return course::course_card_lookup(board, request.role);
}

std::optional<std::string> active_phase_title(std::string_view board) {
  auto phases = course::parse_course_cards(board);
  if (!phases) return std::nullopt;
  auto open = agents::first_open_phase_index(*phases);
  if (!open) return std::nullopt;
  return course::phase_title_of((*phases)[*open]);
}

// Gathers the cards of all phases into one list, so the phase a card sits in does not matter. A
// board that is not a JSON array counts as not held.
bool card_is_held(std::string_view board, std::string_view card_id, std::string_view source) {
  auto parsed = json::parse(board);
  if (!parsed || !parsed->is_array()) return false;
  std::vector<boost::json::value> cards;
  for (const auto& phase : parsed->get_array())
    for (auto& card : course::phase_cards_array(phase)) cards.push_back(std::move(card));
  return course::card_held_by(cards, card_id, source);
}

// Steps 1 to 10: the park under the board lock. False when the write failed
// or the board could not be read, so that the check is skipped.
rt::Task<bool> park_under_lock(std::shared_ptr<const db::PoolRegistry> registry,
                               DesignHoldRequest request) {
  // Held until this coroutine returns, so no other holder of the lock can change the board between
  // the read and the write.
  auto board_lock = co_await course::course_write_lock().lock();
  const std::string& project_id = request.project_id;
  auto blob = co_await course::read_course_blob(registry, project_id);
  if (!blob) {
    QB_WARN(kTarget, "design hold: board read failed; skipping park", {"project_id", project_id},
            {"error", blob.error().message()});
    co_return false;
  }
  // Without an active phase there is nothing to park, but the result is still true: the caller
  // then looks at the stored board itself.
  auto phase_key = course::active_phase_key(*blob);
  if (!phase_key) co_return true;
  const std::optional<std::string> title = active_phase_title(*blob);
  const std::optional<std::string> card_id = chosen_card(*blob, request);
  if (card_id) {
    std::optional<std::string_view> run;
    // A view into `request`, which lives in this coroutine's frame and so outlasts the call below.
    if (request.run_id) run = *request.run_id;
    auto parked = course::park_card_design_hold(*blob, *card_id, request.reason, request.source,
                                                *phase_key, run);
    // A failed park does not return here: the card may already be held from an earlier call, so
    // the note and the caller's check still follow.
    if (!parked) {
      QB_WARN(kTarget, "design hold: park failed", {"project_id", project_id},
              {"card_id", *card_id}, {"error", parked.error().message()});
    } else if (parked->second) {
      // The event and the trace come after a successful write, so they do not report a hold that
      // was not stored.
      auto written = co_await course::write_course_blob(registry, project_id,
                                                        std::move(parked->first), "design hold");
      if (!written) {
        QB_WARN(kTarget, "design hold: write failed; skipping emit", {"project_id", project_id},
                {"card_id", *card_id}, {"error", written.error().message()});
        co_return false;
      }
      course::emit_course_card_changed(
          {project_id, *card_id, std::string(course::kStatusBlocked)});
      decision_trace::record_decision_trace(
          "card_design_hold",
          boost::json::object{
              {"project_id", project_id},
              {"card_id", *card_id},
              {"role", request.role},
              {"reason", request.reason},
              {"source", request.source},
              {"design_phase", *phase_key},
              {"design_run", request.run_id ? boost::json::value(*request.run_id) : nullptr}});
    }
  }
  // Stands outside the card branch, so the note is also tried when the board needed no change or
  // no card was found.
  if (request.source == course::kDesignDecisionSource) {
    auto note = [project_id, title = design_review_note_title(title),
                 card_id](db::PoolHandle pool) {
      return pool.run([project_id, title, card_id](db::Connection& c) {
        return course::insert_inbox_note_once(
            c, project_id, title, kReviewNoteSub,
            card_id ? std::optional<std::string_view>(*card_id) : std::nullopt);
      });
    };
    auto noted = co_await db::with_app_db_pool(*registry, std::move(note));
    if (!noted)
      QB_WARN(kTarget, "design hold: inbox note failed; park already landed",
              {"project_id", project_id}, {"error", noted.error().message()});
  }
  co_return true;
}

}  // namespace

std::string design_review_note_title(const std::optional<std::string>& phase_title) {
  if (!phase_title) return "Design ready for review";
  return "Design ready for review: " + *phase_title;
}

rt::Task<std::optional<std::string>> park_design_hold(
    std::shared_ptr<const db::PoolRegistry> registry, DesignHoldRequest request) {
  bool held = false;
  if (co_await park_under_lock(registry, request)) {
    // The board as stored decides: a card another admission parked counts too.
    if (auto blob = co_await course::read_course_blob(registry, request.project_id))
      if (auto card_id = chosen_card(*blob, request))
        held = card_is_held(*blob, *card_id, request.source);
  }
  if (held) co_return request.refusal;
  // Reached after a failed board read or write, without a card, and with a card that is not held
  // for this source.
  course::design_gate_proceed_record(request.project_id, "card-not-held", false);
  co_return std::nullopt;
}

}  // namespace qb::design

/*
 * Blocks the card of a role whose seat holds a refused agent and leaves the user a note. The park
 * coroutine reads the seat config, confirms the refusal, reads the board, plans the change as a
 * pure step, writes it, announces it and then adds the note. The plan carries the chosen card even
 * when the board stays unchanged, so the note can still point at it. A failed config read, board
 * read or board write ends the pass before the note.
 */
#include "board/seat_refusal_park.h"

#include "util/uuid.h"

#include <boost/json/value.hpp>

#include "board/activity_row.h"
#include "board/blocked_flip.h"
#include "board/board_phases.h"
#include "board/board_serializer.h"
#include "board/course_card_roles.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "core/decision_trace/decision_trace.h"
#include "core/role_id/seat_fit.h"
#include "core/role_id/seat_key.h"
#include "log/log.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete in the park coroutine; the pair
// is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course::seat_refusal";
constexpr std::string_view kSeatRefused = "seat-refused";

// The inner lambda gives the early-return macros a scope of their own, so a failed prepare, bind
// or step and a missing project row all leave with the same prefix.
Result<std::string> select_role_config(db::Connection& conn, const std::string& project_id) {
  auto run = [&]() -> Result<std::string> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("SELECT role_config_json FROM projects WHERE id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return fail(ErrorKind::NotFound, std::string(kNoRowText));
    return s.column_text(0);
  };
  auto config = run();
  if (!config)
    return std::unexpected(prefixed("SELECT projects.role_config_json: ", config.error()));
  return config;
}

}  // namespace

namespace {

// The two fields are independent. A card without new text means it was found but is left alone;
// neither means no card could be chosen. New text is never set without a card, which lets the
// caller dereference the id after testing the text alone.
struct ParkPlan {
  std::optional<std::string> card_id;
  std::optional<std::string> new_text;  // set when the board changes
};

// The card to park and the board with it parked. A done card, or one blocked
// by another owner, stays as it is.
ParkPlan plan_park(const std::string& blob, const ParkRequest& request) {
  ParkPlan plan;
  // An explicit id wins, but one of only white space counts as absent, and the card is then looked
  // up by role.
  if (request.card_id && !trim_white_space(*request.card_id).empty())
    plan.card_id = request.card_id;
  else
    plan.card_id = course_card_lookup(blob, request.role);
  if (!plan.card_id) return plan;
  auto board = parse_course_cards(blob);
  if (!board) {
    QB_WARN(
        kTarget, "seat refusal: parse/serialize failed; skipping park",
        {"project_id", request.project_id}, {"card_id", *plan.card_id},
        {"error", "park_card_seat_refused: phases_json parse failed: " + board.error().message()});
    return plan;
  }
  // The block's owner is checked before the flip because flipping would replace the reason and
  // source. A card blocked with source "verdict", for instance, must keep it, or the sweep that
  // looks for that source would no longer release it.
  const CourseCard* card = find_card(*board, *plan.card_id);
  if (card && card->status == kStatusBlocked &&
      text_member(card->other, "blockedSource") != kSeatRefused)
    return plan;
  auto flipped = flip_card_to_blocked(
      blob, *plan.card_id, request.reason,
      {{"blockedSource", boost::json::value(boost::json::string(kSeatRefused))}});
  if (!flipped) {
    QB_WARN(kTarget, "seat refusal: parse/serialize failed; skipping park",
            {"project_id", request.project_id}, {"card_id", *plan.card_id},
            {"error", flipped.error().message()});
    return plan;
  }
  // The flag beside the text says whether the flip changed anything. Without a change the text
  // stays unset, so there is no write and no event.
  if (flipped->second) plan.new_text = std::move(flipped->first);
  return plan;
}

void warn_write_failed(const std::string& project_id, const std::string& card_id,
                       const Error& error) {
  QB_WARN(kTarget, "seat refusal: write failed; skipping emit", {"project_id", project_id},
          {"card_id", card_id}, {"error", error.message()});
}

// Call this only after the board write succeeded: it tells listeners and the decision trace that
// the card is blocked.
void announce_park(const ParkRequest& request, const std::string& card_id) {
  emit_course_card_changed({request.project_id, card_id, std::string(kStatusBlocked)});
  decision_trace::record_decision_trace("card_seat_refused",
                                        boost::json::object{{"project_id", request.project_id},
                                                            {"card_id", card_id},
                                                            {"role", request.role},
                                                            {"reason", request.reason},
                                                            {"source", kSeatRefused}});
}

}  // namespace

// The title is also the key that keeps notes from repeating. Roles that fall to the default share
// one title and therefore one note per project, and a changed wording would let a second note in
// beside an old one.
std::string seat_refusal_note_title(std::string_view role) {
  switch (agents::role_id_from_seat_key(role).kind()) {
    case RoleId::Kind::Lead:
      return "The Lead needs a different agent";
    case RoleId::Kind::Reviewer:
      return "The Reviewer needs a different agent";
    case RoleId::Kind::Researcher:
      return "The Researcher needs a different agent";
    default:
      return "A role needs a different agent";
  }
}

Result<bool> insert_inbox_note_once(db::Connection& conn, std::string_view project_id,
                                    std::string_view title, std::string_view sub,
                                    std::optional<std::string_view> element_ref) {
  // COUNT(*) without grouping yields exactly one row, even with no match, so the step's row flag
  // needs no test.
  auto counted = [&]() -> Result<std::int64_t> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("SELECT COUNT(*) FROM activity_event WHERE user_id = '_local' "
                                  "AND project_id = ?1 AND title = ?2"));
    TRY(s.bind(1, project_id));
    TRY(s.bind(2, title));
    TRY(s.step());
    return s.column_int64(0);
  }();
  if (!counted)
    return std::unexpected(prefixed("SELECT activity_event seat_refused: ", counted.error()));
  // A note under this title is enough even if its text or card differs: a second refused Reviewer
  // card in the same project adds no note.
  if (*counted > 0) return false;
  auto inserted = insert_warn_mention(conn, project_id, title, sub, element_ref);
  if (!inserted)
    return std::unexpected(prefixed("INSERT activity_event seat_refused: ", inserted.error()));
  return true;
}

rt::Task<ParkOutcome> park_card_seat_refused(std::shared_ptr<const db::PoolRegistry> registry,
                                             ParkRequest request) {
  // The count and insert of the note are separate statements, so this lock, held to the end, also
  // keeps two parks from both counting zero and both inserting.
  auto board_lock = co_await course_write_lock().lock();
  const std::string project_id = request.project_id;

  // The operations capture copies and not references, since they run while this coroutine is
  // suspended.
  auto read_op = [project_id](db::PoolHandle pool) {
    return pool.run([project_id](db::Connection& c) { return select_role_config(c, project_id); });
  };
  auto config = co_await db::with_app_db_pool(*registry, std::move(read_op));
  if (!config) {
    QB_WARN(kTarget, "seat refusal: seat config read failed; skipping park",
            {"project_id", project_id}, {"error", config.error().message()});
    co_return ParkOutcome::Skipped;
  }
  // The refusal is judged on the stored config under the lock. If the seat no longer holds a
  // refused agent, neither the card nor the inbox is touched.
  if (!agents::seat_is_refused(*config, request.seat_key,
                               agents::role_id_from_seat_key(request.role)))
    co_return ParkOutcome::Nothing;

  auto blob = co_await read_course_blob(registry, project_id);
  if (!blob) {
    QB_WARN(kTarget, "seat refusal: board read failed; skipping park", {"project_id", project_id},
            {"error", blob.error().message()});
    co_return ParkOutcome::Skipped;
  }

  ParkPlan plan = plan_park(*blob, request);
  ParkOutcome outcome = ParkOutcome::Nothing;
  if (plan.new_text) {
    auto write_op = [project_id, text = *plan.new_text](db::PoolHandle pool) {
      return pool.run([project_id, text](db::Connection& c) {
        return update_course_blob(c, text, project_id, "seat refusal");
      });
    };
    auto written = co_await db::with_app_db_pool(*registry, std::move(write_op));
    // Leaving here keeps the note from pointing at a card that was not blocked.
    if (!written) {
      warn_write_failed(project_id, *plan.card_id, written.error());
      co_return ParkOutcome::Skipped;
    }
    announce_park(request, *plan.card_id);
    outcome = ParkOutcome::Parked;
  }
  // Reached without a park too, for example when the card is already blocked by another owner: the
  // seat is still refused, so the user still needs the note.
  const std::optional<std::string> card_id = plan.card_id;
  auto note_op = [project_id, title = seat_refusal_note_title(request.role), sub = request.reason,
                  card_id](db::PoolHandle pool) {
    return pool.run([project_id, title, sub, card_id](db::Connection& c) {
      return insert_inbox_note_once(
          c, project_id, title, sub,
          card_id ? std::optional<std::string_view>(*card_id) : std::nullopt);
    });
  };
  auto noted = co_await db::with_app_db_pool(*registry, std::move(note_op));
  // The outcome describes the board alone, so a failed note is logged and a landed park is still
  // reported as parked.
  if (!noted)
    QB_WARN(kTarget, "seat refusal: inbox note failed; park already landed",
            {"project_id", project_id}, {"error", noted.error().message()});
  co_return outcome;
}

}  // namespace qb::course

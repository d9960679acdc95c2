/*
 * Removes the park a hop stop left on a card and stores the board again. The text rewrite is
 * separate from the database work: unpark_card_hop_stop turns one board text into another and says
 * whether it changed, and hop_release reads, rewrites, writes and announces under the course write
 * lock. Each failure on the way is logged and ends the release before an event is sent.
 */
#include "agents/input/hop_release.h"

#include <boost/json.hpp>

#include "board/board_serializer.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::hop_release";

// A missing key or a value that is not a string counts as no match.
bool is_text(const course::OtherMembers& other, std::string_view key, std::string_view text) {
  auto it = other.find(key);
  return it != other.end() && it->second.is_string() && it->second.as_string() == text;
}

// The first card whose "id" is the text, or none.
course::CourseCard* first_card(course::Board& board, std::string_view card_id) {
  // The result points into the board, so it is valid while that board lives and its phases and
  // cards are not added to or removed.
  for (auto& phase : board)
    for (auto& card : phase.cards)
      if (is_text(card.other, "id", card_id)) return &card;
  return nullptr;
}

}  // namespace

Result<std::pair<std::string, bool>> unpark_card_hop_stop(std::string_view board_text,
                                                          std::string_view card_id) {
  auto board = course::parse_course_cards(board_text);
  if (!board)
    return fail(ErrorKind::InvalidInput,
                "unpark_card_hop_stop: phases_json parse failed: " + board.error().message());
  auto* card = first_card(*board, card_id);
  // An unknown card is not an error: the text comes back as it was, with false.
  if (card == nullptr) return std::pair{std::string(board_text), false};
  bool changed = false;
  // Both branches below require this source, which is what leaves other parks alone.
  const bool hop_stopped = is_text(card->other, "blockedSource", "hop-stopped");
  if (card->status == "done") {
    auto landing = card->other.find("landingBlocked");
    // A done card keeps its status and loses three members, provided landingBlocked is the boolean
    // true; a text "true" does not match.
    if (hop_stopped && landing != card->other.end() && landing->second.is_bool() &&
        landing->second.as_bool()) {
      card->other.erase("landingBlocked");
      card->other.erase("blockedReason");
      card->other.erase("blockedSource");
      changed = true;
    }
  } else if (card->status == "blocked" && hop_stopped) {
    // A card with status "blocked" and source "hop-stopped" becomes "up-next" and drops its reason
    // and source.
    card->status = "up-next";
    card->other.erase("blockedReason");
    card->other.erase("blockedSource");
    changed = true;
  }
  // Returns the input text itself, not a serialized copy, so an unchanged board keeps its exact
  // spelling.
  if (!changed) return std::pair{std::string(board_text), false};
  auto text = serialize_course_cards(*board);
  if (!text)
    return fail(ErrorKind::Internal,
                "unpark_card_hop_stop: phases_json serialize failed: " + text.error().message());
  return std::pair{std::move(*text), true};
}

rt::Task<void> hop_release(std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
                           std::string card_id) {
  // Held from the read to the end of the coroutine. Without it, an edit made between the read and
  // the write would be overwritten by this older board.
  auto guard = co_await course::course_write_lock().lock();
  auto read = co_await course::read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "hop release: read failed; the card stays parked", {"project_id", project_id},
            {"card_id", card_id}, {"error", read.error().message()});
    co_return;
  }
  auto unparked = unpark_card_hop_stop(*read, card_id);
  if (!unparked) {
    QB_WARN(kTarget, "hop release: parse/serialize failed; the card stays parked",
            {"project_id", project_id}, {"card_id", card_id},
            {"error", unparked.error().message()});
    co_return;
  }
  // Nothing was parked by a hop stop, so there is no write, event or trace.
  if (!unparked->second) co_return;
  const std::string text = unparked->first;
  // The text and id are captured by value at both levels, so the work does not depend on this
  // coroutine's locals.
  auto op = [text, project_id](db::PoolHandle pool) {
    return pool.run([text, project_id](db::Connection& conn) {
      return course::update_course_blob(conn, text, project_id, "hop release");
    });
  };
  auto written = co_await db::with_app_db_pool(*registry, std::move(op));
  if (!written) {
    QB_WARN(kTarget, "hop release: write failed; skipping emit", {"project_id", project_id},
            {"card_id", card_id}, {"error", written.error().message()});
    co_return;
  }
  // Unparking returns no status, so it is read back from the stored text: "up-next" for a card
  // that was blocked, "done" for one that lost its landing block. It stays empty if the parse
  // fails.
  std::string status;
  if (auto board = course::parse_course_cards(text))
    if (auto* card = first_card(*board, card_id)) status = card->status;
  course::emit_course_card_changed({project_id, card_id, status});
  decision_trace::record_decision_trace("card_hop_released",
                                        boost::json::object{{"project_id", project_id},
                                                            {"card_id", card_id},
                                                            {"source", "hop-stopped"},
                                                            {"status", status}});
}

}  // namespace qb::agents

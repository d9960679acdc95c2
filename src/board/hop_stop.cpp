/*
 * Turns a stopped hop into a board change and a request for a decision, and sets or clears repair
 * marks on a card. Pure steps take the board's JSON text and return the new text or the news that
 * nothing changed. The coroutines around them hold the course write lock, read the stored text,
 * run the step, write the result and then emit the card event. A park also leaves a decision trace
 * and an inbox row. A failed read, plan or write is logged and ends the work, so an event goes out
 * only once the board is stored.
 */
#include "board/hop_stop.h"

#include <boost/json/object.hpp>

#include "board/activity_row.h"
#include "board/blocked_flip.h"
#include "board/board_serializer.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"
#include "util/text.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course";
// Counted in characters, while the repair reason limit below is in bytes.
constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kRepairReasonBytes = 512;

using Kind = events::StopReason::Kind;

// A missing member, a number or the string "true" all count as false; the is_bool test must come
// first because get_bool needs a value of that kind.
bool flag_true(const OtherMembers& other, std::string_view name) {
  auto it = other.find(name);
  return it != other.end() && it->second.is_bool() && it->second.get_bool();
}

// Within each phase only its first card of the id is looked at.
CourseCard* first_done_card(Board& board, std::string_view card_id) {
  // The result points into the board passed in, so it is usable only while that board lives and
  // its card lists keep their shape.
  for (auto& phase : board)
    for (auto& card : phase.cards)
      if (card.id() == card_id) {
        if (card.status == kStatusDone) return &card;
        break;
      }
  return nullptr;
}

// The whole board text to store, and the card status to report in the event and the trace.
struct Park {
  std::string text;
  std::string status;
};

// Steps 3 to 6: the parked board, or none when nothing changes.
Result<std::optional<Park>> plan_hop_park(std::string_view text, std::string_view card_id,
                                          std::string_view reason) {
  auto board = parse_course_cards(text);
  if (!board)
    return std::unexpected(
        prefixed("park_card_hop_stop: phases_json parse failed: ", board.error()));
  if (CourseCard* done = first_done_card(*board, card_id)) {
    // A done card that is already held keeps its hold if something other than a hop stop set it,
    // so this park does not overwrite that reason. A hold from an earlier hop stop is rewritten
    // only when the reason differs: "A" then "A" changes nothing, "A" then "B" stores "B".
    if (flag_true(done->other, "landingBlocked")) {
      if (text_member(done->other, "blockedSource") != kHopStoppedSource)
        return std::optional<Park>();
      if (text_member(done->other, "blockedReason") == reason) return std::optional<Park>();
    }
    done->other.insert_or_assign("landingBlocked", boost::json::value(true));
    done->other.insert_or_assign("blockedReason", boost::json::value(boost::json::string(reason)));
    done->other.insert_or_assign("blockedSource",
                                 boost::json::value(boost::json::string(kHopStoppedSource)));
    auto out = agents::serialize_course_cards(*board);
    if (!out)
      return std::unexpected(
          prefixed("park_card_hop_stop: phases_json serialize failed: ", out.error()));
    return std::optional<Park>(Park{std::move(*out), std::string(kStatusDone)});
  }
  // With no done card of this id, the flip starts again from the original text; the parsed board
  // has not been changed by then, so nothing is lost. The extra member records that a hop stop
  // caused the block.
  ASSIGN_OR_RETURN(
      auto flipped,
      flip_card_to_blocked(
          text, card_id, reason,
          {{"blockedSource", boost::json::value(boost::json::string(kHopStoppedSource))}}));
  if (!flipped.second) return std::optional<Park>();
  return std::optional<Park>(Park{std::move(flipped.first), std::string(kStatusBlocked)});
}

Result<void> insert_hop_stop_row(db::Connection& conn, const std::string& project_id,
                                 const std::string& title, const std::string& reason,
                                 const std::string& card_id) {
  auto done = insert_warn_mention(conn, project_id, title, reason, card_id);
  if (!done) return std::unexpected(prefixed("INSERT activity_event hop_stopped: ", done.error()));
  return {};
}

}  // namespace

// The switch has no default label, so a compiler that checks enum switches can point out a kind
// added without a sentence.
std::string_view hop_stop_reason_text(const events::StopReason& reason) {
  switch (reason.kind) {
    case Kind::ProviderErrorBelt:
      return "Hop stopped: output was a provider error, not work product";
    case Kind::Quarantined:
      return "Hop stopped: output was quarantined as a provider refusal";
    case Kind::NegativeVerdict:
      return "Hop stopped: a negative verdict on this card (withheld, not parked)";
    case Kind::NoWorkProduct:
      return "Hop stopped: the turn produced no usable work product";
    case Kind::OutcomeUnreadable:
      return "Hop stopped: no terminal outcome could be read for this turn";
    case Kind::RequiredActionPayloadLost:
      return "Hop stopped: the turn needs somebody to act and the record of what to do was lost";
    case Kind::EvidenceUnchecked:
      return "Hop stopped: an internal check was never evaluated";
    case Kind::CardNotReady:
      return "Hop stopped: this hop's own card is not ready to dispatch (withheld, not parked)";
    case Kind::UnlandedDependency:
      return "Hop stopped: a dependency's work has not landed on base yet (withheld, not parked)";
    case Kind::DispositionRefusedDispatch:
      // The token is optional and must be tested before it is read; without one the hop counts as
      // dropped, not held.
      if (!reason.hold_token)
        return "Hop stopped: the dispatch pass dropped this hop from the queue";
      switch (*reason.hold_token) {
        case events::HoldToken::CardNotReady:
          return "Hop stopped: the dispatch pass held this hop, its own card is not ready";
        case events::HoldToken::DependencyUnmet:
          return "Hop stopped: the dispatch pass held this hop on an unmet dependency";
        case events::HoldToken::AntiStallExhausted:
          return "Hop stopped: the dispatch pass held this hop, the anti-stall bound is spent";
        case events::HoldToken::VerifySubjectAbsent:
          return "Hop stopped: the dispatch pass held this hop, the card's subject is not in the "
                 "tree";
        // Leaves the inner switch for the sentence about an unnamed gate, which also serves a
        // token value outside the listed ones.
        case events::HoldToken::Unrecognised:
          break;
      }
      return "Hop stopped: the dispatch pass held this hop at a gate this build cannot name";
    case Kind::RejectionCapReached:
      return "Hop stopped: this card was sent back too many times with no approval, so it needs a "
             "look";
  }
  // Reached only by a kind value outside the enumerators above; it gets the same sentence as an
  // unreadable outcome.
  return "Hop stopped: no terminal outcome could be read for this turn";
}

bool stop_reason_parks(const events::StopReason& reason) {
  // Bit n of the mask answers for the kind whose numeric value is n. Bits 0, 1, 3, 4, 5, 6 and 10
  // are set, so value 3 gives 0x47B >> 3 = 0x8F, whose low bit is 1, and parks; value 2 gives
  // 0x11E, low bit 0, and does not. Renumbering the enumerators changes which reasons park, so the
  // mask must move with them.
  return ((0x47Bu >> static_cast<unsigned>(reason.kind)) & 1u) != 0;
}

std::optional<std::string> card_status_in_board(std::string_view text, std::string_view card_id) {
  auto board = parse_course_cards(text);
  if (!board) return std::nullopt;
  const CourseCard* card = find_card(*board, card_id);
  if (!card) return std::nullopt;
  return card->status;
}

std::string hop_stop_activity_title(std::string_view board_text, std::string_view card_id) {
  std::optional<std::string> title;
  // Text that does not parse leaves the title unset and ends in the general sentence, so a row can
  // still be written.
  if (auto board = parse_course_cards(board_text))
    for (const auto& phase : *board) {
      // A card with the right id but no title is passed over, and the search goes on to later
      // cards and phases until one has a title.
      for (const auto& card : phase.cards)
        if (card.id() == card_id && card.title()) {
          title = std::string(*card.title());
          break;
        }
      if (title) break;
    }
  // Trimming serves only this blank test; a title that passes is shown with its own spacing.
  if (!title || trim_white_space(*title).empty()) return "A card needs your decision";
  std::string_view head = first_utf8_chars(*title, kTitleChars);
  // Equal byte sizes mean the first 80 characters were the whole title. 80 two-byte characters
  // give 160 bytes on both sides and no dots; 81 ASCII letters give 80 against 81, so the title is
  // cut and "..." added.
  if (head.size() == title->size()) return "Needs your decision: " + *title;
  return "Needs your decision: " + std::string(head) + "...";
}

rt::Task<void> park_card_hop_stop(std::shared_ptr<const db::PoolRegistry> registry,
                                  std::string project_id, std::string card_id, std::string reason) {
  // The guard lives until the coroutine ends, so the read, the plan and the write form one step
  // for others that take this lock. Releasing it between read and write would let another writer's
  // change be overwritten by text built from the older board.
  auto guard = co_await course_write_lock().lock();
  auto read = co_await read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "hop stop: read failed; skipping park", {"project_id", project_id},
            {"card_id", card_id}, {"error", read.error().message()});
    co_return;
  }
  auto park = plan_hop_park(*read, card_id, reason);
  if (!park) {
    QB_WARN(kTarget, "hop stop: parse/serialize failed; skipping park", {"project_id", project_id},
            {"card_id", card_id}, {"error", park.error().message()});
    co_return;
  }
  // A park that changes nothing stops here, with no write, event, trace or inbox row, so repeating
  // the same stop on a held done card does not ask the user twice.
  if (!*park) co_return;
  auto written = co_await write_course_blob(registry, project_id, (*park)->text, "hop stop");
  if (!written) {
    QB_WARN(kTarget, "hop stop: write failed; skipping emit", {"project_id", project_id},
            {"card_id", card_id}, {"error", written.error().message()});
    co_return;
  }
  const std::string status = (*park)->status;
  // Must follow the successful write, so listeners are not told of a status that was never stored.
  emit_course_card_changed({project_id, card_id, status});
  decision_trace::record_decision_trace("card_hop_stopped",
                                        boost::json::object{{"project_id", project_id},
                                                            {"card_id", card_id},
                                                            {"reason", reason},
                                                            {"source", kHopStoppedSource},
                                                            {"status", status}});
  // The title comes from the text read before the park. Both lambdas hold their own copies of the
  // strings, so the inner one does not depend on the outer one staying alive.
  auto op = [project_id, card_id, reason,
             title = hop_stop_activity_title(*read, card_id)](db::PoolHandle pool) {
    return pool.run([project_id, card_id, reason, title](db::Connection& c) {
      return insert_hop_stop_row(c, project_id, title, reason, card_id);
    });
  };
  // The row is a separate step after the board write; if it fails, the park stays and only a
  // warning is left.
  auto noted = co_await db::with_app_db_pool(*registry, std::move(op));
  if (!noted)
    QB_WARN(kTarget, "hop stop: activity_event insert failed; park already landed",
            {"project_id", project_id}, {"card_id", card_id}, {"error", noted.error().message()});
}

Result<std::pair<std::string, bool>> set_card_repair_mark_keys(
    std::string_view text, std::string_view card_id, std::string_view flag_key,
    std::string_view reason_key, std::optional<std::string_view> reason) {
  const auto unchanged = std::pair{std::string(text), false};
  std::optional<std::string_view> trimmed;
  // Checked before the text is parsed, so a bad reason returns the text unchanged even when the
  // text itself is broken. The limit applies after trimming: 515 bytes with 5 trailing spaces come
  // to 510 and pass, while 513 bytes of plain text are refused, not shortened.
  if (reason) {
    trimmed = trim_white_space(*reason);
    if (trimmed->empty() || trimmed->size() > kRepairReasonBytes) return unchanged;
  }
  auto board = parse_course_cards(text);
  if (!board)
    return std::unexpected(prefixed("set_card_repair_mark_keys: parse failed: ", board.error()));
  CourseCard* card = find_card(*board, card_id);
  if (!card) return unchanged;
  // Clearing removes both members even if only one is there, so half a pair cannot remain; with
  // neither there, nothing counts as changed.
  if (!trimmed) {
    if (!card->other.contains(flag_key) && !card->other.contains(reason_key)) return unchanged;
    card->other.erase(std::string(flag_key));
    card->other.erase(std::string(reason_key));
  } else {
    // The same reason with the flag already true needs no write. A flag that is missing, false or
    // not a boolean is set again even when the reason matches.
    if (flag_true(card->other, flag_key) && text_member(card->other, reason_key) == *trimmed)
      return unchanged;
    card->other.insert_or_assign(std::string(flag_key), boost::json::value(true));
    card->other.insert_or_assign(std::string(reason_key),
                                 boost::json::value(boost::json::string(*trimmed)));
  }
  auto out = agents::serialize_course_cards(*board);
  if (!out)
    return std::unexpected(prefixed("set_card_repair_mark_keys: serialize failed: ", out.error()));
  return std::pair{std::move(*out), true};
}

rt::Task<void> set_card_repair_mark(std::shared_ptr<const db::PoolRegistry> registry,
                                    std::string project_id, std::string card_id,
                                    std::string flag_key, std::string reason_key,
                                    std::optional<std::string> reason) {
  // Held through the write for the same reason as in the park: the new text is built from the text
  // read here.
  auto guard = co_await course_write_lock().lock();
  auto read = co_await read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "set_card_repair_mark: read failed; skipping", {"project_id", project_id},
            {"card_id", card_id}, {"key", flag_key}, {"error", read.error().message()});
    co_return;
  }
  // The view passed on refers to this coroutine's own copy of the reason; an absent reason stays
  // absent and so asks for a clear.
  auto marked =
      set_card_repair_mark_keys(*read, card_id, flag_key, reason_key,
                                reason ? std::optional<std::string_view>(*reason) : std::nullopt);
  if (!marked) {
    QB_WARN(kTarget, "set_card_repair_mark: mutate failed; skipping", {"project_id", project_id},
            {"card_id", card_id}, {"key", flag_key}, {"error", marked.error().message()});
    co_return;
  }
  // An unknown card, a refused reason or a mark already in place ends here without a write or an
  // event.
  if (!marked->second) co_return;
  auto written = co_await write_course_blob(registry, project_id, marked->first, "repair mark");
  if (!written) {
    QB_WARN(kTarget, "set_card_repair_mark: write failed; skipping emit",
            {"project_id", project_id}, {"card_id", card_id}, {"key", flag_key},
            {"error", written.error().message()});
    co_return;
  }
  // A repair mark leaves the status alone, so the event reports the one found in the new text,
  // with doing as the fallback if none can be read.
  emit_course_card_changed(
      {project_id, card_id,
       card_status_in_board(marked->first, card_id).value_or(std::string(kStatusDoing))});
}

void dispatcher_state_key_mark(agents::DispatcherMap& dispatcher, const std::string& project_id,
                               const std::string& card_id) {
  // Erasing a card that is not held does nothing, so a repeated call has no further effect.
  dispatcher.with_existing(project_id, [&](agents::ActivePipeline& entry) {
    return entry.verification_held.erase(card_id);
  });
}

}  // namespace qb::course

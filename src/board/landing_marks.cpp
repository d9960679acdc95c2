/*
 * Records on a card how its integration went, and parks a card whose landing is blocked. Each of
 * the two coroutines takes the course write lock, reads the board text, has a pure helper work out
 * the new text, writes it and only then emits the card event; the park also records a decision
 * trace. A helper returns an error, no text when nothing changed, or the text to store. Errors are
 * logged and end the call, so callers get no failure back.
 */
#include "board/landing_marks.h"

#include <boost/json/object.hpp>

#include <chrono>

#include "board/blocked_flip.h"
#include "board/board_serializer.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/hop_stop.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course";
constexpr std::size_t kDetailBytes = 2000;

// RFC 3339 in UTC with a capital Z and a fraction only when the time has one.
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  // For example, "2030-01-02T03:04:05+00:00" becomes "2030-01-02T03:04:05Z"; text with any other
  // ending is returned as it came.
  std::string ts = decision_trace::format_decision_ts(now);
  constexpr std::string_view kOffset = "+00:00";
  if (ts.ends_with(kOffset)) ts.replace(ts.size() - kOffset.size(), kOffset.size(), "Z");
  return ts;
}

// An absent detail or branch leaves its key out of the record instead of storing null. A long
// detail is shortened, not refused.
boost::json::object integration_record(const std::string& status,
                                       const std::optional<std::string>& detail,
                                       const std::optional<std::string>& branch) {
  boost::json::object record;
  record["status"] = status;
  if (detail) record["detail"] = boost::json::string(cut_at_char_boundary(*detail, kDetailBytes));
  if (branch) record["branch"] = *branch;
  record["at"] = utc_stamp(std::chrono::system_clock::now());
  return record;
}

// Returns no text when the card is unknown or nothing changed, which tells the caller to skip the
// write and the event.
Result<std::optional<std::string>> stamp(std::string_view text, std::string_view card_id,
                                         const boost::json::object& record) {
  auto board = parse_course_cards(text);
  if (!board)
    return std::unexpected(prefixed("set_card_integration: parse failed: ", board.error()));
  CourseCard* card = find_card(*board, card_id);
  if (!card) return std::optional<std::string>();
  bool changed = false;
  auto it = card->other.find("integration");
  // The whole record is compared, its "at" time included, so the same status stamped at a later
  // time still counts as a change.
  if (it == card->other.end() || it->second != boost::json::value(record)) {
    card->other.insert_or_assign("integration", boost::json::value(record));
    changed = true;
  }
  const auto& status = record.at("status").as_string();
  // The comparison ignores ASCII case, so "Merged" also clears the marks saying that completion
  // could not be verified. The erasures count as a change on their own, even if the record was
  // equal.
  if (ascii_lower(std::string_view(status.data(), status.size())) == "merged") {
    changed |= card->other.erase("completionUnverifiable") > 0;
    changed |= card->other.erase("completionUnverifiableReason") > 0;
  }
  if (!changed) return std::optional<std::string>();
  auto out = agents::serialize_course_cards(*board);
  if (!out)
    return std::unexpected(prefixed("set_card_integration: serialize failed: ", out.error()));
  return std::optional<std::string>(std::move(*out));
}

struct LandingPark {
  std::string text;
  std::string status;
};

// A done card keeps its status and gains a hold; otherwise the flip to blocked is tried.
Result<std::optional<LandingPark>> plan_landing_park(std::string_view text,
                                                     std::string_view card_id,
                                                     std::string_view reason) {
  auto board = parse_course_cards(text);
  if (!board)
    return std::unexpected(
        prefixed("park_card_landing: phases_json parse failed: ", board.error()));
  CourseCard* done = nullptr;
  for (auto& phase : *board) {
    for (auto& card : phase.cards)
      if (card.id() == card_id) {
        if (card.status == kStatusDone) done = &card;
        // Ends the search of this phase only. If the first phase has the id as doing and the
        // second has it as done, the done card in the second is the one held.
        break;
      }
    if (done) break;
  }
  if (done) {
    auto flag = done->other.find("landingBlocked");
    const bool held =
        flag != done->other.end() && flag->second.is_bool() && flag->second.get_bool();
    // Only a hold with the same reason is left alone; a different reason replaces the old one.
    if (held && text_member(done->other, "blockedReason") == reason)
      return std::optional<LandingPark>();
    done->other.insert_or_assign("landingBlocked", boost::json::value(true));
    done->other.insert_or_assign("blockedReason", boost::json::value(boost::json::string(reason)));
    auto out = agents::serialize_course_cards(*board);
    if (!out)
      return std::unexpected(
          prefixed("park_card_landing: phases_json serialize failed: ", out.error()));
    return std::optional<LandingPark>(LandingPark{std::move(*out), std::string(kStatusDone)});
  }
  // The flip works from the original text, since the board parsed above is still unchanged on this
  // path.
  ASSIGN_OR_RETURN(auto flipped,
                   flip_card_to_blocked(
                       text, card_id, reason,
                       {{"blockedSource", boost::json::value(boost::json::string("landing"))}}));
  if (!flipped.second) return std::optional<LandingPark>();
  return std::optional<LandingPark>(
      LandingPark{std::move(flipped.first), std::string(kStatusBlocked)});
}

}  // namespace

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // When text is longer than the limit, text[end] is the first byte left out. While it is a UTF-8
  // continuation byte the cut would split a character, so it moves back. With bytes 61 C3 A9 and
  // limit 2, index 2 holds A9, so the cut moves to 1 and only "a" is kept.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

rt::Task<void> set_card_integration(std::shared_ptr<const db::PoolRegistry> registry,
                                    std::string project_id, std::string card_id, std::string status,
                                    std::optional<std::string> detail,
                                    std::optional<std::string> branch) {
  // Kept until the coroutine returns, so no other holder of this lock can change the board between
  // the read and the write.
  auto guard = co_await course_write_lock().lock();
  auto read = co_await read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "set_card_integration: read failed; skipping", {"project_id", project_id},
            {"card_id", card_id}, {"error", read.error().message()});
    co_return;
  }
  // Built after the lock is gained, so the recorded time does not predate a wait for it.
  const boost::json::object record = integration_record(status, detail, branch);
  auto stamped = stamp(*read, card_id, record);
  if (!stamped) {
    QB_WARN(kTarget, "set_card_integration: mutate failed; skipping", {"project_id", project_id},
            {"card_id", card_id}, {"error", stamped.error().message()});
    co_return;
  }
  if (!*stamped) co_return;
  auto written = co_await write_course_blob(registry, project_id, **stamped, "integration stamp");
  if (!written) {
    QB_WARN(kTarget, "set_card_integration: write failed; skipping emit",
            {"project_id", project_id}, {"card_id", card_id}, {"error", written.error().message()});
    co_return;
  }
  // The status is looked up in the text just written, because a stamp does not change it; done is
  // the fallback when no status can be read.
  emit_course_card_changed(
      {project_id, card_id,
       card_status_in_board(**stamped, card_id).value_or(std::string(kStatusDone))});
}

rt::Task<void> park_card_landing(std::shared_ptr<const db::PoolRegistry> registry,
                                 std::string project_id, std::string card_id, std::string reason) {
  // The plan depends on the text read under this lock, so the lock must cover the write too.
  auto guard = co_await course_write_lock().lock();
  auto read = co_await read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "landing park: read failed; skipping park", {"project_id", project_id},
            {"card_id", card_id}, {"error", read.error().message()});
    co_return;
  }
  auto park = plan_landing_park(*read, card_id, reason);
  if (!park) {
    QB_WARN(kTarget, "landing park: parse/serialize failed; skipping park",
            {"project_id", project_id}, {"card_id", card_id}, {"error", park.error().message()});
    co_return;
  }
  // The hold already stands or the flip changed nothing, so no event or trace is repeated.
  if (!*park) co_return;
  auto written = co_await write_course_blob(registry, project_id, (*park)->text, "landing park");
  if (!written) {
    QB_WARN(kTarget, "landing park: write failed; skipping emit", {"project_id", project_id},
            {"card_id", card_id}, {"error", written.error().message()});
    co_return;
  }
  // Event and trace share this status: done for a held card, blocked for a flipped one. Both come
  // after the write, so neither reports a park that failed to be stored.
  const std::string status = (*park)->status;
  emit_course_card_changed({project_id, card_id, status});
  decision_trace::record_decision_trace("card_landing_parked",
                                        boost::json::object{{"project_id", project_id},
                                                            {"card_id", card_id},
                                                            {"reason", reason},
                                                            {"source", "landing"},
                                                            {"status", status}});
}

}  // namespace qb::course

/*
 * Releases cards that a verdict blocked once the work they depend on is far enough along. A pure
 * sweep parses the board, decides each card against a snapshot of the statuses and returns new
 * text with the released ids. The coroutine around it reads and writes under the course write
 * lock, then announces each released card.
 */
#include "board/verdict_unpark.h"

#include <boost/json/object.hpp>

#include <unordered_map>
#include <vector>

#include "board/board_serializer.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course";

// The text is filled only when at least one id was released; otherwise it stays empty and must not
// be written to the board.
struct Sweep {
  std::string text;
  std::vector<std::string> released;
};

Result<Sweep> sweep(std::string_view text) {
  auto board = parse_course_cards(text);
  if (!board)
    return std::unexpected(
        prefixed("unpark_verdict_blocked: phases_json parse failed: ", board.error()));
  // Statuses before any release: a card released here does not free its
  // dependents until it reaches "done" or "review".
  std::unordered_map<std::string, std::string> statuses;
  // With a duplicate id the first card's status counts, as try_emplace keeps the existing entry.
  for (const auto& phase : *board)
    for (const auto& card : phase.cards)
      if (auto id = card.id()) statuses.try_emplace(std::string(*id), card.status);
  Sweep out;
  for (auto& phase : *board)
    for (auto& card : phase.cards) {
      if (card.status != kStatusBlocked || text_member(card.other, "blockedSource") != "verdict")
        continue;
      // A card without dependencies skips the loop and is released at once.
      bool ready = true;
      // A dependency that is not on the board holds the card back. Suppose A needs B, B needs C,
      // and C is done, with A and B both blocked by a verdict. This sweep releases B, but A stays,
      // because the snapshot still has B as blocked.
      for (const auto& dep : card.depends_on.value_or(std::vector<std::string>{})) {
        auto it = statuses.find(dep);
        if (it == statuses.end() || (it->second != kStatusDone && it->second != kStatusReview))
          ready = false;
      }
      if (!ready) continue;
      card.status = std::string(kStatusUpNext);
      card.other.erase("blockedReason");
      card.other.erase("blockedSource");
      if (auto id = card.id()) out.released.emplace_back(*id);
    }
  if (out.released.empty()) return out;
  auto serialized = agents::serialize_course_cards(*board);
  if (!serialized)
    return std::unexpected(
        prefixed("unpark_verdict_blocked: phases_json serialize failed: ", serialized.error()));
  out.text = std::move(*serialized);
  return out;
}

}  // namespace

rt::Task<void> unpark_verdict_blocked(std::shared_ptr<const db::PoolRegistry> registry,
                                      std::string project_id) {
  // Held across read and write so that no other holder of the lock changes the board in between.
  auto guard = co_await course_write_lock().lock();
  auto read = co_await read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "unpark_verdict_blocked: read failed; skipping sweep",
            {"project_id", project_id}, {"error", read.error().message()});
    co_return;
  }
  auto swept = sweep(*read);
  if (!swept) {
    QB_WARN(kTarget, "unpark_verdict_blocked: parse/serialize failed; skipping sweep",
            {"project_id", project_id}, {"error", swept.error().message()});
    co_return;
  }
  // This check guards the write below, which would otherwise store an empty text as the board.
  if (swept->released.empty()) co_return;
  auto written = co_await write_course_blob(registry, project_id, swept->text, "verdict unpark");
  if (!written) {
    QB_WARN(kTarget, "unpark_verdict_blocked: write failed; skipping emit",
            {"project_id", project_id}, {"error", written.error().message()});
    co_return;
  }
  // One event and one trace entry per card, sent only after the single write that released them
  // all.
  for (const auto& id : swept->released) {
    emit_course_card_changed({project_id, id, std::string(kStatusUpNext)});
    decision_trace::record_decision_trace(
        "card_unparked",
        boost::json::object{
            {"project_id", project_id}, {"card_id", id}, {"source", "verdict-dep-sweep"}});
  }
}

}  // namespace qb::course

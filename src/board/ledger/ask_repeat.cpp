/*
 * Builds the JSON payload and the sentences behind repeat-ask rows, and inserts the reset row. The
 * reset insert exists for a held connection and for a pool; the pooled form runs the other inside
 * its job, so both write the same row. The remaining functions read optional text out of JSON
 * objects and word the answers of a refused board move.
 */
#include "board/ledger/ask_repeat.h"

#include "board/ledger/planning_ledger.h"
#include "util/json/write.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::ledger {

namespace {

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so skipping them counts characters and lets
    // a cut fall just before a lead byte. With limit 1, "éa" is three bytes: byte 0 is counted,
    // byte 1 skipped, and byte 2 ends the result at two bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested before counting, so a text of exactly `limit` characters runs to the end and comes
    // back whole.
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

std::string ask_repeat_payload(std::string_view phase_id, std::string_view phase_title,
                               std::string_view kind, std::uint32_t epoch_count) {
  // Cut once, so the summary and the title member carry the same shortened text. It is a view into
  // phase_title, not a copy.
  const std::string_view title = first_chars(phase_title, kAskRepeatTitleChars);
  // A kind other than the reset one gets the match sentence: title Login with count 3 reads:
  // Repeat ask matched "Login" (3 so far).
  const std::string summary = kind == kAskRepeatReset
                                  ? "Repeat count cleared for " + quoted(title) + "."
                                  : "Repeat ask matched " + quoted(title) + " (" +
                                        std::to_string(epoch_count) + " so far).";
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("askRepeatKind");
  w.string(kind);
  w.key("askRepeatPhaseId");
  w.string(phase_id);
  w.key("askRepeatPhaseTitle");
  w.string(title);
  w.key("askRepeatEpochCount");
  w.number(static_cast<std::uint64_t>(epoch_count));
  w.key("summary");
  w.string(summary);
  w.end_object();
  return out;
}

Result<void> record_ask_repeat_reset(db::Connection& conn, std::string_view project_id,
                                     const AskRepeatResetRequest& request) {
  const std::string payload =
      ask_repeat_payload(request.phase_id, request.phase_title, kAskRepeatReset, 0);
  auto id = planning_ledger_insert(conn, project_id, "decision", kAskRepeatActor, payload);
  if (!id) return std::unexpected(id.error());
  return {};
}

rt::Task<Result<void>> record_ask_repeat_reset(db::PoolHandle pool, std::string project_id,
                                               AskRepeatResetRequest request) {
  // The job holds its own copies of both arguments. Its db::Connection& parameter selects the
  // overload above, so this is no recursion.
  auto job = [project_id, request](db::Connection& conn) {
    return record_ask_repeat_reset(conn, project_id, request);
  };
  co_return co_await pool.run(std::move(job));
}

std::string phase_display_name(const boost::json::object& phase) {
  if (auto name = json_string_field(phase, "name"); name && !trim_white_space(*name).empty())
    return *name;
  return "this phase";
}

MoveRefusal move_refusal_depends(std::string_view moved, std::string_view blocking) {
  return {"Cannot move " + quoted(moved) + " ahead of " + quoted(blocking) +
              ". It depends on that work finishing first.",
          0};
}

MoveRefusal move_refusal_started(std::string_view name) {
  return {"Cannot move " + quoted(name) + ". Work that has already started keeps its place.", 2};
}

std::optional<std::string> json_string_field(const boost::json::object& object,
                                             std::string_view key) {
  // A missing member, a null and a number give the same empty result, so callers cannot tell them
  // apart. The text is copied and may outlive the object.
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<std::string> milestone_id_of(const boost::json::object& object) {
  auto id = json_string_field(object, "milestoneId");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

}  // namespace qb::ledger

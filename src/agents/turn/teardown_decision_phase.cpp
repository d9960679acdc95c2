// The turn's decision as one "decision" row, and decisions.md regenerated.

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json.hpp>

#include <map>
#include <utility>

#include "agents/turn/teardown_decisions.h"
#include "agents/turn/teardown_phases.h"
#include "board/board_helpers.h"
#include "board/course_card_roles.h"
#include "board/course_store.h"
#include "board/ledger/decisions_md.h"
#include "board/ledger/narration.h"
#include "board/ledger/planning_ledger.h"
#include "core/decision_trace/decision_trace.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::agents::turn {

namespace {

// Looks for a decision marker in the turn's text, joins it with the verdict attributed to the
// turn, and appends at most one ledger row. The marker is traced first, even when nothing follows
// from it; then a mode chooses between a verdict row, a marker row, regeneration alone, or
// stopping. Decisions and references already handled in this turn are recognised through sets in
// TurnState. The retry bound for refusals runs after this work, however it ended.
constexpr std::string_view kTarget = "quillbark::agents::turn";
// Counted in characters, so a cut does not split a UTF-8 sequence.
constexpr std::size_t kRowTextChars = 200;

// Counts code points by skipping continuation bytes, those of the form 10xxxxxx: the two bytes C3
// A9 count as one. Used for the trace's sizes.
std::uint64_t chars(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The record carries the marker's detail_ref as reference_id, the key under which recorded
// references are remembered.
TurnDecisionRecord record_of(const markers::DecisionMarker& marker) {
  return {.summary = marker.summary,
          .detail = marker.detail,
          .impact = marker.impact,
          .refs = marker.refs,
          .reference_id = marker.detail_ref};
}

std::string_view role_display(VerdictSeat seat) {
  switch (seat) {
    case VerdictSeat::Reviewer:
      return "Reviewer";
    case VerdictSeat::Tester:
      return "Tester";
    case VerdictSeat::Designer:
      return "Designer";
  }
  // Reached only by a value outside the enumerators; it gives such a seat a name instead of
  // running off the end of the function.
  return "Reviewer";
}

rt::Task<void> record_turn_decision(const TurnSpawn* spawn, TurnState* state) {
  const std::string project = *spawn->project_id;
  // The accumulated text is tried first and the tail only when it holds no marker. `source` notes
  // which one answered, for the trace.
  std::optional<markers::DecisionMarker> marker = markers::parse_turn_decision(state->turn_text);
  std::string source = marker ? "accum" : "none";
  if (!marker) {
    marker = markers::parse_turn_decision(state->turn_tail);
    if (marker) source = "marker_tail";
  }
  const SeatVerdict* verdict = state->teardown.verdicts.attributed();
  std::optional<TurnDecisionRecord> decision;
  if (marker) decision = record_of(*marker);
  // True when a decision with the same key is already in seen_decisions; it must not get a second
  // marker row.
  const bool flushed = decision && state->seen_decisions.contains(decision_key(*decision));
  // Has to be worked out before the reference is inserted into recorded_references below; after
  // that the answer would always be yes.
  const bool claimed = decision && decision->reference_id &&
                       state->teardown.recorded_references.contains(*decision->reference_id);
  // Built before the reference is hydrated, so it shows what the turn's text itself contained.
  boost::json::object trace{
      {"accum_chars", chars(state->turn_text)},
      {"already_flushed", flushed},
      {"has_detail_ref", decision && decision->reference_id.has_value()},
      {"marker_seen", decision.has_value()},
      {"marker_source", source},
      {"marker_tail_chars", chars(state->turn_tail)},
      {"role_id", spawn->role_id ? boost::json::value(*spawn->role_id) : nullptr},
      {"trace_claimed", claimed},
      {"turn_completed", state->result_seen}};
  if (decision && decision->reference_id)
    trace["reference_id"] =
        std::string(first_utf8_chars(*decision->reference_id, kReferenceIdTraceChars));
  decision_trace::record_decision_trace("decision_marker_parse", trace);
  // The same trace goes to the session's transcript when there is one.
  if (spawn->transcript)
    decision_trace::append_session_decision(*spawn->transcript, spawn->session_id,
                                            "decision_marker_parse", trace);

  enum class Mode { Verdict, Marker, RegenerateOnly, Skip };
  // A verdict wins over everything, so it gets its row even when its decision was flushed earlier.
  // Without a verdict a new decision gets a marker row, a flushed one only refreshes decisions.md,
  // and a turn with neither ends here.
  const Mode mode = verdict    ? Mode::Verdict
                    : decision ? (flushed ? Mode::RegenerateOnly : Mode::Marker)
                               : Mode::Skip;
  if (mode == Mode::Skip) co_return;
  if (decision) {
    const bool already = claimed;
    // Remembered before the wait, so a later look in this teardown finds the reference taken.
    // `already` passes on whether it was taken before.
    if (decision->reference_id) state->teardown.recorded_references.insert(*decision->reference_id);
    // Copies, because the coroutine takes its arguments by move while project and the session id
    // are needed again below.
    TurnDecisionRecord given = *decision;
    std::string project_id = project;
    std::string session = spawn->session_id;
    decision = co_await hydrate_decision_reference(std::move(given), spawn->app,
                                                   std::move(project_id), kDecisionDetailCap,
                                                   spawn->transcript, std::move(session), already);
  }
  // A verdict row is signed with the seat's display name, a marker row with the raw role id or
  // "agent".
  const std::string actor =
      verdict ? std::string(role_display(verdict->seat)) : spawn->role_id.value_or("agent");
  auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
  std::string payload;
  if (mode == Mode::Verdict) {
    // The first telling line of the turn; it also stands in for summary and detail when the turn
    // gave no decision.
    const std::string text = decision_row_text(state->turn_text);
    // The map sorts its keys, so members are serialized alphabetically whatever the order they are
    // added in, with card_id ahead of detail.
    std::map<std::string, boost::json::value> members{
        {"role", boost::json::value(actor)},
        {"verdict", boost::json::value(verdict->display().value_or("Indeterminate"))},
        {"provenance", boost::json::value(provenance_name(verdict->provenance))},
        {"text", boost::json::value(text)},
        {"summary", boost::json::value(decision ? decision->summary : text)},
        {"detail", boost::json::value(decision ? decision->detail : text)},
        {"seat", boost::json::value(seat_name(verdict->seat))},
        {"session_id", boost::json::value(spawn->session_id)}};
    // A flushed decision still lends its summary and detail to the verdict row, but not its impact
    // and refs.
    if (decision && !flushed) {
      if (decision->impact) members["impact"] = boost::json::value(*decision->impact);
      if (decision->refs) {
        boost::json::array refs;
        for (const auto& ref : *decision->refs) refs.emplace_back(ref);
        members["refs"] = std::move(refs);
      }
    }
    std::optional<std::string> card = spawn->bound_card_id;
    // A turn not bound to a card is matched through its role on the board. If the board cannot be
    // read or has no card for the role, the row goes out without card_id.
    if ((!card || card->empty()) && registry && spawn->role_id) {
      auto board = co_await course::read_course_blob(registry, project);
      if (board) card = course::course_card_lookup(*board, *spawn->role_id);
    }
    if (card && !card->empty()) members["card_id"] = boost::json::value(*card);
    boost::json::object object;
    for (auto& [key, value] : members) object[key] = std::move(value);
    payload = boost::json::serialize(object);
  } else if (mode == Mode::Marker) {
    // Marker mode is chosen only when a decision was found.
    payload = decision_payload_json(actor, *decision);
  }
  auto pool = db::app_pool(spawn->app);
  if (!pool) {
    QB_WARN(kTarget,
            ".quillbark decision: DbInstances state unavailable; skipping ledger write (non-fatal)",
            {"project_id", project});
    co_return;
  }
  // RegenerateOnly has left `payload` empty, so it must not reach the append.
  if (mode != Mode::RegenerateOnly) {
    std::string event = "decision";
    std::string who = actor;
    std::string project_id = project;
    auto appended = co_await ledger::planning_ledger_append(
        *pool, std::move(project_id), std::move(event), std::move(who), std::move(payload));
    // A failed append does not end the phase; decisions.md is still regenerated from what the
    // ledger holds.
    if (!appended)
      QB_WARN(kTarget, ".quillbark decision: ledger append failed (non-fatal)",
              {"project_id", project}, {"error", appended.error().message()});
  }
  // Starts out as an error so that a missing registry takes the same warning path as a root that
  // cannot be resolved.
  Result<std::filesystem::path> root = fail(ErrorKind::NotFound, "DbInstances not registered");
  if (registry) root = co_await course::resolve_project_root(registry, project);
  if (!root) {
    QB_WARN(kTarget,
            ".quillbark/decisions.md: project root unresolved; the ledger row above was still "
            "recorded, decisions.md regeneration skipped (non-fatal, behaviour change on this "
            "failure path per plan 232-01)",
            {"project_id", project}, {"error", root.error().message()});
    co_return;
  }
  // Comes after the awaited append, so the new row is there to be read. The regeneration is
  // scheduled, not awaited.
  ledger::schedule_decisions_md_regeneration(*pool, project, *root);
}

// The bound runs second and also after each early return of the recording, so a turn without a
// decision still reaches it.
rt::Task<void> decision_and_bound(const TurnSpawn* spawn, TurnState* state) {
  co_await record_turn_decision(spawn, state);
  co_await refusal_retry_bound(spawn, state);
}

}  // namespace

// The first line that is neither blank nor narration, trimmed and cut to 200 characters: "\n
// Tests pass \nmore" gives "Tests pass" if that is not narration. Empty when no line qualifies.
std::string decision_row_text(std::string_view turn_text) {
  std::size_t at = 0;
  while (at <= turn_text.size()) {
    std::size_t end = turn_text.find('\n', at);
    if (end == std::string_view::npos) end = turn_text.size();
    const std::string_view line = trim_white_space(turn_text.substr(at, end - at));
    if (!line.empty() && !ledger::is_narration_line(line))
      return std::string(first_utf8_chars(line, kRowTextChars));
    // Steps over the line break. On the last line `end` is the size, so `at` becomes size + 1 and
    // the loop ends; an empty text gets one pass.
    at = end + 1;
  }
  return {};
}

// The task holds pointers into `context`, which must stay alive until it completes.
rt::Task<void> decision_ledger_phase(TurnContext& context) {
  return decision_and_bound(&context.spawn, &context.state);
}

}  // namespace qb::agents::turn

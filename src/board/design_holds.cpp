/*
 * Parks, releases and records design holds by parsing a board's JSON text, changing cards or
 * phases in memory and serialising the result. A hold lives on the card itself: status "blocked"
 * with blockedSource, blockedReason, designPhase and, for a design-first hold, designRun.
 * Releasing looks for the same values that parking stored, so both sides must trim keys and run
 * ids alike. Run ends and decisions are kept on the phase, in designFirst and designDecision, and
 * are found again by run id or by the key from phase_key_of. Some readers work on raw JSON values
 * instead of a Board and answer unreadable input with an empty result.
 */
#include "board/design_holds.h"

#include <algorithm>
#include <array>

#include "board/blocked_flip.h"
#include "board/board_phases.h"
#include "board/board_serializer.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::course {

namespace {

namespace bj = boost::json;

// The closed set of outcomes that record_design_first_end accepts; any other text is refused
// before the board is even parsed.
constexpr std::array<std::string_view, 6> kRunOutcomes{"completed", "empty",       "timed-out",
                                                       "stopped",   "interrupted", "start-failed"};

bool is_design_source(std::string_view source) {
  return source == kDesignFirstSource || source == kDesignDecisionSource;
}

// Keeps the kind of the cause, so callers can still branch on it, and puts the step in front of
// the message, as in "record_auto_decision: serialize failed: ...".
Error step_error(std::string_view step, std::string_view what, const Error& cause) {
  return Error(cause.kind(), std::string(step) + ": " + std::string(what) +
                                 " failed: " + std::string(cause.message()));
}

Result<Board> parse_for(std::string_view step, std::string_view board) {
  auto parsed = parse_course_cards(board);
  if (!parsed) return std::unexpected(step_error(step, "phases_json parse", parsed.error()));
  return parsed;
}

// Reports the board as changed without comparing anything, so a step may come here only after it
// has really altered the board.
DesignStep serialize_for(std::string_view step, const Board& board) {
  auto text = agents::serialize_course_cards(board);
  if (!text) return std::unexpected(step_error(step, "serialize", text.error()));
  return std::pair{std::move(*text), true};
}

DesignStep unchanged(std::string_view board) {
  return std::pair{std::string(board), false};
}

// A blank member counts as absent, which lets phase_key_of and phase_title_of fall through to
// their next candidate.
std::optional<std::string> trimmed_member(const OtherMembers& members, std::string_view name) {
  auto text = text_member(members, name);
  if (!text) return std::nullopt;
  auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Unlike trimmed_member, this keeps a blank text as a present but empty string, so callers that
// need a real run id must test for both none and empty.
std::optional<std::string> trimmed_opt(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(trim_white_space(*text));
}

bj::value text_value(std::string_view text) {
  return bj::value(bj::string(text));
}

}  // namespace

// Validates its arguments before parsing, so a bad source, key or run id is reported even when the
// board is unreadable. A card that is done, or blocked for another reason, is left alone; one
// already held by the same source is refreshed in place; any other case goes to
// flip_card_to_blocked.
DesignStep park_card_design_hold(std::string_view board, std::string_view card_id,
                                 std::string_view reason, std::string_view source,
                                 std::string_view phase_key,
                                 std::optional<std::string_view> run_id) {
  constexpr std::string_view kStep = "park_card_design_hold";
  if (!is_design_source(source))
    return fail(ErrorKind::InvalidInput,
                "park_card_design_hold: unknown source " + std::string(source));
  const std::string key(trim_white_space(phase_key));
  if (key.empty()) return fail(ErrorKind::InvalidInput, "park_card_design_hold: empty phase key");
  std::optional<std::string> run;
  // A run id passed with a design-decision hold is ignored: run stays empty, because that hold
  // belongs to a phase and not to one run.
  if (source == kDesignFirstSource) {
    run = trimmed_opt(run_id);
    if (!run || run->empty())
      return fail(ErrorKind::InvalidInput,
                  "park_card_design_hold: a design-first park needs a run id");
  }
  ASSIGN_OR_RETURN(Board phases, parse_for(kStep, board));
  CourseCard* card = find_card(phases, card_id);
  if (card && card->status == kStatusDone) return unchanged(board);
  if (card && card->status == kStatusBlocked) {
    // A blocked card without a blockedSource differs from every source too, so a block set by
    // something else is never taken over.
    if (text_member(card->other, "blockedSource") != source) return unchanged(board);
    auto as_opt = [&](std::string_view name) -> std::optional<std::string> {
      auto text = text_member(card->other, name);
      return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
    };
    // Parking twice with equal values must not count as a change. For a design-decision hold run
    // is none, so a leftover designRun on the card makes the comparison fail and is erased below.
    if (text_member(card->other, "blockedReason") == reason &&
        text_member(card->other, "designPhase") == std::optional<std::string_view>(key) &&
        as_opt("designRun") == run)
      return unchanged(board);
    card->other["blockedReason"] = text_value(reason);
    card->other["designPhase"] = text_value(key);
    if (run)
      card->other["designRun"] = text_value(*run);
    else
      card->other.erase("designRun");
    return serialize_for(kStep, phases);
  }
  // The original text can be handed on here because the parsed board has not been modified on this
  // path. A card id that was not found also arrives here, and flip_card_to_blocked decides the
  // answer.
  ExtraMembers extra{{"blockedSource", text_value(source)}, {"designPhase", text_value(key)}};
  if (run) extra.emplace_back("designRun", text_value(*run));
  return flip_card_to_blocked(board, card_id, reason, extra);
}

DesignStep record_auto_decision(std::string_view board, std::string_view phase_key,
                                std::string_view choice, std::string_view at) {
  constexpr std::string_view kStep = "record_auto_decision";
  if (choice != "skipped-autonomous" && choice != "skipped-never-ask")
    return fail(ErrorKind::InvalidInput,
                "record_auto_decision: " + std::string(choice) + " is not a skip");
  ASSIGN_OR_RETURN(Board phases, parse_for(kStep, board));
  // Only the first open phase can take the decision. If the caller's key names another phase, for
  // instance because the board moved on in the meantime, the step changes nothing.
  auto open = agents::first_open_phase_index(phases);
  if (!open) return unchanged(board);
  CoursePhase& phase = phases[*open];
  auto key = phase_key_of(phase);
  // read_design_decision ignores a decision stored under a different key. With phaseKey "p1" on a
  // phase whose key is now "p2", the old record does not block this one and is overwritten.
  if (!key || *key != trim_white_space(phase_key) || read_design_decision(phase))
    return unchanged(board);
  phase.other["designDecision"] = design_decision_value(choice, at, *key);
  return serialize_for(kStep, phases);
}

DesignStep record_design_first_end(std::string_view board, std::string_view run_id,
                                   std::string_view outcome, std::string_view ended_at) {
  constexpr std::string_view kStep = "record_design_first_end";
  if (std::find(kRunOutcomes.begin(), kRunOutcomes.end(), outcome) == kRunOutcomes.end())
    return fail(ErrorKind::InvalidInput,
                "record_design_first_end: " + std::string(outcome) + " is not an outcome");
  ASSIGN_OR_RETURN(Board phases, parse_for(kStep, board));
  auto index = find_design_first_phase(phases, trim_white_space(run_id));
  if (!index) return unchanged(board);
  // as_object cannot fail here: find_design_first_phase returns an index only if parse_run_ref
  // accepted the member, and that requires an object.
  auto& record = phases[*index].other["designFirst"].as_object();
  auto ref = parse_run_ref(&phases[*index].other["designFirst"]);
  if (ref && ref->state == "finished") return unchanged(board);
  // Writes into the existing record, so runId, attempt and other members survive. The state has to
  // become "finished", as the check above relies on it to keep a later end from replacing this
  // one.
  record["state"] = "finished";
  record["outcome"] = text_value(outcome);
  record["endedAt"] = text_value(ended_at);
  return serialize_for(kStep, phases);
}

// Prepares the scope for release_design_cards, which compares exactly. A key of " p1 " becomes
// "p1"; a blank run id becomes an empty string, which a design-first release treats like a missing
// one.
DesignScope trimmed_text_pair(std::string_view phase_key, std::optional<std::string_view> run_id) {
  return {std::string(trim_white_space(phase_key)), trimmed_opt(run_id)};
}

Result<std::pair<std::string, std::vector<std::string>>> release_design_cards(
    std::string_view board, std::string_view source, const DesignScope& scope) {
  constexpr std::string_view kStep = "release_design_cards";
  ASSIGN_OR_RETURN(Board phases, parse_for(kStep, board));
  std::vector<std::string> released;
  const bool first = source == kDesignFirstSource;
  // An incomplete scope releases nothing instead of matching loosely. This comes after the parse,
  // so an unreadable board is still an error.
  if (scope.phase_key.empty() || !is_design_source(source) ||
      (first && (!scope.run_id || scope.run_id->empty())))
    return std::pair{std::string(board), released};
  for (auto& phase : phases) {
    for (auto& card : phase.cards) {
      // Matches the designPhase stored on the card, not the phase that contains it, so a held card
      // that was moved to another phase is still released.
      if (card.status != kStatusBlocked || text_member(card.other, "blockedSource") != source ||
          text_member(card.other, "designPhase") != scope.phase_key)
        continue;
      // Holds of another run of the same phase stay: releasing "r1" leaves a card whose designRun
      // is "r2" blocked. Design-decision releases skip this test.
      if (first && text_member(card.other, "designRun") != *scope.run_id) continue;
      card.status = std::string(kStatusUpNext);
      // All four hold members go together with the status, so no stale source or run id remains on
      // a card that is up next.
      for (std::string_view name : {"blockedSource", "blockedReason", "designPhase", "designRun"})
        card.other.erase(std::string(name));
      if (auto id = card.id()) released.emplace_back(*id);
    }
  }
  if (released.empty()) return std::pair{std::string(board), released};
  auto text = agents::serialize_course_cards(phases);
  if (!text) return std::unexpected(step_error(kStep, "serialize", text.error()));
  return std::pair{std::move(*text), std::move(released)};
}

std::vector<DesignFirstHeldCard> design_first_held_cards(std::string_view board) {
  std::vector<DesignFirstHeldCard> out;
  auto value = json::parse(board);
  if (!value || !value->is_array()) return out;
  for (const auto& phase : value->get_array()) {
    for (const auto& card : phase_cards_array(phase)) {
      // Status and source are compared as stored, while the three values below are trimmed. A card
      // with one of those missing or blank is left out, since it could not be matched to a run.
      if (card_text_of(card, "status") != "blocked" ||
          blocked_source_of(card) != kDesignFirstSource)
        continue;
      auto id = json_string_field(card, "id");
      auto design_phase = json_string_field(card, "designPhase");
      auto design_run = json_string_field(card, "designRun");
      if (id && design_phase && design_run) out.push_back({*id, *design_phase, *design_run});
    }
  }
  return out;
}

// Accepts a null pointer. Only a text runId is required; a missing or mistyped state or attempt
// keeps its default, "starting" or 0, and the outcome stays none.
std::optional<RunRef> parse_run_ref(const bj::value* value) {
  const auto* record = value ? value->if_object() : nullptr;
  const auto* run_id = record ? record->if_contains("runId") : nullptr;
  if (!run_id || !run_id->is_string()) return std::nullopt;
  RunRef ref;
  ref.run_id = std::string(run_id->get_string());
  if (const auto* state = record->if_contains("state"); state && state->is_string())
    ref.state = std::string(state->get_string());
  if (const auto* outcome = record->if_contains("outcome"); outcome && outcome->is_string())
    ref.outcome = std::string(outcome->get_string());
  if (const auto* attempt = record->if_contains("attempt")) {
    // The JSON library holds an integer as signed or unsigned depending on its size and origin, so
    // both are read. An attempt of 3 gives 3 either way, while -1 or 2.5 leaves 0.
    if (attempt->is_uint64())
      ref.attempt = attempt->get_uint64();
    else if (attempt->is_int64() && attempt->get_int64() >= 0)
      ref.attempt = static_cast<std::uint64_t>(attempt->get_int64());
  }
  return ref;
}

std::optional<std::size_t> find_design_first_phase(const Board& phases, std::string_view run_id) {
  for (std::size_t i = 0; i < phases.size(); ++i) {
    auto found = phases[i].other.find("designFirst");
    if (found == phases[i].other.end()) continue;
    auto ref = parse_run_ref(&found->second);
    if (ref && ref->run_id == run_id) return i;
  }
  return std::nullopt;
}

bj::object design_decision_value(std::string_view choice, std::string_view at,
                                 std::string_view phase_key) {
  return bj::object{{"choice", choice}, {"at", at}, {"phaseKey", phase_key}};
}

// Compares the recorded phaseKey with the key the phase has now, so a decision lapses when the key
// changes. A missing "at" does not invalidate it and reads as an empty text.
std::optional<DesignDecision> read_design_decision(const CoursePhase& phase) {
  auto key = phase_key_of(phase);
  auto found = phase.other.find("designDecision");
  if (!key || found == phase.other.end() || !found->second.is_object()) return std::nullopt;
  const auto& record = found->second.get_object();
  const auto* choice = record.if_contains("choice");
  const auto* recorded_key = record.if_contains("phaseKey");
  if (!choice || !choice->is_string() || !recorded_key || !recorded_key->is_string() ||
      recorded_key->get_string() != *key)
    return std::nullopt;
  DesignDecision decision{std::string(choice->get_string()), "", *key};
  if (const auto* at = record.if_contains("at"); at && at->is_string())
    decision.at = std::string(at->get_string());
  return decision;
}

// The first non-blank candidate wins: stableKey "  ", id "p-2" and name "Setup" give "p-2". Stored
// holds and decisions carry this key, so another order here would detach them from their phases.
std::optional<std::string> phase_key_of(const CoursePhase& phase) {
  for (std::string_view name : {"stableKey", "id", "name", "title"})
    if (auto key = trimmed_member(phase.other, name)) return key;
  return std::nullopt;
}

std::optional<std::string> phase_title_of(const CoursePhase& phase) {
  for (std::string_view name : {"name", "title"})
    if (auto title = trimmed_member(phase.other, name)) return title;
  return std::nullopt;
}

std::optional<std::string> active_phase_key(std::string_view board) {
  auto phases = parse_course_cards(board);
  if (!phases) return std::nullopt;
  auto open = agents::first_open_phase_index(*phases);
  if (!open) return std::nullopt;
  return phase_key_of((*phases)[*open]);
}

// The elements are copies, so the result stays usable after the parsed document is gone, and
// changing them does not change the board.
std::vector<bj::value> phase_cards_array(const bj::value& phase) {
  const auto* record = phase.if_object();
  const auto* cards = record ? record->if_contains("cards") : nullptr;
  if (!cards || !cards->is_array()) return {};
  return {cards->get_array().begin(), cards->get_array().end()};
}

std::optional<std::string> json_string_field(const bj::value& value, std::string_view name) {
  auto text = card_text_of(value, name);
  if (!text) return std::nullopt;
  auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Gives the text untrimmed, even when blank. Use json_string_field where blank should mean absent.
std::optional<std::string> card_text_of(const bj::value& card, std::string_view name) {
  const auto* record = card.if_object();
  const auto* member = record ? record->if_contains(name) : nullptr;
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

std::optional<std::string> blocked_source_of(const bj::value& card) {
  return card_text_of(card, "blockedSource");
}

bool card_held_by(const std::vector<bj::value>& cards, std::string_view card_id,
                  std::string_view source) {
  // The search goes on past a card that has the id but is not held, so with duplicate ids one held
  // card is enough. A card without an id never matches, not even an empty card_id.
  for (const auto& card : cards)
    if (card_text_of(card, "id") == card_id && card_text_of(card, "status") == "blocked" &&
        blocked_source_of(card) == source)
      return true;
  return false;
}

}  // namespace qb::course

/*
 * Reads the marker lines out of agent text and sorts what they say. append_marker_transcript
 * builds the text from events, marker_values collects the values behind a prefix, and the parsers
 * differ mainly in which value they take: first, last, or last usable. Task markers have their own
 * parser, because they may stand inside a line; sift_task_markers and withhold_card_done_markers
 * then split its list by what is already known and by the turn's own card. The functions keep no
 * state, so callers pass in the known done and doing sets.
 */
#include "agents/turn/markers.h"

#include <boost/json.hpp>

#include <algorithm>

#include "util/text.h"

namespace qb::agents::markers {

namespace {

constexpr std::size_t kShortCap = 200;
constexpr std::size_t kTurnDecisionCap = 8000;
constexpr std::size_t kMaxRefs = 32;

template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  // Visits empty lines as well: "a\n" yields "a" and "", and an empty text yields one empty line.
  // A carriage return before the line break is dropped.
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

bool starts_with_ascii_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  return ascii_lower(line.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(first_utf8_chars(text, n));
}

// The last marker value, upper-cased; none without a marker line.
std::optional<std::string> last_upper_value(std::string_view text, std::string_view prefix) {
  const auto values = marker_values(text, prefix);
  if (values.empty()) return std::nullopt;
  // The last line counts even when its value is empty, so a bare prefix at the end hides an
  // earlier value.
  return ascii_upper(values.back());
}

// A missing key, a value that is not a string and a blank string all give none, so callers need
// only one test.
std::optional<std::string> trimmed_string(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = trim_white_space(std::string_view(value->as_string()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

// The values are views into text, which must outlive them. An empty value is kept, and callers
// that don't want it skip it themselves.
std::vector<std::string_view> marker_values(std::string_view text, std::string_view prefix) {
  std::vector<std::string_view> values;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view trimmed = trim_white_space(line);
    if (!starts_with_ascii_ci(trimmed, prefix)) return;
    values.push_back(trim_white_space(trimmed.substr(prefix.size())));
  });
  return values;
}

std::vector<TaskMarker> parse_task_markers(std::string_view text) {
  static constexpr std::string_view kStripped = "`*_.):;,";
  std::vector<TaskMarker> markers;
  for_each_line(text, [&](std::string_view line) {
    // Unlike the other markers this one may stand anywhere in its line.
    const auto at = ascii_lower(line).find(kTaskPrefix);
    if (at == std::string::npos) return;
    // The position was found in a lower-cased copy but cuts the original line, so the card id
    // keeps its case.
    std::string_view rest = trim_white_space(line.substr(at));
    rest = trim_white_space(rest.substr(kTaskPrefix.size()));
    // Peels off Markdown and sentence punctuation behind the status: "- `quillbark_task: C-12
    // done`." leaves "C-12 done`.", then "C-12 done".
    while (!rest.empty() && kStripped.find(rest.back()) != std::string_view::npos)
      rest.remove_suffix(1);
    rest = trim_white_space(rest);
    // Splits at the last blank, so a card id may itself contain blanks: "Login page done" gives
    // the card "Login page".
    const auto space = rest.find_last_of(" \t");
    if (space == std::string_view::npos) return;
    std::string card(trim_white_space(rest.substr(0, space)));
    std::string status = ascii_lower(trim_white_space(rest.substr(space + 1)));
    if (card.empty() || (status != "done" && status != "doing")) return;
    TaskMarker marker{std::move(card), std::move(status)};
    // Only an identical pair is a duplicate; "doing" and "done" for one card both stay, in text
    // order.
    if (std::ranges::find(markers, marker) == markers.end()) markers.push_back(std::move(marker));
  });
  return markers;
}

// Keeps only markers that move a card forward. Done is final: a later "doing" is reported as a
// regression, once for each such marker. With both sets empty, doing, done, doing for C-1 gives
// the transitions doing and done, and one regression.
SiftedMarkers sift_task_markers(const std::vector<TaskMarker>& markers,
                                const std::set<std::string, std::less<>>& already_done,
                                const std::set<std::string, std::less<>>& already_doing) {
  SiftedMarkers out;
  std::set<std::string, std::less<>> done_in_pass;
  std::set<std::string, std::less<>> doing_in_pass;
  for (const auto& marker : markers) {
    const bool done_before =
        already_done.contains(marker.card_id) || done_in_pass.contains(marker.card_id);
    if (marker.status == "done") {
      if (done_before) continue;
      done_in_pass.insert(marker.card_id);
      out.transitions.push_back(marker);
      continue;
    }
    if (done_before) {
      out.regressions.push_back(marker.card_id);
      continue;
    }
    if (already_doing.contains(marker.card_id) || doing_in_pass.contains(marker.card_id)) continue;
    doing_in_pass.insert(marker.card_id);
    out.transitions.push_back(marker);
  }
  return out;
}

WithheldMarkers withhold_card_done_markers(const std::vector<TaskMarker>& markers,
                                           const std::optional<std::string>& card_id,
                                           bool enabled) {
  WithheldMarkers out;
  // Without a card id, or with an empty one, nothing is withheld. Otherwise only "done" for that
  // very card is held back; its "doing" and other cards' markers pass through in order.
  const bool active = enabled && card_id && !card_id->empty();
  for (const auto& marker : markers) {
    if (active && marker.status == "done" && marker.card_id == *card_id)
      out.withheld.push_back(marker);
    else
      out.kept.push_back(marker);
  }
  return out;
}

// An unknown word on the last line gives none; an earlier valid line is not used instead.
std::optional<TurnDisposition> parse_disposition_marker(std::string_view text) {
  const auto value = last_upper_value(text, kDispositionPrefix);
  if (!value) return std::nullopt;
  if (*value == "DONE-NO-DOWNSTREAM") return TurnDisposition::DoneNoDownstream;
  if (*value == "NEEDS-USER") return TurnDisposition::NeedsUser;
  if (*value == "PROCEED") return TurnDisposition::Proceed;
  return std::nullopt;
}

// An absent marker equals neither literal, so it reads as Approve, as does any other value.
ReviewVerdict parse_verdict_marker(std::string_view text) {
  const auto value = last_upper_value(text, kVerdictPrefix);
  if (value == "REQUEST_CHANGES_TRIVIAL") return ReviewVerdict::RequestChangesTrivial;
  if (value == "REQUEST_CHANGES") return ReviewVerdict::RequestChanges;
  return ReviewVerdict::Approve;
}

// The last usable line wins. A line with broken JSON, a value that is not an object, or none of
// the three text fields is skipped and leaves an earlier find in place.
std::optional<DecisionMarker> parse_decision_marker(std::string_view text,
                                                    std::size_t detail_cap) {
  std::optional<DecisionMarker> found;
  for (std::string_view value : marker_values(text, kDecisionPrefix)) {
    if (value.empty()) continue;
    boost::system::error_code ec;
    auto parsed = boost::json::parse(value, ec);
    if (ec || !parsed.is_object()) continue;
    const auto& object = parsed.as_object();
    auto summary = trimmed_string(object, "summary");
    auto detail = trimmed_string(object, "detail");
    auto detail_ref = trimmed_string(object, "detail_ref");
    if (!summary && !detail && !detail_ref) continue;
    DecisionMarker marker;
    // Summary and detail stand in for each other, each under its own cap: {"detail":"x"} sets both
    // to "x". With only a detail_ref, both are empty.
    marker.summary = first_chars(summary ? *summary : detail.value_or(""), kShortCap);
    marker.detail = first_chars(detail ? *detail : summary.value_or(""), detail_cap);
    marker.impact = trimmed_string(object, "impact");
    if (const auto* refs = object.if_contains("refs"); refs && refs->is_array()) {
      std::vector<std::string> kept;
      for (const auto& element : refs->as_array()) {
        // Counts kept entries, so blanks and elements that are not strings don't use up the limit.
        if (kept.size() == kMaxRefs) break;
        if (!element.is_string()) continue;
        std::string_view ref = trim_white_space(std::string_view(element.as_string()));
        if (!ref.empty()) kept.push_back(first_chars(ref, kShortCap));
      }
      // A list with nothing usable leaves refs unset rather than empty.
      if (!kept.empty()) marker.refs = std::move(kept);
    }
    marker.detail_ref = std::move(detail_ref);
    found = std::move(marker);
  }
  return found;
}

std::optional<DecisionMarker> parse_turn_decision(std::string_view text) {
  return parse_decision_marker(text, kTurnDecisionCap);
}

// The first value that is not empty wins here, unlike in parse_request_marker, where the last one
// does.
std::optional<std::string> parse_gotcha_marker(std::string_view text) {
  for (std::string_view value : marker_values(text, kGotchaPrefix))
    if (!value.empty()) return first_chars(value, kShortCap);
  return std::nullopt;
}

std::optional<std::string> parse_request_marker(std::string_view text) {
  std::optional<std::string> last;
  for (std::string_view value : marker_values(text, kRequestPrefix))
    if (!value.empty()) last = first_chars(value, kShortCap);
  return last;
}

std::string_view own_card_withhold_text(OwnCardWithhold value) {
  switch (value) {
    case OwnCardWithhold::NoWithhold:
      return "no-withhold";
    case OwnCardWithhold::DeferredUntilVerdictParsed:
      return "own-card-done-deferred-until-verdict-parsed";
    case OwnCardWithhold::DeferredUntilTerminalOutcomeKnown:
      return "own-card-done-deferred-until-terminal-outcome-known";
    case OwnCardWithhold::DroppedHopVerdictStopped:
      return "own-card-done-dropped-hop-verdict-stopped";
  }
  // Reached only by a value outside the enumeration.
  return "no-withhold";
}

void append_marker_transcript(std::string& transcript, const events::AgentEvent& event) {
  if (const auto* delta = std::get_if<events::AssistantDelta>(&event)) {
    // Most parsers accept a marker only at the start of a line. After "ok", a chunk
    // "quillbark_verdict: ..." would become "okquillbark_verdict: ..." and be missed without the
    // break.
    if (!transcript.empty() && !transcript.ends_with('\n') &&
        starts_with_ascii_ci(delta->text, kMarkerStart))
      transcript.push_back('\n');
    transcript += delta->text;
    return;
  }
  if (const auto* plan = std::get_if<events::Plan>(&event)) {
    for (const auto& item : plan->items) {
      // The break goes before an item, not after it: "x" with items "A" and "B" becomes "x\nA\nB".
      if (!transcript.empty()) transcript.push_back('\n');
      transcript += item.text;
    }
  }
}

}  // namespace qb::agents::markers

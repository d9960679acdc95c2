/*
 * Turns the sentinel lines in a turn's text into verdicts. read_turn_verdicts chooses the readings
 * by role; the seat, goal and phase readers then share one path: split the text into trimmed
 * lines, find the last line that gives a value, and normalize it by the sentinel's rule. Seat
 * verdicts come from the whole text of a finished turn, goal and phase readings from the text's
 * tail, whether or not the turn finished. record_verdict_provenance stands apart: it logs and
 * traces a verdict's provenance first and then tries to mark the card, so a board failure loses
 * the mark alone.
 */
#include "agents/turn/teardown_verdicts.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json.hpp>

#include <algorithm>
#include <utility>

#include "agents/prompts/role_prompt.h"
#include "board/course_card_roles.h"
#include "board/course_store.h"
#include "core/decision_trace/decision_trace.h"
#include "core/role_id/role_id.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::agents::turn {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::turn";

// UTF-8 bytes of the form 10xxxxxx continue a character. The cuts in this file test for them so
// that they do not split one.
bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Counts the bytes that begin a character: "é" is the two bytes C3 A9 and counts as one.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return !continuation(c); }));
}

// Deliberately limited to ASCII, independent of the locale; LetterRunUpper ends its run at the
// first other byte.
bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The trimmed lines of the text, a carriage return before each line feed dropped.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  // The lines are views into the text, so the text must outlive them.
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // Gives one line more than there are line feeds, with an empty last line after a trailing one.
  // read_phase_line relies on this count to turn a line index back into an offset.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(trim_white_space(line));
    at = end + 1;
  }
  return lines;
}

// The rest after the sentinel when the line is one of its lines.
std::optional<std::string_view> sentinel_rest(std::string_view line, std::string_view sentinel) {
  if (line.size() < sentinel.size()) return std::nullopt;
  // The line's case is ignored but the sentinel's is not, so sentinels must be written in lower
  // case to match. They match at the start of the trimmed line, not in mid-sentence.
  if (ascii_lower(line.substr(0, sentinel.size())) != sentinel) return std::nullopt;
  // A continuation byte here would mean that the match ends inside a character, so the line is not
  // taken as a sentinel line.
  if (line.size() > sentinel.size() && continuation(line[sentinel.size()])) return std::nullopt;
  return line.substr(sentinel.size());
}

// How much of the rest counts as the value. "approve, nice" under WholeUpper stays whole and is
// later refused as a token; "pass with notes" under FirstWordUpper gives "PASS"; "block: contrast"
// under LetterRunUpper gives "BLOCK". A letter run would cut "cannot_run" to "CANNOT", so the
// tester's line needs the word rule.
enum class ValueRule { WholeUpper, FirstWordUpper, LetterRunUpper, WholeLower };

// Sentinels not named here, the goal and phase ones among them, are read whole and in lower case.
ValueRule rule_of(std::string_view sentinel) {
  if (sentinel == kReviewSentinel) return ValueRule::WholeUpper;
  if (sentinel == kTestSentinel) return ValueRule::FirstWordUpper;
  if (sentinel == kUiSentinel) return ValueRule::LetterRunUpper;
  return ValueRule::WholeLower;
}

// The value the rule takes from a line's rest; none for a UI line without letters.
std::optional<std::string> value_of(std::string_view rest, ValueRule rule) {
  switch (rule) {
    case ValueRule::WholeUpper:
      return ascii_upper(trim_white_space(rest));
    case ValueRule::WholeLower:
      return ascii_lower(trim_white_space(rest));
    case ValueRule::FirstWordUpper: {
      std::string_view word = trim_white_space(rest);
      // The word ends at the first white-space character, a non-ASCII one too.
      std::size_t end = 0;
      while (end < word.size()) {
        // Extends to the end of one character, so trim_white_space judges a complete character and
        // not a stray byte of it.
        std::size_t next = end + 1;
        while (next < word.size() && continuation(word[next])) ++next;
        if (trim_white_space(word.substr(end, next - end)).empty()) break;
        end = next;
      }
      return ascii_upper(word.substr(0, end));
    }
    case ValueRule::LetterRunUpper: {
      std::string_view run = trim_white_space(rest);
      std::size_t n = 0;
      while (n < run.size() && ascii_letter(run[n])) ++n;
      // No value differs from an empty value: last_value_line passes over this line and goes on to
      // an earlier one. The other rules return an empty string for an empty rest, and that line
      // still counts as the last.
      if (n == 0) return std::nullopt;
      return ascii_upper(run.substr(0, n));
    }
  }
  return std::nullopt;
}

// The index of the last line that gives the sentinel a value.
std::optional<std::size_t> last_value_line(const std::vector<std::string_view>& lines,
                                           std::string_view sentinel) {
  // Searches from the end, so a later verdict replaces an earlier one. If a review line says
  // "approve" and a later one says "request_changes", the later one is returned.
  const ValueRule rule = rule_of(sentinel);
  for (std::size_t i = lines.size(); i-- > 0;) {
    auto rest = sentinel_rest(lines[i], sentinel);
    if (rest && value_of(*rest, rule)) return i;
  }
  return std::nullopt;
}

// The exact tokens each seat may give, already in upper case. The sets differ: PASS is good for
// Tester and Designer but malformed for Reviewer.
bool accepted(VerdictSeat seat, std::string_view token) {
  switch (seat) {
    case VerdictSeat::Reviewer:
      return token == "APPROVE" || token == "REQUEST_CHANGES" || token == "REQUEST_CHANGES_TRIVIAL";
    case VerdictSeat::Tester:
      return token == "PASS" || token == "FAIL" || token == "CANNOT_RUN";
    case VerdictSeat::Designer:
      return token == "BLOCK" || token == "FLAG" || token == "PASS";
  }
  return false;
}

std::string_view sentinel_of(VerdictSeat seat) {
  switch (seat) {
    case VerdictSeat::Reviewer:
      return kReviewSentinel;
    case VerdictSeat::Tester:
      return kTestSentinel;
    case VerdictSeat::Designer:
      return kUiSentinel;
  }
  return kReviewSentinel;
}

// Continues the search behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// These names go to the log, the decision trace and the card's verdictProvenance, so changing one
// changes stored data.
std::string_view provenance_name(VerdictProvenance provenance) {
  switch (provenance) {
    case VerdictProvenance::Explicit:
      return "explicit";
    case VerdictProvenance::EmptyOutput:
      return "emptyOutput";
    case VerdictProvenance::AbsentSentinel:
      return "absentSentinel";
    case VerdictProvenance::MalformedSentinel:
      return "malformedSentinel";
  }
  return "absentSentinel";
}

std::string_view seat_name(VerdictSeat seat) {
  switch (seat) {
    case VerdictSeat::Reviewer:
      return "reviewer";
    case VerdictSeat::Tester:
      return "tester";
    case VerdictSeat::Designer:
      return "designer";
  }
  return "reviewer";
}

// Passing needs an explicit verdict. FLAG and CANNOT_RUN neither pass nor count as negative, so
// !passes() must not be read as an objection.
bool SeatVerdict::passes() const {
  if (!is_explicit()) return false;
  return seat == VerdictSeat::Reviewer ? token == "APPROVE" : token == "PASS";
}

// An unreadable verdict is not an objection; callers that care about the difference must look at
// the provenance.
bool SeatVerdict::negative() const {
  if (!is_explicit()) return false;
  switch (seat) {
    case VerdictSeat::Reviewer:
      return token == "REQUEST_CHANGES" || token == "REQUEST_CHANGES_TRIVIAL";
    case VerdictSeat::Tester:
      return token == "FAIL";
    case VerdictSeat::Designer:
      return token == "BLOCK";
  }
  return false;
}

// Gives no text for a verdict that is not explicit. verdict_line uses that to show the provenance
// instead.
std::optional<std::string_view> SeatVerdict::display() const {
  if (!is_explicit()) return std::nullopt;
  if (token == "APPROVE") return "Approve";
  if (token == "REQUEST_CHANGES") return "RequestChanges";
  if (token == "REQUEST_CHANGES_TRIVIAL") return "RequestChangesTrivial";
  if (token == "PASS") return "Pass";
  if (token == "FAIL") return "Fail";
  if (token == "CANNOT_RUN") return "CannotRun";
  if (token == "BLOCK") return "Block";
  if (token == "FLAG") return "Flag";
  return std::nullopt;
}

// Returns the first seat present, even if its verdict could not be read. The pointer leads into
// this object and is good only as long as the object and that member stay in place.
const SeatVerdict* TurnVerdicts::attributed() const {
  if (review) return &*review;
  if (test) return &*test;
  if (ui) return &*ui;
  return nullptr;
}

bool TurnVerdicts::any_negative() const {
  return (review && review->negative()) || (test && test->negative()) || (ui && ui->negative());
}

// Returns an owned string, normalized by the sentinel's rule. An empty string means that the last
// line had nothing after the sentinel; nullopt means that no line gave a value.
std::optional<std::string> last_sentinel_value(std::string_view text, std::string_view sentinel) {
  const auto lines = trimmed_lines(text);
  const auto at = last_value_line(lines, sentinel);
  if (!at) return std::nullopt;
  // The dereference holds because last_value_line returns only lines for which sentinel_rest
  // succeeded.
  return value_of(*sentinel_rest(lines[*at], sentinel), rule_of(sentinel));
}

// Asks for the sentinel alone, with or without a value. read_seat_verdict needs this to tell an
// absent line from a malformed one.
bool has_sentinel_line(std::string_view text, std::string_view sentinel) {
  return std::ranges::any_of(trimmed_lines(text), [&](std::string_view line) {
    return sentinel_rest(line, sentinel).has_value();
  });
}

std::string_view verdict_tail(std::string_view text) {
  if (text.size() < kVerdictTailBytes) return text;
  // If the cut lands inside a character it moves forward to the next one, so the tail can be a few
  // bytes shorter than the limit but does not exceed it.
  std::size_t from = text.size() - kVerdictTailBytes;
  while (from < text.size() && continuation(text[from])) ++from;
  return text.substr(from);
}

// Collects the "- " lines below the last sentinel line that has a value. Blank lines are passed
// over, and the first other line ends the list, so bullets further down are not taken in. Both the
// number and the length of the findings are capped.
std::vector<std::string> findings_after_last(std::string_view text, std::string_view sentinel) {
  const auto lines = trimmed_lines(text);
  std::vector<std::string> found;
  const auto at = last_value_line(lines, sentinel);
  if (!at) return found;
  for (std::size_t i = *at + 1; i < lines.size() && found.size() < kMaxFindings; ++i) {
    if (lines[i].empty()) continue;
    if (!lines[i].starts_with("- ")) break;
    found.emplace_back(first_utf8_chars(trim_white_space(lines[i].substr(2)), kFindingChars));
  }
  return found;
}

// Starts from AbsentSentinel and moves on as the text allows: only white space is EmptyOutput, a
// sentinel line with a token the seat does not accept is MalformedSentinel, an accepted one is
// Explicit.
SeatVerdict read_seat_verdict(std::string_view text, VerdictSeat seat) {
  SeatVerdict verdict{.seat = seat, .token = {}, .provenance = VerdictProvenance::AbsentSentinel};
  if (trim_white_space(text).empty()) {
    verdict.provenance = VerdictProvenance::EmptyOutput;
    return verdict;
  }
  const std::string_view sentinel = sentinel_of(seat);
  if (!has_sentinel_line(text, sentinel)) return verdict;
  // A malformed token is kept as read. It is empty when no sentinel line gave a value, and an
  // empty token is not accepted for a seat.
  verdict.token = last_sentinel_value(text, sentinel).value_or("");
  verdict.provenance = accepted(seat, verdict.token) ? VerdictProvenance::Explicit
                                                     : VerdictProvenance::MalformedSentinel;
  return verdict;
}

// Anything but "pass" or "fail", a missing line included, reads as "skipped". Value and findings
// come from the same tail, so they refer to the same sentinel line.
GoalReading read_goal_line(std::string_view text, std::string_view sentinel) {
  const std::string_view tail = verdict_tail(text);
  const auto value = last_sentinel_value(tail, sentinel);
  if (value == "pass") return {.verdict = "pass", .unmet = {}};
  if (value == "fail") return {.verdict = "fail", .unmet = findings_after_last(tail, sentinel)};
  return {.verdict = "skipped", .unmet = {}};
}

PhaseReading read_phase_line(std::string_view text) {
  // Begins as an anomaly, and only a plain "pass" or "fail" changes that; the paths that leave it
  // so name their cause in `anomaly`.
  PhaseReading reading{
      .verdict = "anomaly", .unmet_items = {}, .evidence_summary = {}, .anomaly = {}};
  if (trim_white_space(text).empty()) {
    reading.anomaly = "empty_output";
    return reading;
  }
  const std::string_view tail = verdict_tail(text);
  const auto lines = trimmed_lines(tail);
  const auto at = last_value_line(lines, kPhaseSentinel);
  if (!at) {
    reading.anomaly = "no_sentinel";
    return reading;
  }
  // The lines before the sentinel, as written in the tail.
  std::size_t offset = 0;
  // Steps over as many line feeds as there are lines before the sentinel. With the tail
  // "ok\nmore\n" and then the sentinel line, whose index is 2, the offset goes 0, 3, 8, and the
  // text before it is "ok\nmore".
  for (std::size_t i = 0; i < *at; ++i) {
    const std::size_t end = tail.find('\n', offset);
    offset = end == std::string_view::npos ? tail.size() : end + 1;
  }
  std::string_view before = trim_white_space(tail.substr(0, offset));
  if (!before.empty()) {
    // Keeps the beginning of the evidence and moves the cut back to a character's start, so the
    // byte limit is not exceeded.
    std::size_t cut = std::min(before.size(), kEvidenceSummaryBytes);
    while (cut > 0 && cut < before.size() && continuation(before[cut])) --cut;
    reading.evidence_summary = std::string(trim_white_space(before.substr(0, cut)));
    if (reading.evidence_summary->empty()) reading.evidence_summary.reset();
  }
  // Both dereferences hold: the line was found by its sentinel, and WholeLower gives a value for
  // every rest.
  const std::string value =
      *value_of(*sentinel_rest(lines[*at], kPhaseSentinel), ValueRule::WholeLower);
  if (value == "fail") {
    reading.verdict = "fail";
    reading.unmet_items = findings_after_last(tail, kPhaseSentinel);
  } else if (value == "pass") {
    reading.verdict = "pass";
  } else {
    // The evidence summary is kept here too, so an unknown token still shows what came before it.
    reading.anomaly = "unknown_token";
  }
  return reading;
}

// Takes the first line that is not blank as the reason and looks no further; a text without one
// gets the default reason.
std::string ui_block_reason(std::string_view text) {
  for (std::string_view line : trimmed_lines(text)) {
    if (line.empty()) continue;
    std::string reason = replace_all(std::string(line), " \u2014 ", ", ");
    reason = replace_all(std::move(reason), "\u2014", "-");
    reason = std::string(trim_white_space(first_utf8_chars(reason, kUiBlockReasonChars)));
    if (!reason.empty()) return reason;
    break;
  }
  return std::string(kDefaultUiBlockReason);
}

TurnVerdicts read_turn_verdicts(const VerdictInputs& in) {
  TurnVerdicts out;
  // A turn counts as finished when it has its terminal result and no gate is left unsettled. Seat
  // verdicts wait for this, so text from a turn that broke off does not approve or block.
  out.finished = in.saw_terminal_result && in.unsettled_gates == 0;
  // Without a role the default flags apply.
  const prompts::RoleFlags flags = in.role_id
                                       ? prompts::role_capability_flags(parse_role_id(*in.role_id))
                                       : prompts::RoleFlags{};
  const bool ui_role = in.role_id == "designer";
  // With an empty text the seats stay unset instead of reading EmptyOutput; a text of white space
  // alone does reach that reading.
  if (out.finished && !in.turn_text.empty()) {
    if (flags.review_verdict) out.review = read_seat_verdict(in.turn_text, VerdictSeat::Reviewer);
    if (flags.test_verdict) out.test = read_seat_verdict(in.turn_text, VerdictSeat::Tester);
    if (ui_role) {
      out.ui = read_seat_verdict(in.turn_text, VerdictSeat::Designer);
      if (out.ui->is_explicit() && out.ui->token == "BLOCK")
        out.ui_block_reason = ui_block_reason(in.turn_text);
    }
  }
  // Goal and phase do not ask for a finished turn, unlike the seats above.
  if (flags.goal_self_evaluation && !in.turn_text.empty())
    out.goal = read_goal_line(in.turn_text, kGoalSentinel);
  if (flags.phase_verification && !in.turn_text.empty()) out.phase = read_phase_line(in.turn_text);
  return out;
}

// Keeps the last kProvenanceTailChars characters by dropping whole ones from the front. If the
// limit were 3, "abcde" would count 5, drop two and leave "cde".
std::string provenance_output_tail(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  std::size_t count = char_count(trimmed);
  std::size_t at = 0;
  while (count > kProvenanceTailChars && at < trimmed.size()) {
    ++at;
    while (at < trimmed.size() && continuation(trimmed[at])) ++at;
    --count;
  }
  return std::string(trimmed.substr(at));
}

// The arguments are taken by value because the coroutine uses them after it has been suspended,
// when a caller's own strings may be gone.
rt::Task<void> record_verdict_provenance(std::shared_ptr<const ManagedState> app,
                                         std::string project_id, std::string session_id,
                                         std::optional<std::string> role_id,
                                         std::optional<std::string> bound_card,
                                         std::string turn_text, SeatVerdict verdict) {
  const std::string seat(seat_name(verdict.seat));
  const std::string provenance(provenance_name(verdict.provenance));
  const std::string role = role_id.value_or("-");
  const std::string tail = provenance_output_tail(turn_text);
  // The warning and the trace come before the board work, so they remain when one of the later
  // steps fails.
  QB_WARN(kTarget, std::string(kIndeterminateWarning), {"project_id", project_id},
          {"session_id", session_id}, {"role_id", role}, {"seat", seat}, {"provenance", provenance},
          {"output_tail", tail});
  decision_trace::record_decision_trace("verdict_provenance",
                                        boost::json::object{{"project_id", project_id},
                                                            {"session_id", session_id},
                                                            {"role_id", role},
                                                            {"seat", seat},
                                                            {"provenance", provenance},
                                                            {"output_tail", tail}});
  auto registry = app ? app->get<db::PoolRegistry>() : nullptr;
  if (!registry) {
    QB_WARN(kTarget,
            "verdict_provenance: DbInstances not registered; the mark is dropped and the WARN "
            "above stands (fail-soft)",
            {"project_id", project_id}, {"seat", seat});
    co_return;
  }
  auto board = co_await course::read_course_blob(registry, project_id);
  if (!board) {
    QB_WARN(kTarget,
            "verdict_provenance: course blob read failed; the mark is dropped and the WARN above "
            "stands (fail-soft)",
            {"project_id", project_id}, {"seat", seat}, {"error", board.error().message()});
    co_return;
  }
  // A bound card is preferred; the role's card is looked up only when none is bound. With neither
  // a card nor a role there is nothing to mark.
  std::optional<std::string> card;
  if (bound_card && !bound_card->empty())
    card = bound_card;
  else if (role_id)
    card = course::course_card_lookup(*board, *role_id);
  const auto no_card = [&] {
    QB_WARN(kTarget,
            "verdict_provenance: no card resolved for this turn; the mark is dropped and the WARN "
            "above stands (fail-soft)",
            {"project_id", project_id}, {"seat", seat}, {"role_id", role});
  };
  if (!card) {
    no_card();
    co_return;
  }
  const std::string card_id = *card;
  // Set inside the step, which captures it by reference; that works because the step is awaited
  // below while this frame is alive. It separates a card that is gone from a write that failed.
  bool found = false;
  auto step = course::board_step(
      "verdict_provenance", [&](course::Board& b) -> Result<std::vector<std::string>> {
        course::CourseCard* target = course::find_card(b, card_id);
        // Returns an empty list, not an error, when the card is not on the board; `found` stays
        // false and the outcome is reported below as no card.
        if (!target) return std::vector<std::string>{};
        found = true;
        target->other["verdictProvenance"] = provenance;
        target->other["verdictProvenanceReason"] = std::string(kProvenanceCardReason);
        return std::vector<std::string>{card_id};
      });
  course::BoardWriter writer{
      .name = "verdict_provenance", .skipping = "mark", .tag = {}, .card_id = card_id};
  auto written =
      co_await course::run_board_writer(registry, project_id, std::move(writer), std::move(step));
  if (!written) {
    // An error without a found card is reported as a missing card, since there was nothing to
    // write the mark on.
    if (!found) {
      no_card();
      co_return;
    }
    QB_WARN(kTarget,
            "verdict_provenance: card write failed; the mark is dropped and the WARN above stands "
            "(fail-soft, teardown proceeds)",
            {"project_id", project_id}, {"seat", seat}, {"card_id", card_id},
            {"error", written.error().message()});
    co_return;
  }
  if (!found) {
    no_card();
    co_return;
  }
  QB_INFO(kTarget,
          "verdict_provenance: marked the card (a MARK, never a gate -- nothing refuses anything "
          "because of it)",
          {"project_id", project_id}, {"seat", seat}, {"card_id", card_id},
          {"provenance", provenance});
}

}  // namespace qb::agents::turn

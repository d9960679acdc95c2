/*
 * Turns raw agent text and recent events into the small facts a tile shows. Questions are matched
 * against three option styles in a fixed order, and marker lines are found or removed line by
 * line. The event readers walk from the newest event backwards and stop at the first one that
 * settles the answer. The functions keep no state between calls; the internal line and trim
 * helpers pass views into the caller's text, and results are copied into strings before they are
 * returned.
 */
#include "agents/status/tile_text.h"

#include <algorithm>
#include <array>

#include "agents/turn/markers.h"
#include "util/text.h"

namespace qb::agents {

namespace {

// Changes only A to Z and leaves other bytes alone, so UTF-8 text stays valid and keeps its
// length.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The views point into `text`, which must outlive them. Empty text gives one empty line, and a
// final line break gives a last empty one: "a\r\nb\n" becomes "a", "b" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_filler(const events::AgentEvent& e) {
  return std::holds_alternative<events::SystemEvent>(e) ||
         std::holds_alternative<events::StreamEvent>(e) ||
         std::holds_alternative<events::Unknown>(e);
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cuts only where a new character begins, so a UTF-8 sequence is not split. For "héllo" and limit
// 2, "é" takes bytes 1 and 2, the cut falls at byte 3 and "hé" is returned.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

}  // namespace

namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Lines numbered with one digit and "." or ")": "1. Snake", "2) Pong".
std::vector<std::string> numbered_options(std::string_view text) {
  std::vector<std::string> options;
  for (auto line : split_lines(text)) {
    line = trim_white_space(line);
    if (line.empty() || !is_ascii_digit(line.front())) continue;
    line = trim_white_space(line.substr(1));
    // A second digit fails here: "12. Pong" leaves "2. Pong" after the first digit, so the line is
    // skipped.
    if (line.empty() || (line.front() != '.' && line.front() != ')')) continue;
    const auto option = trim_white_space(line.substr(1));
    if (!option.empty()) options.emplace_back(option);
  }
  return options;
}

// The choices of "A, B or C?": the text before the last "?" split at " or ",
// each piece reduced to its last ",", "." or ";" segment.
std::vector<std::string> alternative_options(std::string_view text) {
  const auto mark = text.rfind('?');
  if (mark == std::string_view::npos) return {};
  std::vector<std::string_view> pieces;
  std::string_view rest = text.substr(0, mark);
  for (auto at = rest.find(" or "); at != std::string_view::npos; at = rest.find(" or ")) {
    pieces.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 4);
  }
  pieces.push_back(rest);
  // No " or " means there is no choice to offer, and four or more pieces are taken as prose rather
  // than options.
  if (pieces.size() < 2 || pieces.size() > 3) return {};
  std::vector<std::string> options;
  for (auto piece : pieces) {
    const auto start = piece.find_first_not_of(" \t\r\n\f\v,;");
    piece = start == std::string_view::npos ? std::string_view{} : piece.substr(start);
    std::vector<std::string_view> segments;
    // Drops the lead-in before a choice: "All good. Red or blue?" gives the pieces "All good. Red"
    // and "blue", and the first is reduced to "Red".
    for (auto at = piece.find_first_of(",.;"); at != std::string_view::npos;
         at = piece.find_first_of(",.;")) {
      segments.push_back(piece.substr(0, at));
      piece.remove_prefix(at + 1);
    }
    segments.push_back(piece);
    std::string_view last = segments.back();
    // A piece that ends in punctuation has an empty last segment, so the one before it is used:
    // "Red, or blue?" still offers "Red".
    if (last.empty() && segments.size() > 1) last = segments[segments.size() - 2];
    last = trim_white_space(last);
    if (!last.empty() && last.size() < 80) options.emplace_back(last);
  }
  // Pieces can be dropped above as empty or too long; a single remaining option is no choice.
  if (options.size() < 2) return {};
  return options;
}

}  // namespace

QuestionBody question_from_text(std::string_view text) {
  QuestionBody body{std::string(trim_white_space(text)), {}};
  const std::string lower = lower_ascii(body.text);
  if (lower.find("(y/n)") != std::string::npos || lower.find("(yes/no)") != std::string::npos ||
      lower.ends_with("? y/n")) {
    body.options = {"Yes", "No"};
    return body;
  }
  // A lone numbered line is not a list, so the text goes on to the " or " reading.
  if (auto numbered = numbered_options(body.text); numbered.size() >= 2) {
    body.options = std::move(numbered);
    return body;
  }
  body.options = alternative_options(body.text);
  return body;
}

bool has_task_marker(std::string_view text) {
  return lower_ascii(text).find(kTaskMarker) != std::string::npos;
}

bool is_marker_continuation(std::string_view current, std::string_view piece) {
  static constexpr std::string_view kPrefix = "quillbark_";
  return !current.empty() && !current.ends_with('\n') && piece.size() >= 10 &&
         lower_ascii(piece.substr(0, kPrefix.size())) == kPrefix;
}

// A line holding the marker goes as a whole, with any other text on it. The rest is joined with
// "\n", so "\r\n" breaks are normalized and a final break is kept.
std::string strip_task_marker_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto line : split_lines(text)) {
    if (has_task_marker(line)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::vector<TaskReport> parse_task_markers(std::string_view text) {
  // One reader for every marker keyword: the tile reads what the turn reads.
  std::vector<TaskReport> reports;
  for (auto& marker : markers::parse_task_markers(text))
    reports.push_back(TaskReport{std::move(marker.card_id), std::move(marker.status)});
  return reports;
}

// Returns the text of that one delta, without joining earlier pieces. Any other event, such as a
// tool call, ends the search with nothing.
std::optional<std::string> last_assistant_text(std::span<const events::AgentEvent> recent) {
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (const auto* delta = std::get_if<events::AssistantDelta>(&*it)) return delta->text;
    if (!is_filler(*it)) return std::nullopt;
  }
  return std::nullopt;
}

bool turn_looks_finished(std::span<const events::AgentEvent> recent) {
  const auto window = recent.size() > 20 ? recent.subspan(recent.size() - 20) : recent;
  for (auto it = window.rbegin(); it != window.rend(); ++it)
    if (const auto* plan = std::get_if<events::Plan>(&*it)) {
      // all_of is true for an empty list, so an empty plan is ruled out first. Only the newest
      // plan counts: when it is empty or unfinished, the loop ends and older plans are not asked.
      if (!plan->items.empty() &&
          std::ranges::all_of(plan->items, [](const events::PlanItem& item) {
            return item.status == events::PlanItemStatus::Done;
          }))
        return true;
      break;
    }
  // The newest result, when no file edit came after it, and it succeeded.
  for (auto it = window.rbegin(); it != window.rend(); ++it) {
    // Walking backwards, an edit met before any result means files changed after the last result,
    // so that result proves nothing.
    if (std::holds_alternative<events::FileEdit>(*it)) break;
    if (const auto* result = std::get_if<events::ResultEvent>(&*it)) {
      if (result->subtype.kind == events::ResultSubtype::Kind::Success) return true;
      break;
    }
  }
  // The text before a trailing result is the turn's last word.
  auto head = window;
  // last_assistant_text stops at a result event, so a trailing one is cut off first to reach the
  // text before it.
  if (!head.empty() && std::holds_alternative<events::ResultEvent>(head.back()))
    head = head.first(head.size() - 1);
  if (auto last = last_assistant_text(head)) {
    static constexpr std::array<std::string_view, 5> kDone = {
        "I'm done.", "All set.", "Tests pass.", "Implementation complete.", "Done."};
    // The match is case-sensitive and may fall anywhere in the text.
    for (auto phrase : kDone)
      if (last->find(phrase) != std::string::npos) return true;
  }
  return false;
}

// The two limits are separate: with longer_than 10 and limit 8, a text of 10 characters stays
// whole, while one of 11 becomes its first 8 plus "...".
std::string cut_with_ellipsis(std::string_view text, std::size_t longer_than, std::size_t limit) {
  if (char_count(text) <= longer_than) return std::string(text);
  return std::string(first_chars(text, limit)) + "...";
}

}  // namespace qb::agents

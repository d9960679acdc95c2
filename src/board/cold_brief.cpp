/*
 * Builds the bounded text a new agent session starts from, and separately extracts a declared
 * stack from free text. cold_brief parses the board, finds the role's active card and its phase,
 * renders optional sections, most with their own limit, and joins ever smaller selections until
 * one fits the budget. format_board_phases, which parses the board text again, and
 * milestone_position_line supply two of the parts. On the stack side, research_findings_section
 * asks stack_marker_value first and then tries looser forms, and the values found pass through
 * finish_stack. Nothing is kept between calls.
 */
#include "board/cold_brief.h"

#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "board/board_helpers.h"
#include "board/board_phases.h"
#include "board/dispatch_readers.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course::cold_brief";
constexpr std::size_t kStackLimit = 400;
constexpr std::size_t kBoardListLimit = 1500;
constexpr std::size_t kPhaseSectionLimit = 2000;

// Refers to the "(key: ...)" and "(no key yet)" wording that format_board_phases writes, so the
// two must change together.
constexpr std::string_view kReplanParagraph =
    "When you re-plan one of the phases listed above, reuse its EXACT (key: ...) slug so the "
    "board updates that phase in place instead of adding a second copy of it. A phase shown as "
    "\"(no key yet)\" has no slug: give it one now, keep its title EXACTLY as listed above, and "
    "reuse that same slug every time you re-plan it after this. Mint a NEW slug only for "
    "genuinely new work that is not already listed above.";
constexpr std::string_view kRoleLine =
    "Your role and instructions are in your system prompt. Follow them.";
constexpr std::string_view kTouchedLine =
    "TOUCHED FILES: run git status and git diff to see recent changes in this repo.";

// A member that is a text holding more than white space, trimmed.
std::optional<std::string> text_of(const OtherMembers& members, std::string_view name) {
  auto text = text_member(members, name);
  if (!text) return std::nullopt;
  auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Prefers name over title, and a blank name falls through to the title because text_of treats
// white space as absent.
std::optional<std::string> name_of(const OtherMembers& phase) {
  if (auto name = text_of(phase, "name")) return name;
  return text_of(phase, "title");
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Keeps leading white space, so an indented first line of a note stays indented. The end is found
// from the trimmed view's offset: two spaces, "ab" and a newline give offset 2 plus size 2, so 4
// bytes stay.
std::string_view trim_end(std::string_view text) {
  auto full = trim_white_space(text);
  if (full.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(full.data() - text.data()) + full.size());
}

// The lines are views into text, which must outlive them. A carriage return before the newline is
// removed, and a text that ends in a newline yields a last empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Only s is lower-cased, so the prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// Also eats the stars that open bold text, since it removes any mix of dashes, stars and spaces.
std::string_view strip_bullets(std::string_view s) {
  while (!s.empty() && (s.front() == '-' || s.front() == '*' || s.front() == ' '))
    s.remove_prefix(1);
  return s;
}

// Trims before cutting, so outer white space does not use up the 400 characters. A blank value
// becomes none, which lets callers go on searching.
std::optional<std::string> finish_stack(std::string_view found) {
  found = first_utf8_chars(trim_white_space(found), kStackLimit);
  if (found.empty()) return std::nullopt;
  return std::string(found);
}

std::string phase_label(const OtherMembers& phase) {
  auto name = name_of(phase);
  auto key = text_of(phase, "stableKey");
  if (name && key) return fmt::format("{} [{}]", *name, *key);
  if (key) return *key;
  if (name) return *name;
  return "Active phase";
}

// The bound covers the note alone; the heading comes on top of it.
std::string note_section(std::string_view heading, std::string_view note, std::size_t bound) {
  return fmt::format("{}\n{}\n", heading, truncate_chars_marked(trim_end(note), bound));
}

// An absent note gives no section. With keep_blank a note that is present but blank still prints
// its heading, which cold_brief asks for only with the recent decisions.
std::optional<std::string> optional_note(const std::optional<std::string>& note,
                                         std::string_view heading, std::size_t bound,
                                         bool keep_blank) {
  if (!note) return std::nullopt;
  if (!keep_blank && trim_white_space(*note).empty()) return std::nullopt;
  return note_section(heading, *note, bound);
}

}  // namespace

std::optional<std::string> format_board_phases(std::string_view board_text) {
  auto phases = worktree::parse_course_card_roles(board_text);
  if (!phases || phases->empty()) return std::nullopt;
  std::string out = "EXISTING BOARD PHASES:\n";
  for (const auto& phase : *phases) {
    auto name = name_of(phase.other);
    auto key = text_of(phase.other, "stableKey");
    if (name && key)
      out += fmt::format("- {} (key: {})\n", *name, *key);
    else if (name)
      out += fmt::format("- {} (no key yet)\n", *name);
    else if (key)
      out += fmt::format("- (key: {})\n", *key);
    else
      out += "- (untitled phase, no key yet)\n";
  }
  // The paragraph comes after the list, so on a long board the cut below shortens the paragraph
  // first and reaches the phase lines only after that.
  out += kReplanParagraph;
  return std::string(first_utf8_chars(out, kBoardListLimit));
}

std::optional<std::string> milestone_position_line(
    const std::vector<worktree::ColdBriefPhase>& phases, std::size_t phase_index) {
  if (phases.empty()) return std::nullopt;
  const auto runs = agents::milestone_runs(phases);
  // A single run without a name means the board does not use milestones, so a position would say
  // nothing. An unnamed run among several is still counted and gets a placeholder name below.
  if (runs.size() == 1 && trim_white_space(runs.front().name).empty()) return std::nullopt;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const auto& run = runs[r];
    // Both ends of a run are inclusive phase indexes. With runs 0 to 1 and 2 to 4, phase index 3
    // falls in the second and reads as milestone 2 of 2, phase 2/3.
    if (phase_index < run.first || phase_index > run.last) continue;
    const std::string name =
        trim_white_space(run.name).empty() ? std::string("Untitled milestone") : run.name;
    return fmt::format("Milestone {} of {} ('{}'), phase {}/{}", r + 1, runs.size(), name,
                       phase_index - run.first + 1, run.last - run.first + 1);
  }
  return std::nullopt;
}

std::optional<std::string> cold_brief(std::string_view board_text, std::string_view role,
                                      const ColdBriefNotes& notes) {
  auto phases = worktree::parse_course_card_roles(board_text);
  if (!phases) return std::nullopt;
  // Holds the phase index and then the card index within that phase; both index the parsed board,
  // which must stay alive while phase and card refer to it.
  auto active = active_card_for_role(*phases, role);
  if (!active) return std::nullopt;
  const auto& phase = (*phases)[active->first];
  const auto& card = phase.cards[active->second];

  std::string card_section =
      fmt::format("ACTIVE CARD: {}\n", text_of(card.other, "title").value_or("Untitled task"));
  if (auto desc = text_of(card.other, "desc")) card_section += fmt::format("Goal: {}\n", *desc);
  if (auto question = text_of(card.other, "question"))
    card_section += fmt::format("Open question: {}\n", *question);

  std::string phase_section;
  if (auto line = milestone_position_line(*phases, active->first)) phase_section = *line + "\n";
  phase_section += fmt::format("PHASE PLAN ({}):\n", phase_label(phase.other));
  if (auto desc = text_of(phase.other, "desc")) phase_section += *desc + "\n";
  // Counts the phase's cards that are not done. The active card is taken to be one of them, hence
  // the threshold of 2 and the live - 1 in the text: 3 such cards are reported as 2 others.
  std::size_t live = 0;
  for (const auto& c : phase.cards) live += c.status != kStatusDone ? 1 : 0;
  if (live >= 2)
    phase_section += fmt::format(
        "This phase has {} other active card(s); see the task list below for the full set.\n",
        live - 1);
  // Cut here, before joining, so that a long phase description cannot crowd out the other
  // sections.
  phase_section = truncate_chars_marked(phase_section, kPhaseSectionLimit);

  std::optional<std::string> board_list;
  if (auto listed = format_board_phases(board_text)) board_list = *listed + "\n";

  // In brief order: card, project state, recent changes, phase, board list,
  // recent decisions, peer activity, role line, touched-files line.
  const std::array<std::optional<std::string>, 9> sections{
      card_section,
      optional_note(notes.project_state, "PROJECT STATE:", 3500, false),
      optional_note(notes.recent_changes, "RECENT CHANGES:", 1500, false),
      phase_section,
      board_list,
      optional_note(notes.recent_decisions, "RECENT DECISIONS:", 1500, true),
      optional_note(notes.peer_activity, "PEER ACTIVITY:", 1500, false),
      std::string(kRoleLine),
      std::string(kTouchedLine)};
  // The picks are positions in sections, so reordering that array means renumbering the selections
  // below. Absent sections add no separator. Most sections end in a newline of their own, so the
  // added one makes a blank line between them.
  auto join = [&](std::initializer_list<std::size_t> picks) {
    std::string out;
    bool first = true;
    for (std::size_t i : picks) {
      if (!sections[i] || sections[i]->empty()) continue;
      if (!first) out += '\n';
      out += *sections[i];
      first = false;
    }
    return out;
  };
  // Each selection drops more, least needed first; the card and the
  // touched-files line always stay.
  std::string brief;
  // Tried from fullest to smallest, stopping at the first that fits. Peer activity goes first,
  // then the decisions, then the role line, then the phase and the board list together, and last
  // the project state and recent changes. The limits of the optional sections add up to about
  // 11500 characters, so dropping starts only when the card itself is very long, at roughly 8000
  // or more.
  for (auto picks :
       {std::initializer_list<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8},
        std::initializer_list<std::size_t>{0, 1, 2, 3, 4, 5, 7, 8},
        std::initializer_list<std::size_t>{0, 1, 2, 3, 4, 7, 8},
        std::initializer_list<std::size_t>{0, 1, 2, 3, 4, 8},
        std::initializer_list<std::size_t>{0, 1, 2, 8}, std::initializer_list<std::size_t>{0, 8}}) {
    brief = join(picks);
    if (char_count(brief) <= kColdBriefBudget) break;
  }
  // Matters when even the card and the touched-files line exceed the budget, which can happen
  // because the card's goal and question have no limit of their own.
  brief = truncate_chars_marked(brief, kColdBriefBudget);
  QB_INFO(kTarget, "cold_brief: assembled bounded brief", {"role", role},
          {"brief_chars", std::to_string(char_count(brief))});
  return brief;
}

std::optional<std::string> stack_marker_value(std::string_view text) {
  for (auto line : lines_of(text)) {
    auto t = trim_white_space(line);
    if (!starts_with_ci(t, "quillbark_stack:")) continue;
    auto rest = trim_white_space(t.substr(std::string_view("quillbark_stack:").size()));
    // A marker without a value does not end the search; a later marker line can still supply one.
    if (!rest.empty()) return finish_stack(rest);
  }
  return std::nullopt;
}

std::optional<std::string> research_findings_section(std::string_view research_md) {
  // Matches exact case, anywhere in the text. What follows that line is searched to the end of the
  // text, not just to the next heading.
  auto at = research_md.find("## Research findings");
  if (at == std::string_view::npos) return std::nullopt;
  auto nl = research_md.find('\n', at);
  if (nl == std::string_view::npos) return std::nullopt;
  const std::string_view body = trim_white_space(research_md.substr(nl + 1));
  if (body.empty()) return std::nullopt;
  // The marker wins over the looser forms even when one of those stands earlier in the body.
  if (auto marked = stack_marker_value(body)) return marked;

  const auto lines = lines_of(body);
  for (auto line : lines) {
    // Accepts list and bold forms. "- **Stack:** Qt" loses its opening dash and stars and becomes
    // "Stack:** Qt"; after the label, "** Qt" loses its stars and gives "Qt".
    auto t = trim_white_space(strip_bullets(trim_white_space(line)));
    while (t.starts_with("**")) t.remove_prefix(2);
    t = trim_white_space(t);
    if (!starts_with_ci(t, "stack:")) continue;
    auto rest = trim_white_space(t.substr(6));
    while (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '*') rest.remove_suffix(1);
    rest = trim_white_space(rest);
    if (!rest.empty()) return finish_stack(rest);
  }
  // Runs only when no label had a value on its own line. A heading of any level will do, provided
  // its whole text is "stack" in any ASCII case.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto t = trim_white_space(lines[i]);
    if (!t.starts_with("#")) continue;
    auto heading = t;
    while (!heading.empty() && heading.front() == '#') heading.remove_prefix(1);
    if (ascii_lower(trim_white_space(heading)) != "stack") continue;
    std::string joined;
    std::size_t j = i + 1;
    // Collects the lines up to a blank line or another heading, joined by spaces: "- C++" and "-
    // Qt" give "C++ Qt". If nothing was collected, the search moves on to a later heading.
    for (; j < lines.size(); ++j) {
      auto l = trim_white_space(lines[j]);
      if (l.empty() || l.starts_with("#")) break;
      if (!joined.empty()) joined += ' ';
      joined += trim_white_space(strip_bullets(l));
    }
    if (auto found = finish_stack(joined)) return found;
    // The line that closed the list is not read as a heading.
    i = j;
  }
  return std::nullopt;
}

}  // namespace qb::course

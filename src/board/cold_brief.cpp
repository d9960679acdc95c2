#include "board/cold_brief.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "board/board_helpers.h"
#include "board/board_phases.h"
#include "board/course_card_roles.h"
#include "board/dispatch_readers.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course::cold_brief";
constexpr std::size_t kBudget = 20000;

// A text member counts only when it is a string that is not blank; trimmed.
std::optional<std::string> present(const OtherMembers& other, std::string_view key) {
  auto text = text_member(other, key);
  if (!text) return std::nullopt;
  auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> phase_name(const OtherMembers& phase) {
  if (auto name = present(phase, "name")) return name;
  return present(phase, "title");
}

std::optional<std::string> milestone_position_line(
    const std::vector<worktree::ColdBriefPhase>& phases, std::size_t index) {
  if (phases.empty()) return std::nullopt;
  auto runs = agents::milestone_runs(phases);
  if (runs.size() == 1 && trim_white_space(runs[0].name).empty()) return std::nullopt;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (index < runs[r].first || index > runs[r].last) continue;
    const std::string name =
        trim_white_space(runs[r].name).empty() ? "Untitled milestone" : runs[r].name;
    return fmt::format("Milestone {} of {} ('{}'), phase {}/{}", r + 1, runs.size(), name,
                       index - runs[r].first + 1, runs[r].last - runs[r].first + 1);
  }
  return std::nullopt;
}

std::string note_section(std::string_view heading, const std::string& note, std::size_t bound) {
  std::string body(note);
  while (!body.empty() && (body.back() == ' ' || body.back() == '\n' || body.back() == '\t' ||
                           body.back() == '\r' || body.back() == '\f' || body.back() == '\v'))
    body.pop_back();
  return std::string(heading) + "\n" + truncate_chars_marked(body, bound) + "\n";
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool blank(const std::optional<std::string>& text) {
  return !text || trim_white_space(*text).empty();
}

}  // namespace

std::optional<std::string> format_board_phases(std::string_view board_text) {
  auto phases = worktree::parse_course_card_roles(board_text);
  if (!phases || phases->empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& phase : *phases) {
    auto name = phase_name(phase.other);
    auto key = present(phase.other, "stableKey");
    if (name && key)
      lines.push_back(fmt::format("- {} (key: {})", *name, *key));
    else if (name)
      lines.push_back(fmt::format("- {} (no key yet)", *name));
    else if (key)
      lines.push_back(fmt::format("- (key: {})", *key));
    else
      lines.emplace_back("- (untitled phase, no key yet)");
  }
  std::string text = "EXISTING BOARD PHASES:\n" + fmt::format("{}", fmt::join(lines, "\n")) +
                     "\nWhen you re-plan one of the phases listed above, reuse its EXACT (key: "
                     "...) slug so the board updates that phase in place instead of adding a "
                     "second copy of it. A phase shown as \"(no key yet)\" has no slug: give it "
                     "one now, keep its title EXACTLY as listed above, and reuse that same slug "
                     "every time you re-plan it after this. Mint a NEW slug only for genuinely "
                     "new work that is not already listed above.";
  return truncate_chars_marked(text, 1500);
}

std::optional<std::string> cold_brief(std::string_view board_text, std::string_view role,
                                      const std::optional<std::string>& project_state,
                                      const std::optional<std::string>& recent_changes,
                                      const std::optional<std::string>& recent_decisions,
                                      const std::optional<std::string>& peer_activity) {
  auto phases = worktree::parse_course_card_roles(board_text);
  if (!phases) return std::nullopt;
  auto active = active_card_for_role(*phases, role);
  if (!active) return std::nullopt;
  const auto& phase = (*phases)[active->first];
  const auto& card = phase.cards[active->second].other;

  std::string card_section =
      "ACTIVE CARD: " + present(card, "title").value_or("Untitled task") + "\n";
  if (auto desc = present(card, "desc")) card_section += "Goal: " + *desc + "\n";
  if (auto question = present(card, "question"))
    card_section += "Open question: " + *question + "\n";

  auto name = phase_name(phase.other);
  auto key = present(phase.other, "stableKey");
  const std::string label = name && key ? *name + " [" + *key + "]"
                            : key       ? *key
                            : name      ? *name
                                        : std::string("Active phase");
  std::string phase_section;
  if (auto line = milestone_position_line(*phases, active->first)) phase_section += *line + "\n";
  phase_section += "PHASE PLAN (" + label + "):\n";
  if (auto desc = present(phase.other, "desc")) phase_section += *desc + "\n";
  std::size_t live = 0;
  for (const auto& c : phase.cards) live += c.status != kStatusDone ? 1 : 0;
  if (live >= 2)
    phase_section += fmt::format(
        "This phase has {} other active card(s); see the task list below for the full set.\n",
        live - 1);
  phase_section = truncate_chars_marked(phase_section, 2000);

  enum Section { Card, State, Recent, Phase, Board, Decisions, Peers, Role, Touched, kCount };
  std::array<std::string, kCount> sections;
  sections[Card] = card_section;
  if (!blank(project_state)) sections[State] = note_section("PROJECT STATE:", *project_state, 3500);
  if (!blank(recent_changes))
    sections[Recent] = note_section("RECENT CHANGES:", *recent_changes, 1500);
  sections[Phase] = phase_section;
  if (auto board = format_board_phases(board_text)) sections[Board] = *board + "\n";
  if (recent_decisions)
    sections[Decisions] = note_section("RECENT DECISIONS:", *recent_decisions, 1500);
  if (!blank(peer_activity)) sections[Peers] = note_section("PEER ACTIVITY:", *peer_activity, 1500);
  sections[Role] = "Your role and instructions are in your system prompt. Follow them.";
  sections[Touched] =
      "TOUCHED FILES: run git status and git diff to see recent changes in this repo.";

  const std::vector<std::vector<Section>> selections = {
      {Card, State, Recent, Phase, Board, Decisions, Peers, Role, Touched},
      {Card, State, Recent, Phase, Board, Decisions, Role, Touched},
      {Card, State, Recent, Phase, Board, Role, Touched},
      {Card, State, Recent, Phase, Board, Touched},
      {Card, State, Recent, Touched},
      {Card, Touched},
  };
  std::string brief;
  for (const auto& selection : selections) {
    std::vector<std::string_view> parts;
    for (Section s : selection)
      if (!sections[s].empty()) parts.push_back(sections[s]);
    brief = fmt::format("{}", fmt::join(parts, "\n"));
    if (char_count(brief) <= kBudget) break;
  }
  brief = truncate_chars_marked(brief, kBudget);
  QB_INFO(kTarget, "cold_brief: assembled bounded brief", {"role", role},
          {"brief_chars", char_count(brief)});
  return brief;
}

}  // namespace qb::course

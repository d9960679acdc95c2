#pragma once
// The bounded brief a fresh agent session starts from (its active card, the
// phase and its place among the milestones, the board's phases and the
// project's recent notes), and the readers of the project's declared stack.
// All pure: the caller reads the notes and the research file.
//
//   auto brief = cold_brief(board_text, "coder", state_note, changes, decisions, peers);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/course_card_roles.h"

namespace qb::course {

inline constexpr std::size_t kColdBriefBudget = 20000;

// "EXISTING BOARD PHASES:", one line per phase and the re-planning paragraph,
// cut to 1500 characters; none when the text does not parse or has no phase.
std::optional<std::string> format_board_phases(std::string_view board_text);

// "Milestone {run} of {runs} ('{name}'), phase {pos}/{count}" for the phase
// at `phase_index`; none without phases, or with one unnamed run.
std::optional<std::string> milestone_position_line(
    const std::vector<worktree::ColdBriefPhase>& phases, std::size_t phase_index);

struct ColdBriefNotes {
  std::optional<std::string> project_state;
  std::optional<std::string> recent_changes;
  std::optional<std::string> recent_decisions;
  std::optional<std::string> peer_activity;
};

// None when the board does not parse or the role has no active card.
std::optional<std::string> cold_brief(std::string_view board_text, std::string_view role,
                                      const ColdBriefNotes& notes);

// The value of the first "quillbark_stack:" line (any ASCII case) with a
// value, trimmed and cut to 400 characters.
std::optional<std::string> stack_marker_value(std::string_view text);

// The stack that `.quillbark/research.md` declares under "## Research
// findings": a stack marker, else a "Stack:" label, else a "Stack" heading's
// list; at most 400 characters.
std::optional<std::string> research_findings_section(std::string_view research_md);

}  // namespace qb::course

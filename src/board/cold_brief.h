#pragma once
// The bounded brief a fresh role turn starts from: its active card, its
// phase's plan and place in the milestone, the board's phases, and the notes
// the caller read from the project (state digest, recent changes, decisions,
// other roles' notes), fitted into 20000 characters by dropping the least
// needed sections first.
//
//   auto brief = cold_brief(board, "coder", digest, recent, decisions, peers);
//   if (brief) body += "\n" + *brief;

#include <optional>
#include <string>
#include <string_view>

namespace qb::course {

// "EXISTING BOARD PHASES:" with one line per phase and the re-planning
// paragraph, cut to 1500 characters; none for a board that does not parse
// or has no phase.
std::optional<std::string> format_board_phases(std::string_view board_text);

// None when the board does not parse or the role has no active card.
std::optional<std::string> cold_brief(std::string_view board_text, std::string_view role,
                                      const std::optional<std::string>& project_state,
                                      const std::optional<std::string>& recent_changes,
                                      const std::optional<std::string>& recent_decisions,
                                      const std::optional<std::string>& peer_activity);

}  // namespace qb::course

/*
 * Checks the project id, copies the project's running turns out of the live map, and builds both
 * row lists from that copy.
 */
#include "pipeline/running_role_turns.h"

#include <algorithm>
#include <array>

namespace qb::pipeline {

namespace {

// The UTF-8 forms of Unicode's White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool strip_space_front(std::string_view& s) {
  if (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) {
    s.remove_prefix(1);
    return true;
  }
  // These characters take two or three bytes each, so a whole sequence is matched and removed,
  // never a single byte.
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) {
      s.remove_prefix(w.size());
      return true;
    }
  return false;
}

bool strip_space_back(std::string_view& s) {
  if (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
    return true;
  }
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) {
      s.remove_suffix(w.size());
      return true;
    }
  return false;
}

}  // namespace

// Trimming only shortens the view, so equal sizes mean nothing was removed: " p1" trims from 3
// bytes to 2 and is rejected, as is an empty or all-space id.
bool is_canonical_project_id(std::string_view id) {
  std::string_view t = id;
  while (strip_space_front(t)) {
  }
  while (strip_space_back(t)) {
  }
  return !t.empty() && t.size() == id.size();
}

Result<RunningRoleTurnSnapshot> running_role_turn_snapshot(agents::DispatcherMap& live,
                                                           const std::string& project_id) {
  if (!is_canonical_project_id(project_id))
    return fail(ErrorKind::InvalidInput, std::string(kRunningTurnsBadProjectText));
  // A project without a live entry yields an empty snapshot, not an error.
  const std::vector<agents::RunningRoleTurn> turns =
      live.with_existing(project_id, [](agents::ActivePipeline& e) { return e.turns; })
          .value_or(std::vector<agents::RunningRoleTurn>{});
  RunningRoleTurnSnapshot out;
  std::vector<RoleId> seen;
  for (const auto& turn : turns) {
    // Lanes keep the order in which roles first appear; two Coder turns give one lane row and two
    // turn rows.
    if (std::ranges::find(seen, turn.role) == seen.end()) {
      seen.push_back(turn.role);
      out.lanes.push_back({project_id, std::string(turn.role.text()), "running", std::nullopt});
    }
    // A turn of depth 0 is reported as not coming from a handoff; any other depth is.
    out.turns.push_back({std::string(turn.role.text()), turn.session_id, turn.card_id,
                         turn.depth != 0});
  }
  return out;
}

}  // namespace qb::pipeline

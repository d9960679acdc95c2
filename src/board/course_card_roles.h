#pragma once
// A lighter view of the board text: each card reduced to its status and role,
// everything else kept. It reads the same syntax as the board model and refuses
// a typed member given twice, but a phase without `cards` has no cards and a
// card without `status` has the empty status.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/course_model.h"
#include "util/error.h"

namespace qb::worktree {

struct ColdBriefCard {
  std::string status;
  std::optional<std::string> role;
  course::OtherMembers other;

  std::optional<std::string_view> id() const { return course::text_member(other, "id"); }
};

struct ColdBriefPhase {
  std::vector<ColdBriefCard> cards;
  course::OtherMembers other;
};

Result<std::vector<ColdBriefPhase>> parse_course_card_roles(std::string_view text);

}  // namespace qb::worktree

namespace qb::course {

// The trimmed `id` of the first card of the first open phase whose status is
// not "done" and whose role is exactly `role`; nothing when the text does not
// parse, no phase is open, no card matches or that card's id is blank.
std::optional<std::string> course_card_lookup(std::string_view board_text, std::string_view role);

}  // namespace qb::course

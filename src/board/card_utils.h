#pragma once
// Pure helpers over the board's cards and phases that card injection, the
// phase-targeted injection and the follow-up request card share. None of them
// reads storage or logs.

#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/course_model.h"

namespace qb::course {

struct DependencyItem {
  std::string id;
  std::vector<std::string> prerequisites;
  friend bool operator==(const DependencyItem&, const DependencyItem&) = default;
};

// The cards with a text `id`, in order, with the text elements of `dependsOn`.
std::vector<DependencyItem> card_dependency_items(const std::vector<CourseCard>& cards);

// True when the items cannot all be ordered by their prerequisites. A
// prerequisite outside the list, or on the item itself, never blocks.
bool depends_on_graph_is_cyclic(const std::vector<DependencyItem>& items);

// normalize_card_title of the title and of the body (empty when absent) and
// the trimmed milestone id, joined by U+001F.
std::string request_match_key(std::string_view title, std::optional<std::string_view> body,
                              std::string_view milestone_id);

// One step of a walk over the phases: from `cursor` on, the index of the next
// phase named `name` (its text `title`, else its text `name`), or none at the
// end. The cursor is left after the phase found, so repeated calls collect
// every phase of that name.
std::optional<std::size_t> phase_position_by_title(const Board& phases, std::size_t& cursor,
                                                   std::string_view name);

// {"id": id, "name": "Requests", "desc": ""}; the caller adds `cards`.
boost::json::object request_phase_object(std::string_view phase_id);

// A card title of at most 200 characters made from a follow-up text: bold
// markers and quotes dropped, spaced em dashes turned into ", ", long texts
// cut at a word and ended with "...".
std::string followup_card_title(std::string_view text);

}  // namespace qb::course

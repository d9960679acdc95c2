#pragma once
// The course board: one JSON text per project, an array of phases in board
// order, each holding its cards. A few members are typed; every other member
// is carried unchanged in a map ordered by the byte order of its name.
//
//   ASSIGN_OR_RETURN(course::Board board, course::parse_course_cards(text));
//   board[0].cards[0].status = "done";
//   ASSIGN_OR_RETURN(std::string back, agents::serialize_course_cards(board));

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qb::course {

inline constexpr std::string_view kStatusUpNext = "up-next";
inline constexpr std::string_view kStatusDoing = "doing";
inline constexpr std::string_view kStatusAwaiting = "awaiting";
inline constexpr std::string_view kStatusReview = "review";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusBlocked = "blocked";

// Members the record model does not type, by name (byte order).
using OtherMembers = std::map<std::string, boost::json::value, std::less<>>;

// The member `name` of `other` when it is a JSON text.
std::optional<std::string_view> text_member(const OtherMembers& other, std::string_view name);

struct CourseCard {
  std::string status;
  std::optional<std::string> role;
  std::optional<std::string> origin;
  std::optional<std::string> created_by;  // "createdBy"
  // The text elements of an array `dependsOn`; any other value gives none.
  std::optional<std::vector<std::string>> depends_on;
  OtherMembers other;

  std::optional<std::string_view> id() const { return text_member(other, "id"); }
  std::optional<std::string_view> title() const { return text_member(other, "title"); }
};

struct CoursePhase {
  std::vector<CourseCard> cards;
  std::optional<std::string> origin;
  std::optional<bool> pending_approval;  // "pendingApproval"
  OtherMembers other;

  std::optional<std::string_view> id() const { return text_member(other, "id"); }
  std::optional<std::string_view> title() const { return text_member(other, "title"); }
};

using Board = std::vector<CoursePhase>;

// Reads a board text strictly: one JSON value (nesting up to 128), an array
// of phase objects each with an array `cards`, each card with a text
// `status`; a typed member given twice in one object is refused. The error
// names the member and ends with the line and column where reading stopped.
Result<Board> parse_course_cards(std::string_view text);

// The first card with this id, in board order.
const CourseCard* find_card(const Board& board, std::string_view card_id);
CourseCard* find_card(Board& board, std::string_view card_id);

}  // namespace qb::course

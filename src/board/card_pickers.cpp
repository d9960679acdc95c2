/*
 * Picks one card straight from the board text, either the head of the ready list or the first card
 * with a given status, and keeps no state between calls.
 */
#include "board/card_pickers.h"

namespace qb::course {

std::optional<ReadyCard> first_ready_card(std::string_view board_text) {
  std::vector<ReadyCard> ready = next_ready_cards(board_text);
  if (ready.empty()) return std::nullopt;
  return std::move(ready.front());
}

std::optional<ReadyCard> first_card_with_status(std::string_view board_text,
                                                std::string_view status) {
  auto board = parse_course_cards(board_text);
  if (!board) return std::nullopt;
  for (const CoursePhase& phase : *board) {
    for (const CourseCard& card : phase.cards) {
      if (card.status != status) continue;
      const auto id = card.id();
      // A match without a text id cannot be handed on, so the search continues.
      if (!id) continue;
      return ReadyCard{.card_id = std::string(*id),
                       .role = card.role ? parse_role_id(*card.role) : RoleId::coder()};
    }
  }
  return std::nullopt;
}

}  // namespace qb::course

#pragma once
// Which card a continuation hop carries, asked of the board text in this
// order: the first ready card, else the first "doing" card, else the first
// "review" card.

#include <optional>
#include <string_view>

#include "board/dispatch_readers.h"

namespace qb::course {

// The first entry of next_ready_cards.
std::optional<ReadyCard> first_ready_card(std::string_view board_text);

// The first card, in board order, whose status is exactly `status` and whose
// "id" is a text; its role by parse_role_id, the Coder when it has none.
// None for a board that does not parse.
std::optional<ReadyCard> first_card_with_status(std::string_view board_text,
                                                std::string_view status);

}  // namespace qb::course

/*
 * Reads roles and labels out of board data that may be incomplete. A card's role comes from the
 * parsed board text and falls back to the caller's choice when it cannot be found; the label
 * helpers work on their own.
 */
#include "agents/role_lookup.h"

#include "board/course_model.h"

namespace qb::agents {

namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // For "  coder \n" the first kept character is at 2 and the last at 6, so the length is 5.
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

std::optional<std::string> card_role_text(std::string_view board_text, std::string_view card_id) {
  auto board = course::parse_course_cards(board_text);
  if (!board) return std::nullopt;
  for (const auto& phase : *board)
    for (const auto& card : phase.cards) {
      if (card.id() != card_id) continue;
      // The first card with the id decides: without a role, or with a blank one, the search ends
      // and the fallback applies.
      if (!card.role) return std::nullopt;
      auto role = trimmed(*card.role);
      if (role.empty()) return std::nullopt;
      return std::string(role);
    }
  return std::nullopt;
}

}  // namespace

RoleId card_role_or(std::string_view board_text, std::optional<std::string_view> card_id,
                    RoleId fallback) {
  if (!card_id) return fallback;
  if (auto role = card_role_text(board_text, *card_id)) return parse_role_id(*role);
  return fallback;
}

std::string bullet_line(std::string_view text) {
  return "  - " + std::string(text);
}

std::vector<std::string> item_label(const std::vector<boost::json::value>& items) {
  std::vector<std::string> labels;
  for (const auto& item : items) {
    const auto* object = item.if_object();
    if (!object) continue;
    // The first of these keys that holds a string wins, even an empty one. An item with none adds
    // no label, so the result can be shorter than the input.
    for (std::string_view key : {"title", "name", "id"}) {
      const auto* member = object->if_contains(key);
      if (member && member->is_string()) {
        labels.emplace_back(member->get_string());
        break;
      }
    }
  }
  return labels;
}

}  // namespace qb::agents

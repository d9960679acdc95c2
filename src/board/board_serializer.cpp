/*
 * Turns a board into JSON text from the model's typed fields and the other members kept beside
 * them. Typed members come first in a fixed order, and the rest follow in the order of their map.
 * Optional fields without a value are left out, not written as null.
 */
#include "board/board_serializer.h"

#include <array>
#include <exception>

#include "util/json/write.h"

namespace qb::agents {

namespace {

// Must match the members write_card writes itself. A written name missing here could appear twice,
// and a name listed here but not written would vanish from the saved card.
constexpr std::array<std::string_view, 5> kCardTyped = {"status", "role", "origin", "createdBy",
                                                        "dependsOn"};
// The same rule ties this list to the phase loop in serialize_course_cards.
constexpr std::array<std::string_view, 3> kPhaseTyped = {"cards", "origin", "pendingApproval"};

template <std::size_t N>
bool is_typed(const std::array<std::string_view, N>& names, std::string_view key) {
  for (auto n : names)
    if (n == key) return true;
  return false;
}

// A map entry spelling a typed name would write that member twice; the typed
// value is the one the model holds.
template <std::size_t N>
void write_other(json::Writer& w, const course::OtherMembers& other,
                 const std::array<std::string_view, N>& typed) {
  for (const auto& [key, value] : other) {
    if (is_typed(typed, key)) continue;
    w.key(key);
    w.value(value);
  }
}

void write_card(json::Writer& w, const course::CourseCard& card) {
  w.begin_object();
  w.key("status");
  w.string(card.status);
  if (card.role) {
    w.key("role");
    w.string(*card.role);
  }
  if (card.origin) {
    w.key("origin");
    w.string(*card.origin);
  }
  if (card.created_by) {
    w.key("createdBy");
    w.string(*card.created_by);
  }
  // An empty list is written as [], which keeps it distinct from a card that has no list.
  if (card.depends_on) {
    w.key("dependsOn");
    w.begin_array();
    for (const auto& id : *card.depends_on) w.string(id);
    w.end_array();
  }
  write_other(w, card.other, kCardTyped);
  w.end_object();
}

}  // namespace

Result<std::string> serialize_course_cards(const course::Board& board) {
  std::string out;
  try {
    json::Writer w(out);
    w.begin_array();
    for (const auto& phase : board) {
      w.begin_object();
      w.key("cards");
      w.begin_array();
      for (const auto& card : phase.cards) write_card(w, card);
      w.end_array();
      if (phase.origin) {
        w.key("origin");
        w.string(*phase.origin);
      }
      if (phase.pending_approval) {
        w.key("pendingApproval");
        w.boolean(*phase.pending_approval);
      }
      write_other(w, phase.other, kPhaseTyped);
      w.end_object();
    }
    w.end_array();
  } catch (const std::exception& e) {
    // Whatever was written to out so far is discarded, so a caller never receives half a board.
    return fail(ErrorKind::Internal, e.what());
  }
  return out;
}

}  // namespace qb::agents

/*
 * Reads the board into a light form that types only the status and role of cards and the card list
 * of phases, and keeps other members as raw JSON. The two codecs nest, with the phase codec
 * decoding its cards through the card codec, and parse_course_card_roles runs them over the whole
 * text. course_card_lookup uses that parse to find a role's current card.
 */
#include "board/course_card_roles.h"

#include "board/board_phases.h"
#include "util/json/codec.h"
#include "util/text.h"

namespace qb::json {

template <>
struct Codec<worktree::ColdBriefCard> {
  static std::string_view expecting() { return "struct ColdBriefCard"; }
  static bool decode(const Value& v, worktree::ColdBriefCard& out, Decoder& d) {
    if (!v.is_object()) return d.invalid_type(v, expecting());
    for (const auto& kv : v.get_object()) {
      std::string_view key(kv.key().data(), kv.key().size());
      const Value& x = kv.value();
      if (key == "status" || key == "role") {
        // Tested before the null check, so a repeated name is refused even where its value is
        // null.
        if (d.repeated(key)) return d.duplicate_field(key);
        auto scope = d.enter(key);
        // Null counts as absent and leaves the field at its default, while another type that is
        // not a string is an error.
        if (x.is_null()) continue;
        if (!x.is_string()) return d.invalid_type(x, "a string");
        std::string text(x.get_string().data(), x.get_string().size());
        if (key == "status")
          out.status = std::move(text);
        else
          out.role = std::move(text);
      } else {
        // Kept undecoded, so an odd type here does not fail the parse; readers check the type when
        // they ask for a member.
        out.other.insert_or_assign(std::string(key), x);
      }
    }
    return true;
  }
};

template <>
struct Codec<worktree::ColdBriefPhase> {
  static std::string_view expecting() { return "struct ColdBriefPhase"; }
  static bool decode(const Value& v, worktree::ColdBriefPhase& out, Decoder& d) {
    if (!v.is_object()) return d.invalid_type(v, expecting());
    for (const auto& kv : v.get_object()) {
      std::string_view key(kv.key().data(), kv.key().size());
      if (key == "cards") {
        if (d.repeated(key)) return d.duplicate_field(key);
        auto scope = d.enter(key);
        if (kv.value().is_null()) continue;
        if (!Codec<std::vector<worktree::ColdBriefCard>>::decode(kv.value(), out.cards, d))
          return false;
      } else {
        out.other.insert_or_assign(std::string(key), kv.value());
      }
    }
    return true;
  }
};

}  // namespace qb::json

namespace qb::worktree {

Result<std::vector<ColdBriefPhase>> parse_course_card_roles(std::string_view text) {
  // The depth limit bounds how deeply nested a board text may be.
  return json::read<std::vector<ColdBriefPhase>>(text, json::ParseOptions{.max_depth = 128});
}

}  // namespace qb::worktree

namespace qb::course {

std::optional<std::string> course_card_lookup(std::string_view board_text, std::string_view role) {
  auto board = worktree::parse_course_card_roles(board_text);
  if (!board) return std::nullopt;
  // Only the first open phase is searched; a role with work only in later phases gets none.
  auto open = agents::first_open_phase_index(*board);
  if (!open) return std::nullopt;
  for (const auto& card : (*board)[*open].cards) {
    if (card.status == kStatusDone || card.role != role) continue;
    auto id = card.id();
    // The first matching card decides. If its id is missing or blank the answer is none, and later
    // cards of the role are not tried.
    if (!id) return std::nullopt;
    auto trimmed = trim_white_space(*id);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace qb::course

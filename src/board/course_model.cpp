/*
 * Turns a board text into typed phase and card records, and finds cards in them by id.
 * parse_course_cards parses the text once and passes the root value to the codecs, which walk
 * phases and cards in order. One Decoder goes with them, holding the parser's list of repeated
 * keys and the failure to report. Members without a typed field end up in each record's `other`
 * map, which is also where text_member, and so `id()`, reads. The first decoder to return false
 * ends the walk, and no partly filled board is returned.
 */
#include "board/course_model.h"

#include <fmt/format.h>

#include "util/json/codec.h"

namespace qb::course {

std::optional<std::string_view> text_member(const OtherMembers& other, std::string_view name) {
  // The map's transparent comparator lets the view be looked up directly, without building a
  // temporary string.
  auto it = other.find(name);
  if (it == other.end() || !it->second.is_string()) return std::nullopt;
  const auto& s = it->second.get_string();
  // The view points into the string held by the map, so it is valid only until that member is
  // changed or removed.
  return std::string_view(s.data(), s.size());
}

const CourseCard* find_card(const Board& board, std::string_view card_id) {
  // Ids are not required to be unique: the first match in phase order, then card order, wins. A
  // card without a text `id` gives nullopt, which equals no view, so even an empty `card_id` does
  // not match it.
  for (const auto& phase : board)
    for (const auto& card : phase.cards)
      if (card.id() == card_id) return &card;
  return nullptr;
}

CourseCard* find_card(Board& board, std::string_view card_id) {
  // The cast only takes off the const added for the call; the board passed in is mutable, and one
  // search serves both overloads.
  return const_cast<CourseCard*>(find_card(static_cast<const Board&>(board), card_id));
}

}  // namespace qb::course

namespace qb::json {

namespace {

// A typed member: refused when repeated, decoded with its own rule.
template <class F>
bool typed(std::string_view key, const Value& v, Decoder& d, F&& decode) {
  // A parsed object holds each key once, so a repeat can be seen only through the list the parser
  // handed to the Decoder. It is checked before the value is decoded, so a repeated member is
  // reported as such even when its value also has the wrong type.
  if (d.repeated(key)) return d.duplicate_field(key);
  // Kept as a named local so that the key stays entered until decode has returned.
  auto scope = d.enter(key);
  return decode(v);
}

// A typed member of the wrong type; the text names the member.
bool wrong_type(Decoder& d, std::string_view key, const Value& found, std::string_view expected) {
  return d.fail(fmt::format("invalid type: {}, expected {} for member `{}`", unexpected(found),
                            expected, key));
}

bool optional_text(std::string_view key, const Value& v, std::optional<std::string>& out,
                   Decoder& d) {
  // Null is accepted and leaves the field empty, just as an absent member does, so the record
  // cannot tell the two apart.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return wrong_type(d, key, v, "a string or null");
  out = std::string(v.get_string().data(), v.get_string().size());
  return true;
}

// The decoders below run only on the document parse_course_cards owns and
// drops afterwards, so untyped members are moved out of it, not copied.
Value take(const Value& v) {
  // Leaves the tree's value moved from. Each member is visited once and errors are positioned from
  // the text, so nothing reads it again.
  return std::move(const_cast<Value&>(v));
}

}  // namespace

template <>
struct Codec<course::CourseCard> {
  static std::string_view expecting() { return "struct CourseCard"; }
  static bool decode(const Value& v, course::CourseCard& out, Decoder& d) {
    if (!v.is_object()) return d.invalid_type(v, expecting());
    // A flag is needed because an empty status text is accepted: `"status": ""` passes, while a
    // card with no such member is refused.
    bool has_status = false;
    for (const auto& kv : v.get_object()) {
      std::string_view key(kv.key().data(), kv.key().size());
      const Value& value = kv.value();
      bool ok = true;
      if (key == "status") {
        ok = typed(key, value, d, [&](const Value& x) {
          if (!x.is_string()) return wrong_type(d, key, x, "a string");
          out.status = std::string(x.get_string().data(), x.get_string().size());
          return true;
        });
        has_status = true;
      } else if (key == "role") {
        ok = typed(key, value, d,
                   [&](const Value& x) { return optional_text(key, x, out.role, d); });
      } else if (key == "origin") {
        ok = typed(key, value, d,
                   [&](const Value& x) { return optional_text(key, x, out.origin, d); });
      } else if (key == "createdBy") {
        ok = typed(key, value, d,
                   [&](const Value& x) { return optional_text(key, x, out.created_by, d); });
      } else if (key == "dependsOn") {
        ok = typed(key, value, d, [&](const Value& x) {
          // This member is never refused for its type. `["a", 3, "b"]` gives a and b, `[]` gives a
          // present but empty list, and `"a"` or null gives no list at all.
          out.depends_on.reset();
          if (!x.is_array()) return true;
          std::vector<std::string> ids;
          for (const auto& e : x.get_array())
            if (e.is_string()) ids.emplace_back(e.get_string().data(), e.get_string().size());
          out.depends_on = std::move(ids);
          return true;
        });
      } else {
        // Untyped members do not go through typed(), so a repeat among them is not refused here.
        out.other.insert_or_assign(std::string(key), take(value));
      }
      if (!ok) return false;
    }
    if (!has_status) return d.missing_field("status");
    return true;
  }
};

template <>
struct Codec<course::CoursePhase> {
  static std::string_view expecting() { return "struct CoursePhase"; }
  static bool decode(const Value& v, course::CoursePhase& out, Decoder& d) {
    if (!v.is_object()) return d.invalid_type(v, expecting());
    bool has_cards = false;
    for (const auto& kv : v.get_object()) {
      std::string_view key(kv.key().data(), kv.key().size());
      const Value& value = kv.value();
      bool ok = true;
      if (key == "cards") {
        ok = typed(key, value, d, [&](const Value& x) {
          if (!x.is_array()) return wrong_type(d, key, x, "an array of cards");
          return Codec<std::vector<course::CourseCard>>::decode(x, out.cards, d);
        });
        has_cards = true;
      } else if (key == "origin") {
        ok = typed(key, value, d,
                   [&](const Value& x) { return optional_text(key, x, out.origin, d); });
      } else if (key == "pendingApproval") {
        ok = typed(key, value, d, [&](const Value& x) {
          // Null leaves the field empty, which stays distinct from an explicit false.
          if (x.is_null()) {
            out.pending_approval.reset();
            return true;
          }
          if (!x.is_bool()) return wrong_type(d, key, x, "a boolean or null");
          out.pending_approval = x.get_bool();
          return true;
        });
      } else {
        out.other.insert_or_assign(std::string(key), take(value));
      }
      if (!ok) return false;
    }
    // An empty array counts as present, so a phase may have no cards but must say so.
    if (!has_cards) return d.missing_field("cards");
    return true;
  }
};

}  // namespace qb::json

namespace qb::course {

Result<Board> parse_course_cards(std::string_view text) {
  auto doc = json::parse_document(text, json::ParseOptions{.max_depth = 128});
  if (!doc) return std::unexpected(std::move(doc).error());
  // The decoder points into `doc`, which therefore has to outlive it.
  json::Decoder d(&doc->duplicates);
  Board board;
  if (!json::Codec<Board>::decode(doc->root, board, d))
    return fail(ErrorKind::InvalidInput, json::positioned(text, d.failure()));
  return board;
}

}  // namespace qb::course

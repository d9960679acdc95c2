/*
 * Words decode failures and works out where they lie in the source text. The typed refusals build
 * a message and pass it to fail(), which records it with a spot and the decoder's current path.
 * Later to_error() makes an Error of that record, going through positioned() when the text is at
 * hand. In the other direction, repeated() checks the current path against the duplicates noted
 * while reading.
 */
#include "util/json/codec.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/debug_quote.h"

namespace qb::json {

namespace {

// An empty list yields `none` as the whole phrase, without the word "expected".
std::string one_of(const std::string_view* allowed, std::size_t count, std::string_view none) {
  if (count == 0) return std::string(none);
  if (count == 1) return fmt::format("expected `{}`", allowed[0]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", allowed[i]);
  }
  return out;
}

}  // namespace

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_: {
      std::string number;
      append_double(number, v.get_double());
      return fmt::format("floating point `{}`", number);
    }
    case boost::json::kind::string:
      return "string " +
             debug_quoted(std::string_view(v.get_string().data(), v.get_string().size()));
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

// Overwrites any earlier failure. The path is copied into owning strings here because path_ holds
// only views, and the open Scopes pop their segments as the decoders return.
bool Decoder::fail(std::string message, Spot spot, std::string_view key) {
  failure_.message = std::move(message);
  failure_.spot = spot;
  failure_.key = std::string(key);
  failure_.path.clear();
  for (const Segment& s : path_) {
    if (s.is_key)
      failure_.path.emplace_back(std::string(s.key));
    else
      failure_.path.emplace_back(s.index);
  }
  return false;
}

bool Decoder::invalid_type(const Value& found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected(found), expected));
}

bool Decoder::invalid_value(const Value& found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", unexpected(found), expected));
}

// ValueEnd puts the position just past the value: `[1,2,3]` read as a pair reports column 7.
bool Decoder::invalid_length(std::size_t length, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", length, expected), Spot::ValueEnd);
}

// Call it with the path at the object itself, not inside the absent member: ObjectEnd is resolved
// by skipping from that object's opening brace.
bool Decoder::missing_field(std::string_view key) {
  return fail(fmt::format("missing field `{}`", key), Spot::ObjectEnd);
}

// The position falls after the repeated name's closing quote: column 10 in `{"a":1,"a":2}`.
bool Decoder::duplicate_field(std::string_view key) {
  return fail(fmt::format("duplicate field `{}`", key), Spot::SecondKey, key);
}

bool Decoder::unknown_field(std::string_view key, const std::string_view* allowed,
                            std::size_t count) {
  return fail(
      fmt::format("unknown field `{}`, {}", key, one_of(allowed, count, "there are no fields")),
      Spot::FirstKey, key);
}

bool Decoder::unknown_variant(std::string_view text, const std::string_view* allowed,
                              std::size_t count) {
  return fail(fmt::format("unknown variant `{}`, {}", text,
                          one_of(allowed, count, "there are no variants")));
}

bool Decoder::repeated(std::string_view key) const {
  if (!duplicates_) return false;
  for (const Duplicate& dup : *duplicates_) {
    // Equal lengths are required before the loop below may index object_path.
    if (dup.key != key || dup.object_path.size() != path_.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < path_.size() && same; ++i) {
      const Segment& s = path_[i];
      const PathSegment& p = dup.object_path[i];
      if (s.is_key) {
        // get_if gives null when the kinds differ, so a member named "0" never matches array index
        // 0.
        const auto* k = std::get_if<std::string>(&p);
        same = k && *k == s.key;
      } else {
        const auto* n = std::get_if<std::size_t>(&p);
        same = n && *n == s.index;
      }
    }
    if (same) return true;
  }
  return false;
}

Error to_error(const DecodeFailure& failure, std::optional<std::string_view> text) {
  return Error(ErrorKind::InvalidInput, text ? positioned(*text, failure) : failure.message,
               "json decode");
}

// `text` must be what the failed value was read from, since the path is walked again from its
// start.
std::string positioned(std::string_view text, const DecodeFailure& failure) {
  auto at = locate(text, failure.path, failure.spot, failure.key);
  // A path or key that cannot be found falls back to the end of the text.
  return with_position(failure.message, position_of(text, at.value_or(text.size())));
}

}  // namespace qb::json

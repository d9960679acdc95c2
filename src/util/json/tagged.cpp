/*
 * Reads an adjacently tagged union straight from the text, handing the tag's index to a callback
 * that reads the data. tagged() looks at the first byte and picks the object or the array form. In
 * an object the data may come before its tag; it is then checked, its position held, and the
 * reader sent back once the tag is known. A false from the reader or the callback ends the read.
 */
#include "util/json/tagged.h"

#include <string>

namespace qb::json::detail {

namespace {

// The largest size_t, which no index reaches; it also marks a tag or a held position not yet
// found.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::size_t find_tag(const TaggedUnion& u, std::string_view text) {
  for (std::size_t i = 0; i < u.tags.size(); ++i)
    if (u.tags[i] == text) return i;
  return kNone;
}

// The tag in the object form: a string, or {"<tag>": null}.
bool object_tag(Reader& r, const TaggedUnion& u, std::size_t& index) {
  char c = r.peek();
  std::string_view text;
  std::string scratch;
  if (c == '"') {
    if (!r.read_string(text, scratch)) return false;
    index = find_tag(u, text);
    if (index == kNone) return r.unknown_variant_at(text, u.tags, r.pos());
    return true;
  }
  if (c == '\0') return r.fail("EOF while parsing a value");
  if (c != '{') return r.fail_at("expected value", r.pos() + 1);
  if (!r.begin_object()) return false;
  int more = r.next_key(text, scratch);
  if (more < 0) return false;
  if (more == 0) return r.fail("expected value");
  index = find_tag(u, text);
  // Uses key_end() rather than pos(), because next_key has already gone past the colon.
  if (index == kNone) return r.unknown_variant_at(text, u.tags, r.key_end());
  if (r.peek() != 'n') return r.invalid_type("unit variant");
  if (!r.take_null()) return false;
  c = r.peek();
  if (c == '\0') return r.fail("EOF while parsing a value");
  if (c != '}') return r.fail_at("expected value", r.pos() + 1);
  std::string_view none;
  // Consumes the brace seen above, so that the reader also counts this object as closed.
  return r.next_key(none, scratch) == 0;
}

bool object_envelope(Reader& r, const TaggedUnion& u, void* ctx, bool (*on)(void*, std::size_t)) {
  if (!r.begin_object()) return false;
  std::size_t index = kNone;
  std::size_t held = kNone;  // where a data value met before the tag starts
  bool data_seen = false;
  std::string_view key;
  std::string scratch;
  for (;;) {
    int more = r.next_key(key, scratch);
    if (more < 0) return false;
    if (more == 0) break;
    if (key == u.tag_key) {
      if (index != kNone) return r.duplicate_field_at(u.tag_key, r.key_end());
      if (!object_tag(r, u, index)) return false;
      if (held != kNone) {
        // For {"data":5,"type":"a"}, held is 8 and resume is 20: the reader goes back to the 5,
        // then on to the closing brace. seek moves only the position, so the callback must read
        // one whole value to leave the count of open containers as it was.
        std::size_t resume = r.pos();
        r.seek(held);
        if (!on(ctx, index)) return false;
        r.seek(resume);
      }
    } else if (key == u.data_key) {
      if (data_seen) return r.duplicate_field_at(u.data_key, r.key_end());
      data_seen = true;
      if (index != kNone) {
        if (!on(ctx, index)) return false;
      } else {
        // Passes white space, so held marks the value's first byte.
        r.peek();
        held = r.pos();
        if (!r.skip_value()) return false;
      }
    } else if (!r.skip_value()) {
      return false;
    }
  }
  if (index == kNone) return r.missing_field(u.tag_key);
  if (!data_seen) return r.missing_field(u.data_key);
  return true;
}

bool array_envelope(Reader& r, const TaggedUnion& u, void* ctx, bool (*on)(void*, std::size_t)) {
  if (!r.begin_array()) return false;
  int more = r.next_element();
  if (more < 0) return false;
  if (more == 0) return r.invalid_length(0, u.expecting);
  if (r.peek() != '"') return r.invalid_type("variant identifier");
  std::string_view text;
  std::string scratch;
  if (!r.read_string(text, scratch)) return false;
  std::size_t index = find_tag(u, text);
  if (index == kNone) return r.unknown_variant_at(text, u.tags, r.pos());
  more = r.next_element();
  if (more < 0) return false;
  if (more == 0) return r.invalid_length(1, u.expecting);
  if (!on(ctx, index)) return false;
  // Needed for the closing bracket: 0 means it was consumed, 1 that a third value follows.
  more = r.next_element();
  if (more < 0) return false;
  if (more == 1) return r.fail_at("trailing characters", r.pos() + 1);
  return true;
}

}  // namespace

bool tagged(Reader& r, const TaggedUnion& u, void* ctx, bool (*on)(void*, std::size_t)) {
  char c = r.peek();
  if (c == '{') return object_envelope(r, u, ctx, on);
  if (c == '[') return array_envelope(r, u, ctx, on);
  if (c == '\0') return r.fail("EOF while parsing a value");
  return r.invalid_type(u.expecting);
}

}  // namespace qb::json::detail

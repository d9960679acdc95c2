#pragma once
// Reading JSON text in place, without building a tree first: a pull reader
// for records on hot paths (event lines). Same strict grammar and the same
// error sentences as the tree reader (util/json/parse.h, util/json/codec.h);
// every error ends with " at line L column C", the reader's position when it
// found the problem: through the last byte of a scalar, the opening bracket of
// a container, the closing quote of a key, the closing brace of an object.
//
//   constexpr std::string_view kNames[] = {"name", "size"};
//   constexpr Members kBox{kNames, 0b01, "struct Box"};   // "name" required
//   Reader r(text);
//   bool ok = read_fields(r, kBox, [&](std::size_t i) {
//     return i == 0 ? r.read_text(box.name) : r.read_u64(box.size);
//   }) && r.finish();
//   if (!ok) return r.error();

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/fwd.h"

namespace qb::json {

class Reader {
 public:
  // `max_open`: how many arrays and objects may be open at once.
  explicit Reader(std::string_view text, std::size_t max_open = 127)
      : t_(text), max_open_(max_open) {}

  std::size_t pos() const { return i_; }
  void seek(std::size_t pos) { i_ = pos; }
  std::string_view text() const { return t_; }
  bool failed() const { return !error_.empty(); }
  // The first failure, with its position.
  const std::string& error() const { return error_; }
  // Each returns false, so that readers can `return r.fail(...)`.
  bool fail(std::string_view message) { return fail_at(message, i_); }
  bool fail_at(std::string_view message, std::size_t pos);

  // The next byte after white space, or 0 at the end.
  char peek() {
    if (i_ < t_.size() && static_cast<unsigned char>(t_[i_]) > ' ') return t_[i_];
    return skip_ws();
  }
  // After the value: only white space may follow.
  bool finish();

  // The string at the reader; `out` views the text when it holds no escape,
  // else `scratch`.
  bool read_string(std::string_view& out, std::string& scratch);

  struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Floating } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };
  // Integers that fit 64 bits stay integers (signed when they fit i64), any
  // other number is a double, as the tree reader keeps them.
  bool read_number(Number& out);

  // Objects: begin_object() consumes "{"; next_key() gives 1 with the key read
  // (and its ":"), 0 when the object closed, -1 on failure.
  bool begin_object();
  int next_key(std::string_view& key, std::string& scratch);
  // Where the last key's closing quote ended.
  std::size_t key_end() const { return key_end_; }
  // Arrays: begin_array() consumes "["; next_element() gives 1 when a value
  // follows, 0 when the array closed, -1 on failure.
  bool begin_array();
  int next_element();

  // Any value, checked and dropped.
  bool skip_value();
  // Any value into a tree; a repeated member keeps its last value.
  bool read_value(Value& out);

  // Typed values, refused with the error texts of util/json/codec.h.
  bool read_text(std::string& out);
  bool read_optional_text(std::optional<std::string>& out);
  bool read_bool(bool& out);
  bool read_u32(std::uint32_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_optional_i32(std::optional<std::int32_t>& out);
  bool read_f64(double& out);
  // True (and consumed) when the next value is null.
  bool take_null();

  // Reads the value at the reader to describe it in an error ("string \"x\"",
  // "integer `5`", "sequence", ...), consuming a scalar or the opening bracket.
  std::string describe_next();
  bool invalid_type(std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected);
  bool missing_field(std::string_view key);
  bool duplicate_field_at(std::string_view key, std::size_t pos);
  bool unknown_variant_at(std::string_view text, std::span<const std::string_view> allowed,
                          std::size_t pos);

 private:
  char skip_ws();
  bool literal(std::string_view word);
  bool open_container();
  void close_container() { --open_; }
  bool skip_string();
  bool string_body(std::string_view& out, std::string& scratch);
  bool read_value_at(Value& out);

  std::string_view t_;
  std::size_t i_ = 0;
  std::size_t max_open_;
  std::size_t open_ = 0;
  std::size_t key_end_ = 0;
  bool first_member_ = false;
  std::string error_;
};

// A record's members in declaration order; `required` has bit i set when the
// i-th member must be there.
struct Members {
  std::span<const std::string_view> names;
  std::uint64_t required = 0;
  std::string_view expecting;  // "struct X": the expectation when the value is of the wrong kind
  // The array form: how many values it takes at least and at most (both 0:
  // the record has no array form).
  std::size_t array_min = 0;
  std::size_t array_max = 0;
  std::string_view array_expecting;  // "struct X with N elements"
};

namespace detail {
bool members_object(Reader& r, const Members& m, void* ctx, bool (*on)(void*, std::size_t));
bool members_array(Reader& r, const Members& m, void* ctx, bool (*on)(void*, std::size_t));
bool members_any(Reader& r, const Members& m, void* ctx, bool (*on)(void*, std::size_t));
bool member_name(Reader& r, std::span<const std::string_view> names,
                 std::span<const std::string_view> payloads, std::size_t& index, void* ctx,
                 bool (*on)(void*, std::size_t));
}  // namespace detail

// Reads an object member by member: `on(i)` reads the value of the i-th known
// member; unknown members are checked and skipped; a known member met twice
// fails; when the object closes, the first required member not met fails.
template <class F>
bool read_fields(Reader& r, const Members& m, F&& on) {
  return detail::members_object(r, m, &on,
                                [](void* c, std::size_t i) { return (*static_cast<F*>(c))(i); });
}

// A nested record: its object form, or the array of its values in declaration
// order when the record has one.
template <class F>
bool read_record(Reader& r, const Members& m, F&& on) {
  return detail::members_any(r, m, &on,
                             [](void* c, std::size_t i) { return (*static_cast<F*>(c))(i); });
}

// A member of a closed set by name: a string, or an object whose only key is
// the name. `payloads[i]` is empty for a member without payload (its value in
// the object form must be null) and otherwise the payload's expectation; such
// a member exists only in the object form, and `on(i)` reads its payload.
template <class F>
bool read_member(Reader& r, std::span<const std::string_view> names,
                 std::span<const std::string_view> payloads, std::size_t& index, F&& on) {
  return detail::member_name(r, names, payloads, index, &on,
                             [](void* c, std::size_t i) { return (*static_cast<F*>(c))(i); });
}

// A member without payload by name.
bool read_name(Reader& r, std::span<const std::string_view> names, std::size_t& index);

// An array whose every element is read by `on()`.
template <class F>
bool read_list(Reader& r, F&& on) {
  if (r.peek() != '[') return r.invalid_type("a sequence");
  if (!r.begin_array()) return false;
  for (;;) {
    int more = r.next_element();
    if (more < 0) return false;
    if (more == 0) return true;
    if (!on()) return false;
  }
}

bool read_text_list(Reader& r, std::vector<std::string>& out);

}  // namespace qb::json

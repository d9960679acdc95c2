#pragma once
// Typed reading and writing of JSON values. Each type has a Codec<T> with
//   static bool decode(const Value&, T&, Decoder&);   // false: Decoder holds the error
//   static void encode(Writer&, const T&);
//   static std::string_view expecting();               // "u32", "a string", "struct X"
// Records and enums get theirs from a member table (util/json/record.h).
//
// Error texts are the reader's own, produced in one place (Decoder):
//   missing field `k` / duplicate field `k` / unknown field `k`, expected one of `a`, `b`
//   invalid type: string "x", expected u32 / invalid value: integer `-1`, expected u32
//   invalid length 2, expected struct X with 3 elements
// Decoding a Value gives the bare text; reading text adds " at line L column C".

#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"
#include "util/json/parse.h"
#include "util/json/write.h"

namespace qb::json {

// What a decode failure says and where it lies.
struct DecodeFailure {
  std::string message;
  Path path;
  Spot spot = Spot::Value;
  std::string key;
};

// The failure as an Error (InvalidInput). Given the text it was read from, the
// sentence ends with the position; without it, it carries none.
Error to_error(const DecodeFailure& failure, std::optional<std::string_view> text = std::nullopt);

class Decoder {
 public:
  // `duplicates` are the repeated members the reader noted; a record refuses
  // its own repeated members.
  explicit Decoder(const std::vector<Duplicate>* duplicates = nullptr)
      : duplicates_(duplicates && !duplicates->empty() ? duplicates : nullptr) {}

  class [[nodiscard]] Scope {
   public:
    explicit Scope(Decoder& d) : d_(d) {}
    ~Scope() { d_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Decoder& d_;
  };
  Scope enter(std::string_view key) {
    path_.push_back({key, 0, true});
    return Scope(*this);
  }
  Scope enter(std::size_t index) {
    path_.push_back({{}, index, false});
    return Scope(*this);
  }

  // Each returns false so that decoders can `return d.invalid_type(...)`.
  bool fail(std::string message, Spot spot = Spot::Value, std::string_view key = {});
  bool invalid_type(const Value& found, std::string_view expected);
  bool invalid_value(const Value& found, std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected);
  bool missing_field(std::string_view key);
  bool duplicate_field(std::string_view key);
  bool unknown_field(std::string_view key, const std::string_view* allowed, std::size_t count);
  bool unknown_variant(std::string_view text, const std::string_view* allowed, std::size_t count);

  // Whether the object at the current path held `key` more than once.
  bool repeated(std::string_view key) const;

  const DecodeFailure& failure() const { return failure_; }
  DecodeFailure take_failure() { return std::move(failure_); }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_key;
  };

  const std::vector<Duplicate>* duplicates_;
  std::vector<Segment> path_;
  DecodeFailure failure_;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map": what the reader found.
std::string unexpected(const Value& v);

template <class T, class Enable = void>
struct Codec;

template <class T>
concept Decodable = requires(const Value& v, T& t, Decoder& d) {
  { Codec<T>::decode(v, t, d) } -> std::same_as<bool>;
};

template <>
struct Codec<bool> {
  static bool decode(const Value& v, bool& out, Decoder& d) {
    if (!v.is_bool()) return d.invalid_type(v, expecting());
    out = v.get_bool();
    return true;
  }
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static std::string_view expecting() { return "a boolean"; }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) struct Codec<I> {
  static std::string_view expecting() {
    constexpr std::size_t bits = sizeof(I) * 8;
    if constexpr (std::is_signed_v<I>) {
      if constexpr (bits == 8) return "i8";
      if constexpr (bits == 16) return "i16";
      if constexpr (bits == 32) return "i32";
      return "i64";
    } else {
      if constexpr (bits == 8) return "u8";
      if constexpr (bits == 16) return "u16";
      if constexpr (bits == 32) return "u32";
      return "u64";
    }
  }
  static bool decode(const Value& v, I& out, Decoder& d) {
    using L = std::numeric_limits<I>;
    if (v.is_int64()) {
      std::int64_t x = v.get_int64();
      if constexpr (std::is_signed_v<I>) {
        if (x < static_cast<std::int64_t>(L::min()) || x > static_cast<std::int64_t>(L::max()))
          return d.invalid_value(v, expecting());
      } else {
        if (x < 0 || static_cast<std::uint64_t>(x) > static_cast<std::uint64_t>(L::max()))
          return d.invalid_value(v, expecting());
      }
      out = static_cast<I>(x);
      return true;
    }
    if (v.is_uint64()) {
      std::uint64_t x = v.get_uint64();
      if (x > static_cast<std::uint64_t>(L::max())) return d.invalid_value(v, expecting());
      out = static_cast<I>(x);
      return true;
    }
    return d.invalid_type(v, expecting());
  }
  static void encode(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.number(static_cast<std::int64_t>(v));
    else
      w.number(static_cast<std::uint64_t>(v));
  }
};

template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static std::string_view expecting() { return sizeof(F) == 4 ? "f32" : "f64"; }
  static bool decode(const Value& v, F& out, Decoder& d) {
    if (v.is_double())
      out = static_cast<F>(v.get_double());
    else if (v.is_int64())
      out = static_cast<F>(v.get_int64());
    else if (v.is_uint64())
      out = static_cast<F>(v.get_uint64());
    else
      return d.invalid_type(v, expecting());
    return true;
  }
  static void encode(Writer& w, F v) {
    if constexpr (sizeof(F) == 4)
      w.number(static_cast<float>(v));
    else
      w.number(static_cast<double>(v));
  }
};

template <>
struct Codec<std::string> {
  static bool decode(const Value& v, std::string& out, Decoder& d) {
    if (!v.is_string()) return d.invalid_type(v, expecting());
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
  }
  static void encode(Writer& w, std::string_view v) { w.string(v); }
  static std::string_view expecting() { return "a string"; }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
  static bool decode(const Value& v, Value& out, Decoder&) {
    out = v;
    return true;
  }
  static void encode(Writer& w, const Value& v) { w.value(v); }
  static std::string_view expecting() { return "any valid JSON value"; }
};

template <>
struct Codec<Object> {
  static bool decode(const Value& v, Object& out, Decoder& d) {
    if (!v.is_object()) return d.invalid_type(v, expecting());
    out = v.get_object();
    return true;
  }
  static void encode(Writer& w, const Object& v) { w.value(Value(v)); }
  static std::string_view expecting() { return "a map"; }
};

// Absent from a record or null: none. Written as null unless the record leaves it out.
template <class T>
struct Codec<std::optional<T>> {
  static bool decode(const Value& v, std::optional<T>& out, Decoder& d) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::decode(v, inner, d)) return false;
    out = std::move(inner);
    return true;
  }
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::encode(w, *v);
    else
      w.null();
  }
  static std::string_view expecting() { return Codec<T>::expecting(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool decode(const Value& v, std::vector<T>& out, Decoder& d) {
    if (!v.is_array()) return d.invalid_type(v, expecting());
    const auto& arr = v.get_array();
    out.clear();
    out.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      auto scope = d.enter(i);
      T item{};
      if (!Codec<T>::decode(arr[i], item, d)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
  static void encode(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::encode(w, item);
    w.end_array();
  }
  static std::string_view expecting() { return "a sequence"; }
};

// A free map; written in ascending byte order of its keys.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool decode(const Value& v, std::map<std::string, T>& out, Decoder& d) {
    if (!v.is_object()) return d.invalid_type(v, expecting());
    out.clear();
    for (const auto& kv : v.get_object()) {
      std::string_view key(kv.key().data(), kv.key().size());
      auto scope = d.enter(key);
      T item{};
      if (!Codec<T>::decode(kv.value(), item, d)) return false;
      out.insert_or_assign(std::string(key), std::move(item));
    }
    return true;
  }
  static void encode(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      Codec<T>::encode(w, item);
    }
    w.end_object();
  }
  static std::string_view expecting() { return "a map"; }
};

template <class T>
void encode(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}

template <class T>
std::string to_string(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::encode(w, v);
  return out;
}

// Decodes a value already read; the error text carries no position.
template <class T>
Result<T> from_value(const Value& v, const std::vector<Duplicate>* duplicates = nullptr) {
  Decoder d(duplicates);
  T out{};
  if (!Codec<T>::decode(v, out, d)) return std::unexpected(to_error(d.take_failure()));
  return out;
}

// The failure's text with the reader's position in `text` appended.
std::string positioned(std::string_view text, const DecodeFailure& failure);

// Reads text strictly into T: syntax, nesting, repeated members of records and
// every type rule; the error text ends with the line and column.
template <class T>
Result<T> read(std::string_view text, const ParseOptions& options = {}) {
  auto doc = parse_document(text, options);
  if (!doc) return std::unexpected(std::move(doc).error());
  Decoder d(&doc->duplicates);
  T out{};
  if (!Codec<T>::decode(doc->root, out, d)) return std::unexpected(to_error(d.failure(), text));
  return out;
}

}  // namespace qb::json

/*
 * Builds JSON codecs for structs and enums from compile-time tables. The macros define a constexpr
 * function beside the type; the Record and NamedEnum concepts detect it through Tag, which selects
 * the matching Codec specialisation. A record is decoded from an object or an array; both paths
 * mark the members they met in seen and end in fill_absent, which settles the rest by Presence.
 * Encoding walks the same table in order. A false return means failure and is passed straight up,
 * when a record may already be partly filled.
 */
#pragma once
// Records and enums described by a table of members, beside their own type:
//
//   struct LedgerRow { std::string id; std::optional<std::string> actor; };
//   QB_JSON_RECORD(LedgerRow, field("id", &LedgerRow::id),
//                  field("actor", &LedgerRow::actor).omit_if_none())
//
//   enum class Level { Careful, Balanced };
//   QB_JSON_ENUM(Level, {Level::Careful, "careful"}, {Level::Balanced, "balanced"})
//
// A record reads from an object (members in any order, unknown ones skipped
// unless `.deny_unknown()`, a repeated member refused) or from an array of its
// values in declaration order, and writes an object in declaration order.
// A std::optional member may be absent or null; `.or_default()` makes any
// member optional, keeping the value the record's own initialiser gives it.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "util/json/codec.h"

namespace qb::json {

// Empty carrier for a type: passing Tag<T> lets argument-dependent lookup search T's own namespace
// for the table function without needing a T object.
template <class T>
struct Tag {};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// What happens to a member missing from an object: Required fails, Optional is reset to empty,
// Default is left untouched. In the array form only Default members may be missing.
enum class Presence { Required, Optional, Default };

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  Presence presence;
  bool omit_none = false;

  // Absent: the member keeps the value the record's initialiser gives it.
  constexpr Field or_default() const {
    // Works on a copy, so calls chain in either order, and the result must be used: the original
    // field does not change.
    Field f = *this;
    f.presence = Presence::Default;
    return f;
  }
  // Written only when it holds a value (std::optional members).
  constexpr Field omit_if_none() const {
    static_assert(detail::IsOptional<M>::value, "omit_if_none applies to std::optional members");
    Field f = *this;
    f.omit_none = true;
    return f;
  }
};

// Presence follows from the member's type: a std::optional<std::string> starts as Optional, a
// std::string as Required. The name is held as a view, so its text must outlive the table, as a
// string literal does.
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member, detail::IsOptional<M>::value ? Presence::Optional : Presence::Required};
}

template <class T, class... Fs>
struct RecordLayout {
  std::string_view name;
  std::tuple<Fs...> fields;
  bool deny_unknown_members = false;

  constexpr RecordLayout deny_unknown() const {
    RecordLayout r = *this;
    r.deny_unknown_members = true;
    return r;
  }
};

template <class T, class... Fs>
constexpr RecordLayout<T, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...)};
}

template <class E, std::size_t N>
struct EnumLayout {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> variants;
};

template <class E, std::size_t N>
constexpr EnumLayout<E, N> enum_names(std::string_view name,
                                      const std::pair<E, std::string_view> (&list)[N]) {
  EnumLayout<E, N> layout{name, {}};
  for (std::size_t i = 0; i < N; ++i) layout.variants[i] = list[i];
  return layout;
}

// Holds once a table function for T can be found, so the table must be declared before the first
// use of T's codec.
template <class T>
concept Record = requires {
  qb_json_layout(Tag<T>{});
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  qb_json_enum(Tag<E>{});
};

template <class T>
requires Record<T>
struct Codec<T> {
  static constexpr auto layout = qb_json_layout(Tag<T>{});
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(layout.fields)>;

  // Flattens the names into an array because a tuple cannot be indexed at run time. Position i
  // here is the field std::get<i> yields, which decode_object relies on when it turns a key into
  // an index.
  static constexpr std::array<std::string_view, kCount> names() {
    return std::apply(
        [](const auto&... f) { return std::array<std::string_view, kCount>{f.name...}; },
        layout.fields);
  }
  static constexpr std::array<std::string_view, kCount> kNames = names();

  // Built once on first use and kept until the program ends, so expecting() can hand out a view of
  // it.
  static const std::string& expecting_text() {
    static const std::string text = "struct " + std::string(layout.name);
    return text;
  }
  static std::string_view expecting() { return expecting_text(); }

  template <std::size_t I>
  static bool decode_member(const Value& v, T& out, Decoder& d) {
    const auto& f = std::get<I>(layout.fields);
    auto scope = d.enter(f.name);
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    return Codec<M>::decode(v, out.*(f.member), d);
  }

  template <std::size_t... Is>
  static bool decode_member_at(std::size_t i, const Value& v, T& out, Decoder& d,
                               std::index_sequence<Is...>) {
    // Turns a run-time index into a compile-time one. With i = 1 of three members, 0 == 1 gives
    // false, then 1 == 1 decodes and gives true, which stops the fold before 2. That true ends the
    // search even when decoding fails; the outcome travels in ok. Callers keep i below kCount,
    // since no match would leave ok true.
    bool ok = true;
    ((i == Is ? (ok = decode_member<Is>(v, out, d), true) : false) || ...);
    return ok;
  }

  template <std::size_t... Is>
  static bool fill_absent(const std::array<bool, kCount>& seen, T& out, Decoder& d,
                          std::index_sequence<Is...>) {
    auto one = [&](const auto& f, bool was_seen) {
      if (was_seen) return true;
      using M = std::remove_reference_t<decltype(out.*(f.member))>;
      switch (f.presence) {
        case Presence::Required:
          return d.missing_field(f.name);
        case Presence::Optional:
          // Overwrites even a value from the record's initialiser; or_default() is the way to keep
          // one.
          out.*(f.member) = M{};
          return true;
        case Presence::Default:
          // Keeps whatever out held on entry, so the caller should pass a freshly initialised
          // record.
          return true;
      }
      return true;
    };
    // The fold stops at the first failure, so the first missing required member in declaration
    // order is the one reported.
    return (one(std::get<Is>(layout.fields), seen[Is]) && ...);
  }

  static bool decode_object(const Object& obj, T& out, Decoder& d) {
    std::array<bool, kCount> seen{};
    for (const auto& kv : obj) {
      std::string_view key(kv.key().data(), kv.key().size());
      std::size_t i = 0;
      while (i < kCount && kNames[i] != key) ++i;
      if (i == kCount) {
        if (layout.deny_unknown_members) return d.unknown_field(key, kNames.data(), kCount);
        continue;
      }
      // Asks the Decoder rather than seen, and only for known names: an unknown key has already
      // been skipped or refused above.
      if (d.repeated(key)) return d.duplicate_field(key);
      if (!decode_member_at(i, kv.value(), out, d, std::make_index_sequence<kCount>{}))
        return false;
      seen[i] = true;
    }
    return fill_absent(seen, out, d, std::make_index_sequence<kCount>{});
  }

  static bool decode_array(const Value& v, T& out, Decoder& d) {
    const auto& arr = v.get_array();
    if (arr.size() > kCount) return d.invalid_length(arr.size(), "fewer elements in array");
    std::array<bool, kCount> seen{};
    for (std::size_t i = 0; i < arr.size(); ++i) {
      auto scope = d.enter(i);
      if (!decode_element(i, arr[i], out, d, std::make_index_sequence<kCount>{})) return false;
      seen[i] = true;
    }
    bool short_ok = true;
    std::apply(
        [&](const auto&... f) {
          // Every member without a value must be Default; an Optional one needs an explicit
          // element here. With three members of which the last is Default, two values give seen =
          // {true, true, false} and pass, while one value leaves the second member unmet and
          // fails.
          std::size_t i = 0;
          ((short_ok = short_ok && (seen[i] || f.presence == Presence::Default), ++i), ...);
        },
        layout.fields);
    if (!short_ok)
      return d.invalid_length(arr.size(), "struct " + std::string(layout.name) + " with " +
                                              std::to_string(kCount) +
                                              (kCount == 1 ? " element" : " elements"));
    // Each unseen member is Default by now, so this changes nothing and returns true.
    return fill_absent(seen, out, d, std::make_index_sequence<kCount>{});
  }

  // Same fold as decode_member_at, but without entering the member's name, since decode_array has
  // already entered the index.
  template <std::size_t... Is>
  static bool decode_element(std::size_t i, const Value& v, T& out, Decoder& d,
                             std::index_sequence<Is...>) {
    bool ok = true;
    auto one = [&](const auto& f) {
      using M = std::remove_reference_t<decltype(out.*(f.member))>;
      ok = Codec<M>::decode(v, out.*(f.member), d);
    };
    ((i == Is ? (one(std::get<Is>(layout.fields)), true) : false) || ...);
    return ok;
  }

  static bool decode(const Value& v, T& out, Decoder& d) {
    if (v.is_object()) return decode_object(v.get_object(), out, d);
    if (v.is_array()) return decode_array(v, out, d);
    return d.invalid_type(v, expecting());
  }

  static void encode(Writer& w, const T& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const auto& m = v.*(fd.member);
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (detail::IsOptional<M>::value) {
              // Must come before the key is written. It returns from the lambda only, so the next
              // member still follows; the constexpr test keeps !m away from plain members, where
              // it may not compile or would mean zero or false.
              if (fd.omit_none && !m) return;
            }
            w.key(fd.name);
            Codec<M>::encode(w, m);
          };
          (one(f), ...);
        },
        layout.fields);
    w.end_object();
  }
};

template <class E>
requires NamedEnum<E>
struct Codec<E> {
  static constexpr auto layout = qb_json_enum(Tag<E>{});
  static constexpr std::size_t kCount = layout.variants.size();

  static constexpr std::array<std::string_view, kCount> names() {
    std::array<std::string_view, kCount> out{};
    for (std::size_t i = 0; i < kCount; ++i) out[i] = layout.variants[i].second;
    return out;
  }
  static constexpr std::array<std::string_view, kCount> kNames = names();

  static std::string_view expecting() { return "string or map"; }

  static bool decode(const Value& v, E& out, Decoder& d) {
    if (!v.is_string()) return d.invalid_type(v, expecting());
    std::string_view text(v.get_string().data(), v.get_string().size());
    for (const auto& [value, name] : layout.variants) {
      if (name == text) {
        out = value;
        return true;
      }
    }
    return d.unknown_variant(text, kNames.data(), kCount);
  }

  // The first entry for a value wins, so a value listed under two texts reads from both and is
  // written as the first. A value outside the table gives an empty view, so each value to be
  // written needs an entry.
  static std::string_view name_of(E v) {
    for (const auto& [value, name] : layout.variants)
      if (value == v) return name;
    return {};
  }

  static void encode(Writer& w, E v) { w.string(name_of(v)); }
};

}  // namespace qb::json

// Declares the member table of a record; place it beside the type, in its
// namespace. The table is a template, so that only a file that reads or
// writes the record builds it, not every file that includes the type.
#define QB_JSON_RECORD(Type, ...)                                         \
  template <class = void>                                                 \
  [[maybe_unused]] constexpr auto qb_json_layout(::qb::json::Tag<Type>) { \
    using ::qb::json::field;                                              \
    return ::qb::json::record<Type>(#Type, __VA_ARGS__);                  \
  }

// Like QB_JSON_RECORD, but a member the record does not know fails the read.
#define QB_JSON_RECORD_STRICT(Type, ...)                                  \
  template <class = void>                                                 \
  [[maybe_unused]] constexpr auto qb_json_layout(::qb::json::Tag<Type>) { \
    using ::qb::json::field;                                              \
    return ::qb::json::record<Type>(#Type, __VA_ARGS__).deny_unknown();   \
  }

// Declares the JSON texts of an enum's values; place it beside the type.
#define QB_JSON_ENUM(Type, ...)                                         \
  template <class = void>                                               \
  [[maybe_unused]] constexpr auto qb_json_enum(::qb::json::Tag<Type>) { \
    return ::qb::json::enum_names<Type>(#Type, {__VA_ARGS__});          \
  }

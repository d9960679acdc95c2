#pragma once
// The two forms of a tagged union.
//
// Adjacently tagged, a tag beside the data: {"type": "<tag>", "data": {...}}.
// Reading accepts the two keys in either order (a data value met before its
// tag is checked, kept by position and read once the tag is known), skips any
// other key, refuses a repeated "type" or "data", takes the tag also as
// {"<tag>": null}, and takes the array form ["<tag>", data].

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/json/codec.h"
#include "util/json/reader.h"
#include "util/json/record.h"
#include "util/json/write.h"

namespace qb::json {

struct TaggedUnion {
  std::span<const std::string_view> tags;  // in declaration order
  std::string_view expecting;              // e.g. "adjacently tagged enum AgentEvent"
  std::string_view tag_key = "type";
  std::string_view data_key = "data";
};

namespace detail {
bool tagged(Reader& r, const TaggedUnion& u, void* ctx, bool (*on)(void*, std::size_t));
}

// `on_data(i)` reads the data of the i-th tag at the reader.
template <class F>
bool read_adjacently_tagged(Reader& r, const TaggedUnion& u, F&& on_data) {
  return detail::tagged(r, u, &on_data,
                        [](void* c, std::size_t i) { return (*static_cast<F*>(c))(i); });
}

// Writes {"type":"<tag>","data":<what write_data writes>}.
template <class F>
void write_adjacently_tagged(Writer& w, const TaggedUnion& u, std::size_t index, F&& write_data) {
  w.begin_object();
  w.key(u.tag_key);
  w.string(u.tags[index]);
  w.key(u.data_key);
  write_data();
  w.end_object();
}

// Internally tagged, a std::variant of records written as one object with the
// tag first: {"kind":"seatFailed","seat":...}. Each alternative names itself
// with `static constexpr std::string_view kTag`; an alternative with members
// declares them with QB_JSON_RECORD, one without none. A variant's codec is
// `template <> struct Codec<V> : InternallyTagged<V, kKindKey> {};`.
inline constexpr std::string_view kKindKey = "kind";

template <class Variant, const std::string_view& TagKey>
struct InternallyTagged;

template <class... Alts, const std::string_view& TagKey>
struct InternallyTagged<std::variant<Alts...>, TagKey> {
  using Variant = std::variant<Alts...>;
  static constexpr std::array<std::string_view, sizeof...(Alts)> kTags = {Alts::kTag...};

  static void encode(Writer& w, const Variant& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          std::string head;
          Writer hw(head);
          hw.begin_object();
          hw.key(TagKey);
          hw.string(Alt::kTag);
          if constexpr (Record<Alt>) {
            std::string body = to_string(alt);
            // body is "{...}": its members follow the tag.
            if (body.size() > 2) head += "," + body.substr(1, body.size() - 2);
          }
          head += '}';
          w.raw(head);
        },
        v);
  }

  template <std::size_t I>
  static bool decode_as(const Value& v, Variant& out, Decoder& d) {
    using Alt = std::variant_alternative_t<I, Variant>;
    Alt alt{};
    if constexpr (Record<Alt>) {
      if (!Codec<Alt>::decode(v, alt, d)) return false;
    }
    out = std::move(alt);
    return true;
  }

  template <std::size_t... Is>
  static bool decode_index(std::size_t i, const Value& v, Variant& out, Decoder& d,
                           std::index_sequence<Is...>) {
    bool ok = false;
    ((i == Is ? (ok = decode_as<Is>(v, out, d), true) : false) || ...);
    return ok;
  }

  static bool decode(const Value& v, Variant& out, Decoder& d) {
    if (!v.is_object()) return d.invalid_type(v, expecting());
    const Value* tag = v.get_object().if_contains(TagKey);
    if (!tag) return d.missing_field(TagKey);
    if (!tag->is_string()) return d.invalid_type(*tag, "a string");
    std::string_view text(tag->get_string().data(), tag->get_string().size());
    for (std::size_t i = 0; i < kTags.size(); ++i)
      if (kTags[i] == text) return decode_index(i, v, out, d, std::index_sequence_for<Alts...>{});
    return d.unknown_variant(text, kTags.data(), kTags.size());
  }

  static std::string_view expecting() { return "internally tagged enum"; }
};

}  // namespace qb::json

/*
 * Converts a variant to and from a single JSON object in which one member, the tag, says which
 * alternative the rest belongs to. Encoding visits the held alternative and splices its own
 * members in behind the tag. Decoding checks the tag, finds its position among the alternatives'
 * tags and turns that runtime position into a compile-time type through decode_index and
 * decode_as. Bad input is reported through the decoder, and the call then gives false.
 */
#pragma once
// JSON for a std::variant of records written as one object with the tag
// first: {"kind":"seatFailed","seat":...}. Each alternative names itself with
// `static constexpr std::string_view kTag`; an alternative with members
// declares them with QB_JSON_RECORD, one without none.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/json/json.h"
#include "util/json/record.h"
#include "util/json/write.h"

namespace qb::gsd::detail {

// The key is a reference parameter, so it must name an object with static storage, such as
// kKindKey; a string literal cannot be passed.
template <class Variant, const std::string_view& TagKey>
struct TaggedVariantCodec;

template <class... Alts, const std::string_view& TagKey>
struct TaggedVariantCodec<std::variant<Alts...>, TagKey> {
  using Variant = std::variant<Alts...>;
  // Same order as the alternatives: decode uses a position in this array as the variant index.
  static constexpr std::array<std::string_view, sizeof...(Alts)> kTags = {Alts::kTag...};

  static void encode(json::Writer& w, const Variant& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          std::string head;
          json::Writer hw(head);
          hw.begin_object();
          hw.key(TagKey);
          hw.string(Alt::kTag);
          if constexpr (json::Record<Alt>) {
            // With the tag "seatFailed" and a body of {"seat":"plan"} the result is
            // {"kind":"seatFailed","seat":"plan"}. An empty body "{}" has size 2 and adds no
            // comma.
            std::string body = json::to_string(alt);
            // body is "{...}": its members follow the tag.
            if (body.size() > 2) head += "," + body.substr(1, body.size() - 2);
          }
          head += '}';
          w.raw(head);
        },
        v);
  }

  template <std::size_t I>
  static bool decode_as(const json::Value& v, Variant& out, json::Decoder& d) {
    using Alt = std::variant_alternative_t<I, Variant>;
    // Decoded into a local first, so a failure leaves out as it was.
    Alt alt{};
    if constexpr (json::Record<Alt>) {
      if (!json::Codec<Alt>::decode(v, alt, d)) return false;
    }
    out = std::move(alt);
    return true;
  }

  template <std::size_t... Is>
  static bool decode_index(std::size_t i, const json::Value& v, Variant& out, json::Decoder& d,
                           std::index_sequence<Is...>) {
    // The fold stops at the matching index even when its decoding fails; ok carries that result
    // separately from the match.
    bool ok = false;
    ((i == Is ? (ok = decode_as<Is>(v, out, d), true) : false) || ...);
    return ok;
  }

  static bool decode(const json::Value& v, Variant& out, json::Decoder& d) {
    if (!v.is_object()) return d.invalid_type(v, expecting());
    const json::Value* tag = v.get_object().if_contains(TagKey);
    if (!tag) return d.missing_field(TagKey);
    if (!tag->is_string()) return d.invalid_type(*tag, "a string");
    std::string_view text(tag->get_string().data(), tag->get_string().size());
    for (std::size_t i = 0; i < kTags.size(); ++i)
      if (kTags[i] == text) return decode_index(i, v, out, d, std::index_sequence_for<Alts...>{});
    return d.unknown_variant(text, kTags.data(), kTags.size());
  }

  static std::string_view expecting() { return "internally tagged enum"; }
};

inline constexpr std::string_view kKindKey = "kind";
inline constexpr std::string_view kStateKey = "state";

}  // namespace qb::gsd::detail

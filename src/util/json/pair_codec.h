#pragma once
// The strict codec of a pair: a two-element array, first element first.

#include <cstddef>
#include <utility>

#include "util/json/codec.h"

namespace qb::json {

// A pair: a two-element array, first element first.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool decode(const Value& v, std::pair<A, B>& out, Decoder& d) {
    if (!v.is_array()) return d.invalid_type(v, expecting());
    const auto& arr = v.get_array();
    if (arr.size() != 2) return d.invalid_length(arr.size(), "a tuple of size 2");
    {
      auto scope = d.enter(std::size_t{0});
      if (!Codec<A>::decode(arr[0], out.first, d)) return false;
    }
    auto scope = d.enter(std::size_t{1});
    return Codec<B>::decode(arr[1], out.second, d);
  }
  static void encode(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::encode(w, v.first);
    Codec<B>::encode(w, v.second);
    w.end_array();
  }
  static std::string_view expecting() { return "a tuple of size 2"; }
};

}  // namespace qb::json

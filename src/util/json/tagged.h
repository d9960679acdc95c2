#pragma once
// Unions written as a tag beside the data: {"type": "<tag>", "data": {...}}.
//
// Reading accepts the two keys in either order (a data value met before its
// tag is checked, kept by position and read once the tag is known), skips any
// other key, refuses a repeated "type" or "data", takes the tag also as
// {"<tag>": null}, and takes the array form ["<tag>", data].

#include <cstddef>
#include <span>
#include <string_view>

#include "util/json/reader.h"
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

}  // namespace qb::json

/*
 * Reads image attachments out of parsed JSON and writes them back. read_image_attachments hands
 * the whole list to the generic vector decoder, which relies on the Codec specialization here for
 * its elements. That codec accepts a two-element array or a keyed object, but encode writes only
 * the object form.
 */
#include "core/command/image_attachments.h"

#include <array>

namespace qb {

Result<std::vector<ImageAttachmentPayload>> read_image_attachments(const json::Value& value) {
  return json::from_value<std::vector<ImageAttachmentPayload>>(value);
}

}  // namespace qb

namespace qb::json {

namespace {

constexpr std::array<std::string_view, 2> kKeys = {"mediaType", "data"};

bool read_text(const Value& v, std::string& out, Decoder& d) {
  return Codec<std::string>::decode(v, out, d);
}

}  // namespace

bool Codec<ImageAttachmentPayload>::decode(const Value& v, ImageAttachmentPayload& out,
                                           Decoder& d) {
  // Position decides the meaning here: ["image/png", "AAAA"] gives media_type "image/png" and data
  // "AAAA". A shorter or longer array is refused before anything is read.
  if (v.is_array()) {
    const auto& items = v.get_array();
    if (items.size() != 2)
      return d.invalid_length(items.size(), "struct ImageAttachmentPayload with 2 elements");
    {
      auto scope = d.enter(std::size_t{0});
      if (!read_text(items[0], out.media_type, d)) return false;
    }
    auto scope = d.enter(std::size_t{1});
    return read_text(items[1], out.data, d);
  }
  if (!v.is_object()) return d.invalid_type(v, expecting());
  std::array<bool, 2> seen{};
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    std::size_t i = 0;
    while (i < kKeys.size() && kKeys[i] != key) ++i;
    // An unknown key, such as "name", leaves i at 2 and is skipped without an error.
    if (i == kKeys.size()) continue;
    if (seen[i] || d.repeated(key)) return d.duplicate_field(kKeys[i]);
    auto scope = d.enter(key);
    if (!read_text(kv.value(), i == 0 ? out.media_type : out.data, d)) return false;
    seen[i] = true;
  }
  // Both fields are required; when both are absent, mediaType is the one reported.
  if (!seen[0]) return d.missing_field(kKeys[0]);
  if (!seen[1]) return d.missing_field(kKeys[1]);
  return true;
}

void Codec<ImageAttachmentPayload>::encode(Writer& w, const ImageAttachmentPayload& v) {
  w.begin_object();
  w.key("mediaType");
  w.string(v.media_type);
  w.key("data");
  w.string(v.data);
  w.end_object();
}

}  // namespace qb::json

#pragma once
// Pictures attached to what the user sends: {"mediaType": "image/png", "data":
// "<base64>"}, or the same two texts as a two-element array.
//
//   ASSIGN_OR_RETURN(auto images, read_image_attachments(args_value));

#include <string>
#include <vector>

#include "util/error.h"
#include "util/json/codec.h"

namespace qb {

struct ImageAttachmentPayload {
  std::string media_type;
  std::string data;
  friend bool operator==(const ImageAttachmentPayload&, const ImageAttachmentPayload&) = default;
};

// The attachments in the order given, or the reader's text for the first fault.
Result<std::vector<ImageAttachmentPayload>> read_image_attachments(const json::Value& value);

}  // namespace qb

namespace qb::json {

template <>
struct Codec<ImageAttachmentPayload> {
  static bool decode(const Value& v, ImageAttachmentPayload& out, Decoder& d);
  static void encode(Writer& w, const ImageAttachmentPayload& v);
  static std::string_view expecting() { return "struct ImageAttachmentPayload"; }
};

}  // namespace qb::json

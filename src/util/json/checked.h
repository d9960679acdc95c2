#pragma once
// JSON text known to be one well-formed value. Only a parse or the serializer
// makes one, so a message checked where it entered is never parsed again on
// its way to the page.

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json/fwd.h"

namespace qb::json {

class Checked {
 public:
  // Refuses anything but exactly one JSON value.
  static Result<Checked> parse(std::string text);
  static Checked of(const Value& value);
  static Checked null() { return Checked("null"); }

  const std::string& text() const& noexcept { return text_; }
  std::string take() && noexcept { return std::move(text_); }

 private:
  explicit Checked(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace qb::json

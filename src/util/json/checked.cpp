/*
 * Validates outside text by a full parse, dropping the resulting value and keeping the original
 * bytes, whitespace included.
 */
#include "util/json/checked.h"

#include "util/json/parse.h"
#include "util/json/write.h"

namespace qb::json {

Result<Checked> Checked::parse(std::string text) {
  if (auto parsed = json::parse(text); !parsed) return std::unexpected(std::move(parsed.error()));
  return Checked(std::move(text));
}

Checked Checked::of(const Value& value) {
  return Checked(to_text(value));
}

}  // namespace qb::json

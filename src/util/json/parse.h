#pragma once
// Strict reading of JSON text: RFC 8259 only (no comments, no trailing commas,
// valid UTF-8), a nesting limit, and the reader's position in every error as
// "... at line L column C" (column counted in bytes, as the reader stood when
// it found the problem).

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/json/fwd.h"

namespace qb::json {

struct ParseOptions {
  std::size_t max_depth = 128;
  // Typed records refuse a member given twice; the reader notes every repeat
  // (the value keeps the last one) so a record decoder can refuse its own.
  // With this set, any repeated member fails the parse at once.
  bool reject_duplicates = false;
};

// One step of a path into a JSON value: a member name or an array index.
using PathSegment = std::variant<std::string, std::size_t>;
using Path = std::vector<PathSegment>;

// A member name that occurred more than once in the object at `object_path`.
struct Duplicate {
  Path object_path;
  std::string key;
};

struct Document {
  Value root;
  std::vector<Duplicate> duplicates;
};

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line (1-based) and column (bytes read on that line) once the reader has read
// `consumed` bytes of the text.
TextPosition position_of(std::string_view text, std::size_t consumed);
// "{message} at line {line} column {column}"
std::string with_position(std::string_view message, TextPosition pos);

Result<Document> parse_document(std::string_view text, const ParseOptions& options = {});
// A repeated member keeps its last value, unless the options refuse repeats.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Where a decode problem lies in valid JSON text, for its error position.
enum class Spot {
  Value,      // the value at the path
  ValueEnd,   // the end of the value at the path (a container of the wrong length)
  ObjectEnd,  // the closing brace of the object at the path (a missing member)
  FirstKey,   // the first occurrence of `key` in the object at the path (an unknown member)
  SecondKey,  // the second occurrence of `key` (a repeated member)
};

// How many bytes the reader has read when it finds that problem: through the
// last byte of a scalar, the opening bracket of a container, the closing quote
// of a key, the closing brace of an object.
// Repeated keys resolve to their last occurrence when walking the path, as the
// value keeps the last one.
std::optional<std::size_t> locate(std::string_view text, std::span<const PathSegment> path,
                                  Spot spot, std::string_view key = {});

}  // namespace qb::json

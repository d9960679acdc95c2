#pragma once
// The parameter records of the tools, as the build generates them from
// tool_catalogue.txt, and the one decoder, encoder and schema builder that
// serve every record: a call's arguments are checked by JSON type only and
// written again as the object forwarded to the studio.

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/json/fwd.h"

namespace qb::mcp {

enum class TypeKind : std::uint8_t { String, Bool, F64, U32, I32, I64, Any, List, Map, Record };

// List: `inner` is the element's type; Record: the record's index.
struct TypeNode {
  TypeKind kind;
  int inner;
};

enum class FieldPresence : std::uint8_t {
  Required,
  // Absent or null; left out of the forwarded object.
  Optional,
  // Absent or null; forwarded as null, and the schema carries "default": null.
  DefaultNull,
};

struct FieldRow {
  std::string_view name;
  int type;
  FieldPresence presence;
  std::string_view description;
};

struct RecordRow {
  std::string_view name;
  std::string_view description;
  int first_field;
  int field_count;
};

struct ToolRow {
  std::string_view name;
  int record;
  std::string_view description;
};

// In routing order.
std::span<const ToolRow> tool_rows();
std::span<const RecordRow> record_rows();
int record_index(std::string_view name);

// The arguments of a call decoded into record `record` and written again, or
// the decoder's text. `arguments` is null when the call carried none.
std::expected<json::Object, std::string> decode_arguments(int record, const json::Value* arguments);

// The record's generated schema: `$schema`, `title`, `description`, the
// fields, and `$defs` for the records it nests.
json::Object generated_schema(int record);

inline constexpr std::string_view kSchemaDraft = "https://json-schema.org/draft/2020-12/schema";

}  // namespace qb::mcp

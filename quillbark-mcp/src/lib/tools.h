#pragma once
// The tools the server lists and routes: for each, its bare wire name, its
// description, its parameter record's input schema and its call operation,
// which decodes the call's arguments strictly by JSON type and yields the
// object forwarded to the studio as `args`.

#include <boost/json/object.hpp>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/json/fwd.h"

namespace qb::mcp {

struct ToolDef {
  std::string_view name;
  std::string_view description;
  // The published schemas, built once, shared read-only.
  std::shared_ptr<const json::Object> input_schema;
  std::shared_ptr<const json::Object> output_schema;
  // The forwarded `args`, or the decoder's text. `arguments` is null when
  // the call carried none.
  std::expected<json::Object, std::string> (*decode)(const json::Value* arguments);
};

// In routing order; built once.
std::span<const ToolDef> tool_catalogue();

// A published schema: the generated one with its top-level `title` and
// `description` removed after the root-object check. The check failing is a
// defect of the catalogue; its text names the schema.
std::expected<json::Object, std::string> publish_schema(const json::Value& generated,
                                                        std::string_view which);

inline constexpr std::string_view kSchemaDraft = "https://json-schema.org/draft/2020-12/schema";

}  // namespace qb::mcp

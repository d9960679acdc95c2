#pragma once
// The tools the server lists and routes: for each, its bare wire name, its
// description, its parameter record's published input schema and the shared
// output schema. The rows come from the generated catalogue
// (tool_catalogue.txt); a call's arguments are decoded by the one decoder of
// tool_params.h.

#include <boost/json/object.hpp>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/mcp/tool_params.h"
#include "util/json/fwd.h"

namespace qb::mcp {

struct ToolDef {
  std::string_view name;
  std::string_view description;
  // The published schemas, built once per record, shared read-only: tools
  // that share a record share the same object.
  std::shared_ptr<const json::Object> input_schema;
  std::shared_ptr<const json::Object> output_schema;
  int record = 0;

  // The forwarded `args`, or the decoder's text. `arguments` is null when
  // the call carried none.
  std::expected<json::Object, std::string> decode(const json::Value* arguments) const {
    return decode_arguments(record, arguments);
  }
};

// In routing order; built once.
std::span<const ToolDef> tool_catalogue();

// A published schema: the generated one with its top-level `title` and
// `description` removed after the root-object check. The check failing is a
// defect of the catalogue; its text names the schema.
std::expected<json::Object, std::string> publish_schema(const json::Value& generated,
                                                        std::string_view which);

}  // namespace qb::mcp

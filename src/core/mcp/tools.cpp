/*
 * Builds the list of tools from the generated rows and turns each generated schema into the form
 * clients see. build_catalogue passes the result of generated_schema through published and
 * publish_schema and shares it among the tools that use the same record. tool_catalogue starts
 * this on its first call and afterwards returns a view of the same vector.
 */
#include "core/mcp/tools.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/json/json.h"

namespace qb::mcp {

namespace {

// Ends the process when publish_schema refuses, so build_catalogue needs no error path. `record`
// goes into the message because the error text itself does not say whose schema failed.
std::shared_ptr<const json::Object> published(const json::Value& generated, std::string_view which,
                                              std::string_view record) {
  auto schema = publish_schema(generated, which);
  if (!schema) {
    // A defect of the catalogue itself, never of input.
    std::fprintf(stderr, "Error: %s (%s)\n", schema.error().c_str(), std::string(record).c_str());
    std::abort();
  }
  return std::make_shared<const json::Object>(std::move(*schema));
}

std::vector<ToolDef> build_catalogue() {
  const int invoke_result = record_index("InvokeResult");
  const auto output = published(generated_schema(invoke_result), "outputSchema", "InvokeResult");
  // One published schema per record, whichever tool needs it first.
  std::vector<std::shared_ptr<const json::Object>> inputs(record_rows().size());
  std::vector<ToolDef> tools;
  for (const ToolRow& row : tool_rows()) {
    // A reference into the cache, so that the assignment below fills the slot for later tools with
    // the same record.
    auto& input = inputs[static_cast<std::size_t>(row.record)];
    if (!input)
      input = published(generated_schema(row.record), "inputSchema",
                        record_rows()[static_cast<std::size_t>(row.record)].name);
    tools.push_back({row.name, row.description, input, output, row.record});
  }
  return tools;
}

}  // namespace

std::expected<json::Object, std::string> publish_schema(const json::Value& generated,
                                                        std::string_view which) {
  if (!generated.is_object())
    return std::unexpected(
        "Schema serialization produced non-object value: expected JSON object but got " +
        json::to_text(generated));
  json::Object schema = generated.get_object();
  const auto* type = schema.if_contains("type");
  if (type == nullptr)
    return std::unexpected("Schema is missing 'type' field. MCP specification requires " +
                           std::string(which) + " to have root type 'object'.");
  // The type must be the plain string "object"; a list such as ["object", "null"] is refused here.
  if (!type->is_string())
    return std::unexpected("Schema 'type' field has unexpected format: " + json::to_text(*type));
  if (type->get_string() != "object")
    return std::unexpected("MCP specification requires tool " + std::string(which) +
                           " to have root type 'object', but found '" +
                           std::string(type->get_string()) + "'.");
  // Rebuilt rather than erased from: erasing moves the last member into the
  // gap, and the published key order should stay as generated.
  json::Object published;
  // Members are copied whole, so titles and descriptions deeper down, in `properties` or `$defs`,
  // stay.
  for (const auto& member : schema)
    if (member.key() != "title" && member.key() != "description")
      published.emplace(member.key(), member.value());
  return published;
}

std::span<const ToolDef> tool_catalogue() {
  // Threads that make the first call together wait for one build. The vector is not changed
  // afterwards, so the returned spans stay valid.
  static const std::vector<ToolDef> catalogue = build_catalogue();
  return catalogue;
}

}  // namespace qb::mcp

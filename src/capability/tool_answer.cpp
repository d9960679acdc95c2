/*
 * Builds the JSON answers of refused tool calls and sorts object keys. A boost::json object keeps
 * insertion order and the builders do not call sort_keys, so they assign their keys in ascending
 * order; a new key must go in at its sorted place.
 */
#include "capability/tool_answer.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace qb::capability {

namespace json = boost::json;

CapabilityAnswer tool_error_answer(std::string_view code) {
  json::object result;
  result["error"] = code;
  result["ok"] = false;
  return {std::move(result), false};
}

CapabilityAnswer tool_error_message_answer(std::string_view code, std::string_view message) {
  json::object result;
  result["error"] = code;
  result["message"] = message;
  result["ok"] = false;
  return {std::move(result), false};
}

CapabilityAnswer tool_not_available_answer(std::string_view tool) {
  json::object result;
  result["error"] = "not_available";
  result["message"] = fmt::format(
      "The tool quillbark.{} is not available in this build of Quillbark yet, so nothing was "
      "done.",
      tool);
  result["ok"] = false;
  result["tool"] = tool;
  return {std::move(result), false};
}

void sort_keys(json::value& value) {
  if (auto* array = value.if_array()) {
    for (auto& item : *array) sort_keys(item);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  std::vector<std::pair<std::string, json::value>> members;
  members.reserve(object->size());
  for (auto& member : *object) {
    // Nested values are sorted before they are moved out, while the member still holds them.
    sort_keys(member.value());
    // The key is copied because clear() below destroys the storage it points into.
    members.emplace_back(std::string(member.key()), std::move(member.value()));
  }
  // Compares bytes, not numbers or letters regardless of case: "a10" comes before "a2", and "B"
  // before "a".
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  object->clear();
  for (auto& [key, v] : members) object->emplace(key, std::move(v));
}

CapabilityAnswer project_name_refusal() {
  return tool_error_message_answer(
      "invalid:name",
      "Give name, the display name of the project: 1 to 80 characters on one line.");
}

}  // namespace qb::capability

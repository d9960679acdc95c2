/*
 * Reads the bridge's answer body into an InvokeResult, and writes one back out as compact text or
 * as a value with the same two members.
 */
#include "core/mcp/invoke_result.h"

#include <boost/json/object.hpp>

#include "util/json/json.h"

namespace qb::mcp {

Result<InvokeResult> decode_invoke_result(std::string_view body) {
  return json::read<InvokeResult>(body);
}

std::string invoke_result_text(const InvokeResult& result) {
  return json::to_string(result);
}

json::Value invoke_result_value(const InvokeResult& result) {
  json::Object out;
  out["ok"] = result.ok;
  out["result"] = result.result;
  return out;
}

}  // namespace qb::mcp

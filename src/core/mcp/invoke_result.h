#pragma once
// The structured result of every tool: what the studio answered at /invoke,
// or the tool server's own account of why no answer came.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json/record.h"

namespace qb::mcp {

struct InvokeResult {
  bool ok = false;
  json::Value result;
};
QB_JSON_RECORD(InvokeResult, field("ok", &InvokeResult::ok), field("result", &InvokeResult::result))

// The bridge's answer body: one object, both members, none repeated; other
// members are dropped.
Result<InvokeResult> decode_invoke_result(std::string_view body);

// {"ok":...,"result":...} written compactly.
std::string invoke_result_text(const InvokeResult& result);
json::Value invoke_result_value(const InvokeResult& result);

}  // namespace qb::mcp

/*
 * Answers a tool call directly from its name, in one of three ways: the ping result, a
 * not-available answer for simulated tools, or an error object that repeats the unknown name.
 */
#include "capability/local_hosted_tools.h"

#include <boost/json.hpp>

#include <algorithm>

#include "core/mcp/tool_routing.h"
#include "version.h"

namespace qb::publish {

capability::CapabilityAnswer run_local_hosted_tool(std::string_view tool,
                                                   const boost::json::value& args) {
  (void)args;
  if (tool == "ping") {
    boost::json::object result;
    result["pong"] = true;
    result["version"] = kProgramVersion;
    return {std::move(result), true};
  }
  // Tested before the fallback, so a simulated tool is not reported as "no_such_tool".
  if (std::ranges::find(mcp::simulated_tools(), tool) != mcp::simulated_tools().end())
    return capability::tool_not_available_answer(tool);
  boost::json::object result;
  result["error"] = "no_such_tool";
  result["tool"] = tool;
  return {std::move(result), false};
}

}  // namespace qb::publish

#include "capability/local_hosted_tools.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>

#include "version.h"

namespace qb::publish {

namespace {

// The simulated hosted services, not part of this build yet.
constexpr std::array<std::string_view, 13> kSimulatedTools = {"supabase_list_projects",
                                                              "supabase_link",
                                                              "supabase_provision",
                                                              "supabase_migrate",
                                                              "domain_search",
                                                              "domain_purchase",
                                                              "domain_attach",
                                                              "design_list",
                                                              "design_push",
                                                              "design_pull",
                                                              "design_create",
                                                              "model_catalog_refresh",
                                                              "model_freshness"};

}  // namespace

capability::CapabilityAnswer run_local_hosted_tool(std::string_view tool,
                                                   const boost::json::value& args) {
  (void)args;
  if (tool == "ping") {
    boost::json::object result;
    result["pong"] = true;
    result["version"] = kProgramVersion;
    return {std::move(result), true};
  }
  if (std::ranges::find(kSimulatedTools, tool) != kSimulatedTools.end())
    return capability::tool_not_available_answer(tool);
  boost::json::object result;
  result["error"] = "no_such_tool";
  result["tool"] = tool;
  return {std::move(result), false};
}

}  // namespace qb::publish

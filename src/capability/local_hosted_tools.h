#pragma once
// The tools that the studio answers on the spot, without an outside service.
// In this build that is the reachability check `ping`; the simulated hosted
// services (database backend, domain registrar, cloud design, model catalogue)
// answer that they are not available yet, and any other name is no tool.
//
//   auto answer = publish::run_local_hosted_tool("ping", args);
//   // answer.ok is true, answer.result is {"pong":true,"version":"<program version>"}

#include <boost/json/value.hpp>

#include <string_view>

#include "capability/tool_answer.h"

namespace qb::publish {

capability::CapabilityAnswer run_local_hosted_tool(std::string_view tool,
                                                   const boost::json::value& args);

}  // namespace qb::publish

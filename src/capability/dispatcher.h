#pragma once
// The capability dispatcher: every tool call of every agent passes through
// dispatch_capability_tool, which classifies the tool, applies the gates,
// parks high-risk calls at night, asks the user where the tier and the
// project's level require it, logs unattended high-risk acts, and runs the
// tool's arm. Every outcome, refusals included, is an answer; it never fails.
//
//   CapabilityAnswer answer = co_await dispatch_capability_tool(std::move(call));

#include <string_view>

#include "agents/autonomous_escape.h"
#include "capability/capability_call.h"
#include "capability/tool_answer.h"
#include "core/mcp/tool_routing.h"
#include "util/rt/runtime.h"

namespace qb::capability {

inline constexpr std::string_view kOpenProjectToApprove =
    "Open this project in Quillbark to approve this action.";
inline constexpr std::string_view kUserDeclinedMessage =
    "The user declined this action in Quillbark.";
inline constexpr std::string_view kTimedOutMessage =
    "No answer came in time, so Quillbark did not run this action.";

// The arm that answers a tool; the tool catalogue's arm column says which
// tool each serves.
using ToolArm = mcp::ToolArm;

ToolArm route_tool(std::string_view tool);

// True for the 56 tools of the tool server.
bool is_known_tool(std::string_view tool);

// True exactly when the tier is not Safe and the level is not "autonomous".
bool capability_prompt_due(agents::CapabilityTier tier, std::string_view permission_level);

rt::Task<CapabilityAnswer> dispatch_capability_tool(CapabilityCall call);

}  // namespace qb::capability

#pragma once
// One tool call as the dispatcher receives it: the tool, its arguments and
// what the call's bearer stands for.

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "capability/capability_state.h"

namespace qb::capability {

struct CapabilityCall {
  boost::json::value args;
  std::shared_ptr<CapabilityState> state;
  std::string bearer;
  std::string tool;
  // "careful", "balanced" or "autonomous"; "careful" when the bearer names no project.
  std::string permission_level;
  std::optional<std::string> project_id;
  // The agent session's id, or "ext-" and a UUID for an external launcher.
  std::string session_key;
  // Present only for bearers issued by /connect: an external call.
  std::optional<std::string> client;
  std::optional<std::string> project_path;

  bool external() const { return client.has_value(); }
};

}  // namespace qb::capability

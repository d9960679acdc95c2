#pragma once
// The agents' git_pull and git_push: the project's repository binding for the
// gate and the prompt, and the sync itself, both served by the workspace's
// git sync, which the application installs at start-up (the workspace is a
// higher layer). Without it the tools are not available.
//
//   install_git_tools({.binding = read, .sync = run});

#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>

#include "capability/capability_call.h"
#include "capability/capability_state.h"
#include "capability/tool_answer.h"
#include "util/rt/task.h"

namespace qb::capability {

struct GitToolRequest {
  std::string project_id{};
  bool push = false;
  // What the user saw when approving: the binding the gate resolved.
  std::optional<RepositoryBinding> approved{};
};

using GitBindingReader = std::function<rt::Task<std::optional<RepositoryBinding>>(std::string)>;
using GitSyncRunner = std::function<rt::Task<boost::json::value>(GitToolRequest)>;

struct GitTools {
  GitBindingReader binding{};
  GitSyncRunner sync{};
};

// Installs (or, with empty members, removes) the process-wide git tools.
void install_git_tools(GitTools tools);
bool git_tools_installed();

// The project's binding as the gate sees it; none without installed tools or
// a project.
rt::Task<std::optional<RepositoryBinding>> git_tool_binding(std::optional<std::string> project_id);

// git_pull or git_push after the gates and the user's approval.
rt::Task<CapabilityAnswer> run_git_tool(CapabilityCall call, std::optional<RepositoryBinding> binding);

}  // namespace qb::capability

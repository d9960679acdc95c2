#pragma once
// The checks that refuse a call before anybody is asked: an external
// launcher's call is pinned to its bound project, cloud tools run only for a
// project deployed to the web, and git sync runs only against the repository
// the studio recorded for the project. Each refusal is a plain answer; the
// gates write nothing.

#include <optional>

#include "capability/capability_call.h"
#include "capability/tool_answer.h"
#include "util/rt/runtime.h"

namespace qb::capability {

// Refuses an external call without a bound folder; otherwise sets
// args.projectPath to the bound folder, whatever the agent sent.
std::optional<CapabilityAnswer> pin_bound_project(CapabilityCall& call);

// True for the cloud tools that the deploy-mode gate holds back.
bool deploy_mode_gated(std::string_view tool);

// Cloud tools run only when the project's deploy mode is "web"; any failure
// to find that out counts as not allowed.
rt::Task<std::optional<CapabilityAnswer>> deploy_mode_gate(std::string tool,
                                                           boost::json::value args,
                                                           std::shared_ptr<CapabilityState> state);

struct RepositoryGate {
  std::optional<CapabilityAnswer> refusal;
  // The binding the call runs against, when one could be determined.
  std::optional<RepositoryBinding> binding;
};

// git_pull and git_push only: refuses a project with no recorded repository
// (repoUnbound) or whose current repository is another one (repoChanged).
// The binding is the test override, else the installed git tools' reading
// of the project's.
rt::Task<RepositoryGate> repository_binding_gate(
    std::string tool, std::shared_ptr<CapabilityState> state,
    std::optional<std::string> project_id = std::nullopt);

}  // namespace qb::capability

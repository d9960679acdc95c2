#pragma once
// The workspace's side of the agents' git_pull and git_push: the binding the
// capability gate and prompt show, and the sync under the user's approval.

#include <functional>
#include <memory>

#include "capability/git_tools.h"
#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "workspace/git/footer_sync.h"

namespace qb::workspace_git {

// What a sync runs with (data folder, store, token, runner), made per call.
using FooterSetupSource = std::function<FooterSetup()>;

capability::GitTools agent_git_tools(std::shared_ptr<gsd::GsdAdmission> admission,
                                     std::shared_ptr<const db::PoolRegistry> registry,
                                     FooterSetupSource setup = app_footer_setup);

}  // namespace qb::workspace_git

#pragma once
// The footer's repository controls beside Push and Pull: how far the branch
// is from its upstream, and saving every changed file with one message.

#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::workspace_git {

// {"ahead", "behind"} against the upstream, or null without a usable one.
rt::Task<boost::json::value> sync_status_in(std::filesystem::path folder);

// The save of every changed path but the planning folder's, traced with the
// caller "footer"; the save's answer.
rt::Task<boost::json::value> quick_commit_in(std::shared_ptr<gsd::GsdAdmission> admission,
                                             std::string project_id, std::filesystem::path folder,
                                             std::string message);

rt::Task<Result<boost::json::value>> git_sync_status(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id);
rt::Task<Result<boost::json::value>> git_quick_commit(
    std::shared_ptr<gsd::GsdAdmission> admission, std::shared_ptr<const db::PoolRegistry> registry,
    std::string project_id, std::string message);

}  // namespace qb::workspace_git

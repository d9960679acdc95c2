#pragma once
// The repository's own identity and default branch, origin's default, and the
// user's global identity taken from the connected GitHub account. Values the
// user typed pass a fixed character rule first and reach git as arguments of
// their own after the end of the options, so none can be read as an option.

#include <optional>
#include <string>
#include <string_view>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::project {

struct IdentityConfig {
  std::optional<std::string> name{};
  std::optional<std::string> email{};
  std::optional<std::string> branch{};
};
QB_JSON_RECORD(IdentityConfig, field("name", &IdentityConfig::name),
               field("email", &IdentityConfig::email), field("branch", &IdentityConfig::branch))

// Not empty; ASCII letters, digits and - / . _ only.
bool is_valid_branch_name(std::string_view name);

using Registry = cmd::State<db::PoolRegistry>;

rt::Task<Result<IdentityConfig>> git_get_identity(Registry db, std::string project_id);
rt::Task<Result<void>> git_set_identity(Registry db, std::string project_id, std::string name,
                                        std::string email, std::string branch);
rt::Task<Result<void>> git_set_default_branch(Registry db, std::string project_id,
                                              std::string branch);
// True when it wrote user.name and user.email globally; false when a global
// name was already set.
rt::Task<Result<bool>> git_set_global_identity_if_absent();

}  // namespace qb::project

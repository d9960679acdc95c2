#pragma once
// Forgetting the usage readings of an account that changed: readings of
// windows still open were taken under the previous sign-in and say nothing
// about the new account's limits. Closed windows are history and stay.

#include <memory>
#include <string>

#include "db/pool_registry.h"
#include "util/rt/task.h"

namespace qb::usage {

// In one transaction, deletes the account's readings of every window still
// open (all readings of a window instance with a reset time, the newest one
// otherwise), records the decision "usage-reading-stored"
// {"decision":"dropped-account-changed"} with the count or the failure, and
// tells the front end ("usage-readings-changed") when rows went away. Never
// fails towards the caller.
rt::Task<void> usage_identity_reset(std::shared_ptr<const db::PoolRegistry> registry,
                                    std::string account);

}  // namespace qb::usage

#pragma once
// Forgetting the usage readings of an account that changed: readings taken
// under the previous sign-in say nothing about the new account's limits.

#include <memory>
#include <string>

#include "db/pool_registry.h"
#include "util/rt/task.h"

namespace qb::usage {

// Deletes the account's rows of usage_readings and records the decision
// "usage-reading-stored" {"decision":"dropped-account-changed"}. Never fails
// towards the caller: a failed drop is logged.
rt::Task<void> usage_identity_reset(std::shared_ptr<const db::PoolRegistry> registry,
                                    std::string account);

}  // namespace qb::usage

#pragma once
// Stores a project's one pending state-digest proposal.

#include <string_view>

#include "db/pool.h"
#include "util/error.h"

namespace qb::agents {

// Replaces the project's pending row, `created_at` now. Blocking threads only.
// Errors: "upsert state_digest_pending: {e}".
Result<void> set_pending_internal(const db::PoolHandle& pool, std::string_view project_id,
                                  std::string_view pending_diff_json);

}  // namespace qb::agents

#pragma once
// The front end's database maintenance commands: a retention pass on demand
// and a rebuild of the message search index, both on the application's pool.

#include <cstdint>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::db_maintenance {

using Registry = cmd::State<db::PoolRegistry>;

// The number of rows the pass deleted.
rt::Task<Result<std::int64_t>> db_retention_run_now(Registry registry);

rt::Task<Result<void>> db_fts_rebuild(Registry registry);

}  // namespace qb::db_maintenance

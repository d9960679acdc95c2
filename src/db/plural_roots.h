#pragma once
// Lookups of every project's registered folder at once.
//
//   auto roots = co_await db::resolve_plural_roots(pool, db::RootJob::ProjectIdentity);

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::db {

enum class RootJob { WorkingRoot, ProjectIdentity, VerificationView };

// "working-root", "project-identity", "verification-view"
std::string_view root_job_label(RootJob job);

struct PluralRoot {
  std::string project_id;
  std::filesystem::path folder;
  RootJob job = RootJob::ProjectIdentity;  // the only job with an answer for every project
};

// Only the project-identity job has an answer for every project: one element
// per row of projects, in the order the database gives them. The per-turn
// jobs are refused without touching the database.
Result<std::vector<PluralRoot>> resolve_plural_roots(Connection& conn, RootJob job);
rt::Task<Result<std::vector<PluralRoot>>> resolve_plural_roots(PoolHandle pool, RootJob job);

}  // namespace qb::db

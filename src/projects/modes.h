#pragma once
// A project's modes after creation (the deploy mode and kind change, the
// quality tier is read only) and its collaborator invitations, which are kept
// locally: nothing is sent.
//
//   co_await project_set_deploy_mode(db, id, "web");     // "Web" is refused
//   co_await project_get_deploy_mode(db, id);            // "local" when unknown

#include <string>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/runtime.h"

namespace qb::projects {

struct CollaboratorInput {
  std::string email;
  std::string role;
};
QB_JSON_RECORD(CollaboratorInput, field("email", &CollaboratorInput::email),
               field("role", &CollaboratorInput::role))

struct CollaboratorRow {
  std::string id;
  std::string email;
  std::string role;
  std::string status;
};
QB_JSON_RECORD(CollaboratorRow, field("id", &CollaboratorRow::id),
               field("email", &CollaboratorRow::email), field("role", &CollaboratorRow::role),
               field("status", &CollaboratorRow::status))

// The getters never fail: no row, no pool or a failed read gives the column's
// default ("standard", "local", "web").
rt::Task<Result<std::string>> project_get_quality_tier(cmd::State<db::PoolRegistry> db,
                                                       std::string project_id);
rt::Task<Result<std::string>> project_get_deploy_mode(cmd::State<db::PoolRegistry> db,
                                                      std::string project_id);
rt::Task<Result<std::string>> project_get_project_kind(cmd::State<db::PoolRegistry> db,
                                                       std::string project_id);

// The value is checked against its closed set before the database is touched;
// a project without a row changes nothing and is not refused.
rt::Task<Result<void>> project_set_deploy_mode(cmd::State<db::PoolRegistry> db,
                                               std::string project_id, std::string deploy_mode);
rt::Task<Result<void>> project_set_project_kind(cmd::State<db::PoolRegistry> db,
                                                std::string project_id, std::string project_kind);

// Adds or updates (by e-mail) every invitation in one transaction; the role
// of an existing one is replaced, its id, status and time kept. Rows left out
// stay. A role other than "Admin" or "Member" refuses the whole list first.
rt::Task<Result<void>> project_collaborators_set(cmd::State<db::PoolRegistry> db,
                                                 std::string project_id,
                                                 std::vector<CollaboratorInput> collaborators);
// Oldest first, then by e-mail.
rt::Task<Result<std::vector<CollaboratorRow>>> project_collaborators_list(
    cmd::State<db::PoolRegistry> db, std::string project_id);

}  // namespace qb::projects

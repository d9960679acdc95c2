#pragma once
// The project library's list: every project, archived ones included, newest
// activity first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/runtime.h"

namespace qb::projects {

struct ProjectExtendedRow {
  std::string id;
  std::string path;
  std::string name;
  std::int64_t last_active_at_seconds = 0;
  std::optional<std::string> template_label;
  bool archived = false;
};
QB_JSON_RECORD(ProjectExtendedRow, field("id", &ProjectExtendedRow::id),
               field("path", &ProjectExtendedRow::path), field("name", &ProjectExtendedRow::name),
               field("lastActiveAtSeconds", &ProjectExtendedRow::last_active_at_seconds),
               field("template", &ProjectExtendedRow::template_label),
               field("archived", &ProjectExtendedRow::archived))

// Errors: "SELECT projects (extended): {e}", "SELECT projects.path: {e}". A
// row whose folder is gone by the second read is left out with a warning.
rt::Task<Result<std::vector<ProjectExtendedRow>>> projects_list_extended(
    cmd::State<db::PoolRegistry> db);

}  // namespace qb::projects

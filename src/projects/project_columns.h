#pragma once
// One text column of a project's row, written as given.

#include <memory>
#include <string>
#include <string_view>

#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::projects {

// `column` is the caller's own constant, never outside text. A failure names
// the column ("UPDATE projects.<column>: …").
rt::Task<Result<void>> store_project_column(std::shared_ptr<const db::PoolRegistry> registry,
                                            std::string_view column, std::string project_id,
                                            std::string value);

}  // namespace qb::projects

#pragma once
// The project's .quillbark/decisions.md, regenerated from the planning
// ledger's "decision" rows: the 200 newest (machine actors left out), oldest
// first under a heading per day. The file is replaced through the guarded
// write; regenerations of one project never overlap.
//
//   schedule_decisions_md_regeneration(pool, project_id, root);   // coalesced

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::ledger {

inline constexpr std::size_t kDecisionsMdRows = 200;

struct DecisionRow {
  std::string actor;
  std::string recorded_at;
  std::string payload_json;
};
// The text of decisions.md from the selected rows, oldest first.
std::string decisions_md_text(const std::vector<DecisionRow>& oldest_first);
// Regenerates the file now; the written file's path.
rt::Task<Result<std::string>> write_decisions_md(db::PoolHandle pool, std::string project_id,
                                                 std::filesystem::path root);
// At most one regeneration per project runs; requests meanwhile collapse
// into one more run, with the latest root.
void schedule_decisions_md_regeneration(db::PoolHandle pool, std::string project_id,
                                        std::filesystem::path root);

}  // namespace qb::ledger

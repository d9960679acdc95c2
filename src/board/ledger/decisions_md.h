#pragma once
// The project's .quillbark/decisions.md, regenerated from the planning
// ledger's "decision" rows: the 200 newest (machine actors left out), oldest
// first under a heading per day. The file is replaced through the guarded
// write; regenerations of one project never overlap.
//
//   schedule_decisions_md_regeneration(pool, project_id, root);   // coalesced
//   auto path = co_await export_decisions_md(registry, project_id, page_path);   // now

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/command/args.h"
#include "db/pool.h"
#include "db/pool_registry.h"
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
// Regenerates the file now; the written file's path. Errors: "SELECT decision
// rows for export: ", "create .quillbark dir: " or "write decisions.md: "
// and the cause; never written through a link.
rt::Task<Result<std::string>> write_decisions_md(db::PoolHandle pool, std::string project_id,
                                                 std::filesystem::path root);
// At most one regeneration per project runs; requests meanwhile collapse
// into one more run, with the latest root.
void schedule_decisions_md_regeneration(db::PoolHandle pool, std::string project_id,
                                        std::filesystem::path root);

// The command: regenerates now under the project's registered folder, looked
// up once without retries. The caller's path never chooses the folder; one
// that differs is logged and ignored.
rt::Task<Result<std::string>> export_decisions_md(cmd::State<db::PoolRegistry> registry,
                                                  std::string project_id,
                                                  std::string project_path);

}  // namespace qb::ledger

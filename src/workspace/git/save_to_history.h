#pragma once
// The drawer's Save: the ticked paths become one commit with the user's
// message, after the request is checked against the repository's status now,
// under the project's stage admission lease. Every problem comes back as a
// refusal the front end branches on; nothing here fails with a text.
//
//   SaveResult r = co_await save_to_history(admission, id, root, "Fix jump", {"a.lua"});
//   reply(save_answer_json(r.answer)); trace(r.trace);

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "history/git/save_seam.h"
#include "util/rt/task.h"

namespace qb::workspace_git {

struct SavedDto {
  std::string hash{};
  std::string short_hash{};
  std::string code{};  // "saved" or "savedIndexStale"
  std::optional<std::vector<std::string>> index_stale_paths{};
  std::optional<std::vector<std::string>> post_commit_tail{};
};

struct SaveRefusal {
  std::string error{};
  std::optional<std::string> reason{};
  std::optional<std::vector<std::string>> hook_tail{};
  std::optional<std::vector<std::string>> extra{};
  std::optional<std::string> operation{};
  std::optional<std::vector<std::string>> stale_lock{};
  std::optional<std::string> head_after{};
};

using SaveAnswer = std::variant<SavedDto, SaveRefusal>;

struct SaveTrace {
  std::string decision{};  // "ok", "failed" or "refused"
  boost::json::value detail{};
};

struct SaveResult {
  SaveAnswer answer{};
  SaveTrace trace{};
};

rt::Task<SaveResult> save_to_history(std::shared_ptr<gsd::GsdAdmission> admission,
                                     std::string project_id, std::filesystem::path folder,
                                     std::string message, std::vector<std::string> paths);

// The trace's decision and detail for an answer code; `saved` for a commit.
SaveTrace save_trace_detail(std::string_view code, std::size_t paths,
                            const git_seam::SeamSaved* saved);

// {"ok": SavedDto} or the refusal's members at the top level, absent ones left out.
boost::json::value save_answer_json(const SaveAnswer& answer);

inline constexpr std::string_view kSaveTraceSubtype = "workspace-save-to-history";

// The workspace's Save end to end: the project's registered folder (a pool
// take that times out is retried), the save, one decision-trace record, the
// answer. No admission state or no folder is the "failed" refusal.
rt::Task<boost::json::value> workspace_save_to_history(
    std::shared_ptr<gsd::GsdAdmission> admission, std::shared_ptr<const db::PoolRegistry> registry,
    std::string project_id, std::string message, std::vector<std::string> paths);

}  // namespace qb::workspace_git

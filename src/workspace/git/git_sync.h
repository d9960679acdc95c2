#pragma once
// The drawer's and the agents' pull and push: one sync that never fails with
// a text, answers a SyncAnswer, lets an agent sync only with the repository
// on record and records that repository only after the user's own sync.
//
//   boost::json::value answer = co_await git_sync(admission, registry, id,
//                                                 SyncDirection::Push, SyncCaller::Agent, target);

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "util/error.h"
#include "util/rt/task.h"
#include "workspace/git/footer_sync.h"

namespace qb::workspace_git {

enum class SyncCaller { Drawer, Agent };

// What the user saw when approving an agent's call.
struct ApprovedTarget {
  std::string branch{};
  std::string repo{};
  std::string head{};
};

inline constexpr std::string_view kRepoUnboundMessage =
    "Quillbark has no GitHub repository on record for this project yet, so it does not pull or "
    "push for an agent. Ask the user to pull or push once from Quillbark. Quillbark then "
    "remembers the repository that the project's Git settings name.";
inline constexpr std::string_view kTargetChangedMessage =
    "The branch or its commits changed after the user approved this call, so Quillbark did not "
    "pull or push. Ask the user again.";
inline constexpr std::string_view kSyncTraceSubtype = "workspace-git-sync";

// The sync in a known folder, with the setup of the footer (data folder,
// store, token, runner).
rt::Task<boost::json::value> git_sync_in(std::shared_ptr<gsd::GsdAdmission> admission,
                                         FooterSetup setup, std::string project_id,
                                         std::filesystem::path folder, SyncDirection direction,
                                         SyncCaller caller, std::optional<ApprovedTarget> target);

// The sync end to end: the registered folder, then the sync with the setup.
rt::Task<boost::json::value> git_sync(std::shared_ptr<gsd::GsdAdmission> admission,
                                      std::shared_ptr<const db::PoolRegistry> registry,
                                      std::string project_id, SyncDirection direction,
                                      SyncCaller caller, std::optional<ApprovedTarget> target,
                                      FooterSetup setup);

// {"current", "bound"} of the project.
rt::Task<Result<boost::json::value>> workspace_git_repo_read(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id);
// Binds the project when its remote names `expected` (ignoring case):
// {"ok": true}, or {"stale": true, "current": name or null}.
rt::Task<Result<boost::json::value>> workspace_git_bind_repo(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
    std::string expected);

// The same with a known folder and store file.
rt::Task<boost::json::value> repo_read_in(std::filesystem::path folder,
                                          std::filesystem::path store_file,
                                          std::string project_id);
rt::Task<boost::json::value> bind_repo_in(std::filesystem::path folder,
                                          std::filesystem::path store_file,
                                          std::string project_id, std::string expected);

}  // namespace qb::workspace_git

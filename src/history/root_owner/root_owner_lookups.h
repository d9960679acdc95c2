#pragma once
// The folder lookups the rest of the studio calls, over root_owner_for_view:
// resolve_root_owner runs it with the retried pool access (a timed-out take
// is tried again after 200 and 400 ms); verification_view_root_owner skips a
// refused verification for a project without git, where there is no other
// copy of the work to check; project_has_no_git_repository is that test.
//
//   auto root = co_await resolve_root_owner(app, {.project_id = id});   // its folder
//   auto view = co_await verification_view_root_owner(app, id, own_root, card, "reviewer");
//   if (view.outcome == VerificationOutcome::Skipped) ...               // no git: no check

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/managed_state.h"
#include "db/pool_registry.h"
#include "history/root_owner/root_owner.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::worktree {

inline constexpr std::string_view kPoolRegistryMissingText =
    "pool registry state is not registered: the SQL plug-in is not initialised";
inline constexpr std::string_view kNoGitSkipSentence =
    "this project has no git repository, so there are no separate copies of the project and no "
    "separate copy of this card's work to check; the check is skipped rather than run against the "
    "tree the asking turn is already standing in";

// The root, or the last error: a refusal, "project not found: ...", the
// database's text, "quillbark.db connection not initialized", or the pool's
// time-out after three attempts. Each attempt gets a fresh copy of the request.
rt::Task<Result<std::filesystem::path>> resolve_root_owner(std::shared_ptr<const ManagedState> app,
                                                           RootOwnerRequest request,
                                                           db::BackoffSleep sleep = rt::sleep_for);

enum class VerificationOutcome { Resolved, Refused, Skipped, Failed };
struct VerificationView {
  VerificationOutcome outcome = VerificationOutcome::Failed;
  std::filesystem::path root{};  // Resolved only
  std::string text{};            // the refusal, the skip sentence or the failure
};

// Resolved; refused (the refusal unchanged, or the pool's time-out after
// three attempts, when no git test is made); skipped (a refusal or failure
// in a project without git: kNoGitSkipSentence, logged once); failed (no pool
// registry).
rt::Task<VerificationView> verification_view_root_owner(std::shared_ptr<const ManagedState> app,
                                                        std::string project_id,
                                                        std::optional<std::string> folder,
                                                        std::optional<std::string> card_id,
                                                        std::optional<std::string> asking_seat,
                                                        db::BackoffSleep sleep = rt::sleep_for);

// True only when git, run in the project's folder, says it is not a
// repository (exit 128). An unresolved folder, a failed or timed-out run and
// any other answer count as having git.
rt::Task<bool> project_has_no_git_repository(std::shared_ptr<const ManagedState> app,
                                             std::string project_id);

}  // namespace qb::worktree

#pragma once
// The git steps of landing lane work into the main checkout: listing lane
// branches, the base branch, small readers, the merge with a verified abort
// and its single retry when another git process holds the index lock.
//
// Every step runs with LC_ALL=C and LANGUAGE=C, because the decisions below
// read git's English texts. Merges carry the studio's own committer identity
// (-c user.name / user.email), so a repository without one still lands.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/git_cmd/git_runner.h"
#include "util/rt/task.h"

namespace qb::worktree {

// The identity of the studio's merges and residual lane commits; the address
// names no mailbox.
inline constexpr std::string_view kLandingUserName = "Quillbark";
inline constexpr std::string_view kLandingUserEmail = "quillbark@localhost.invalid";
inline constexpr auto kLockRetryBackoff = std::chrono::milliseconds(750);

// git in the folder with the C locale and a 30 s limit.
rt::Task<Result<git::GitOutput>> lane_git_run(std::filesystem::path folder,
                                              std::vector<std::string> args);
// The same with the landing identity before the arguments.
rt::Task<Result<git::GitOutput>> lane_git_run_as_studio(std::filesystem::path folder,
                                                        std::vector<std::string> args);

enum class Ancestry { Yes, No, Unknown };

struct MergeFailure {
  std::string text{};
  // The checkout was verifiably brought back to its state before the merge.
  bool restored = false;
};

enum class LandingBlockReason {
  WorkNeverCommitted,
  NoCommitIdentity,
  AuthoredDeltaOverCap,
  StagedSetMismatch,
  HeadMovedDuringCommit,
  DetachedHead,
  UnmergedPathsPresent,
  AuthoredStageFailed,
  LaneCutFromIncompleteBase,
};
std::string_view landing_block_reason_text(LandingBlockReason reason);
std::optional<LandingBlockReason> parse_landing_block_reason(std::string_view text);

rt::Task<std::vector<std::string>> list_lane_branches(std::filesystem::path folder);
rt::Task<std::optional<std::string>> resolve_base_branch(std::filesystem::path folder);
rt::Task<std::optional<std::string>> current_branch(std::filesystem::path folder);
rt::Task<std::optional<std::string>> worktree_head_sha(std::filesystem::path folder);
rt::Task<bool> local_branch_exists(std::filesystem::path folder, std::string name);
// rev-parse --verify --quiet <ref> exited 0.
rt::Task<bool> ref_exists(std::filesystem::path folder, std::string ref);
// merge-base --is-ancestor <rev> HEAD.
rt::Task<Ancestry> is_ancestor_of_head(std::filesystem::path folder, std::string rev);
// True also when git cannot tell: an unknown state is never a clean one.
rt::Task<bool> merge_in_progress(std::filesystem::path folder);
// The folder's index.lock exists (another git process is writing).
rt::Task<bool> index_lock_held(std::filesystem::path folder);

// merge --no-ff --no-edit <target>; aborted and verified on failure.
rt::Task<std::optional<MergeFailure>> merge_lane_branch(std::filesystem::path folder,
                                                        std::string target);

// Waits between the two attempts; tests pass one that returns at once.
using LockBackoff = std::function<rt::Task<void>(std::chrono::milliseconds)>;
// git's texts for a lock another process holds, in lower case or not.
bool is_lock_contention_text(std::string_view text);
// merge_lane_branch, once more after 750 ms when the index lock was held.
rt::Task<std::optional<MergeFailure>> land_lane_with_lock_retry(std::filesystem::path folder,
                                                                std::string target,
                                                                LockBackoff backoff = {});

// done, not landing-blocked, and not already merged.
bool card_due_for_integration(std::string_view card_status,
                              const std::optional<std::string>& integration_status,
                              bool landing_blocked);

}  // namespace qb::worktree

#pragma once
// The authored commit: a named set of paths of a working tree becomes exactly
// one commit on the checked-out branch, built on a private index seeded from
// the base head, so the user's own staging is never disturbed. The built tree
// is proven to change nothing but the requested paths, the branch moves only
// while it still points at the base head, and afterwards the user's index is
// brought in line for the committed paths that still match the base.
//
//   AuthoredCommitOutcome out = co_await authored_commit({.repo_root = root,
//       .paths = {"a.txt"}, .message = "quillbark: coder completed 1 card\n", .base_head = head});
//   if (out.committed) ...; else if (out.reason) ...;   // never throws
//
// The private index and the pathspec list live in the seam's own temporary
// folder ($XDG_RUNTIME_DIR/quillbark, 0700), created exclusively with mode
// 0600, and are removed on every outcome; files an abandoned call left behind
// are swept by a later call once they are a day old.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/git_cmd/git_runner.h"
#include "util/rt/task.h"

namespace qb::landing {

inline constexpr std::string_view kDetachedHead = "detached-head";
inline constexpr std::string_view kAuthoredStageFailed = "authored-stage-failed";
inline constexpr std::string_view kStagedSetMismatch = "staged-set-mismatch";
inline constexpr std::string_view kHeadMovedDuringCommit = "head-moved-during-commit";

inline constexpr std::string_view kIndexFilePrefix = "qb-seam-index-";
inline constexpr std::string_view kPathspecFilePrefix = "qb-seam-pathspec-";

inline constexpr std::string_view kStageFailureWarning =
    "authored commit refused: a step of the private-index sequence failed";
inline constexpr std::string_view kMismatchWarning =
    "authored commit refused: the built tree changed a path that was not requested";
inline constexpr std::string_view kHeadMovedWarning =
    "authored commit refused: HEAD moved between the end snapshot and the ref update";
inline constexpr std::string_view kReconcileChunkWarning =
    "live-index reconcile chunk failed; the commit is already installed and stands";
inline constexpr std::string_view kReconcileRemovalWarning =
    "live-index reconcile removal chunk failed; the commit stands";

// Every git command of the seam runs under this limit.
inline constexpr std::chrono::seconds kSeamGitLimit{30};
// Live-index entries or removals per update-index run.
inline constexpr std::size_t kReconcileChunk = 200;

struct AuthoredCommitRequest {
  std::filesystem::path repo_root{};
  // Relative to repo_root, forward slashes, as git prints them.
  std::vector<std::string> paths{};
  std::string message{};
  std::string base_head{};
};

struct AuthoredCommitOutcome {
  std::vector<std::string> committed_paths{};
  std::string base_head{};
  std::optional<std::string> commit_sha{};
  std::uint64_t live_index_updated = 0;
  std::optional<std::string> reason{};
  bool committed = false;
};

rt::Task<AuthoredCommitOutcome> authored_commit(AuthoredCommitRequest request);

// GIT_INDEX_FILE at the private index and GIT_LITERAL_PATHSPECS=1.
void private_index_env(process::Command& command, const std::filesystem::path& index_path);

// The 8 lower-case hex digits of the low 32 bits of 64-bit FNV-1a over the
// root with "\" turned into "/" and trailing "/" removed. Letter case counts:
// two folders that differ only in case are two repositories here.
std::string seam_repository_key(std::string_view repo_root);

// $XDG_RUNTIME_DIR/quillbark when that variable names an absolute folder, else
// "seam" under the program's local data folder; created 0700 when missing
// and narrowed to 0700 when it is ours and wider.
Result<std::filesystem::path> seam_temp_dir();

// Deletes the seam's files in `folder` whose modification time lies more
// than 24 hours before `now`; every failure is ignored.
void sweep_stale_seam_temp_files(const std::filesystem::path& folder,
                                 std::filesystem::file_time_type now);

// The live-index update runs for the queued cacheinfo entries: each entry
// gets its own "--cacheinfo", at most kReconcileChunk entries per run.
std::vector<std::vector<std::string>> reconcile_update_commands(
    const std::vector<std::string>& entries);

}  // namespace qb::landing

#pragma once
// One commit of exactly the paths the user chose, with the user's message, on
// top of the checked-out branch, leaving the user's own staging of every
// other path alone. The tree is built in a private index seeded from HEAD;
// the repository's commit hooks run against that index; the tree is proven
// to change nothing but the chosen paths (before and after the hooks); the
// branch moves only while it still holds the HEAD the save started from;
// then the live index takes the saved paths.
//
//   SeamOutcome out = co_await save_through_seam({.folder = root, .message = "Fix jump",
//                                                 .paths = {"src/jump.lua"}});
//   if (out) ... out->commit ...; else switch (out.error().kind) ...

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/rt/task.h"

namespace qb::git_seam {

inline constexpr std::chrono::seconds kHookLimit{600};
inline constexpr std::string_view kTempPrefix = "qb-save-";

struct SaveRequest {
  std::filesystem::path folder{};
  std::string message{};
  // Relative to the folder, '/' as separator, as the status prints them.
  std::vector<std::string> paths{};
};

enum class FailureKind {
  OperationInProgress,
  HookFailed,
  HeadMoved,
  TreeMismatch,
  NothingToSave,
  TimedOut,
  Locked,
  EmptyMessage,
  Failed,
};

struct SeamFailure {
  FailureKind kind = FailureKind::Failed;
  // The step of TimedOut and Failed, the hook of HookFailed, the operation of
  // OperationInProgress.
  std::string name{};
  std::vector<std::string> hook_tail{};
  std::vector<std::string> extra{};
  std::optional<std::string> head_after{};
  std::optional<std::vector<std::string>> stale_lock{};
};

struct SeamSaved {
  std::optional<std::uint64_t> staged_outside_before{};
  std::string commit{};
  std::string short_commit{};
  bool index_refreshed = false;
  std::vector<std::string> index_stale_paths{};
  std::optional<std::vector<std::string>> post_commit_tail{};
  std::optional<std::uint64_t> staged_outside_after{};
  std::vector<std::string> saved_paths{};
};

using SeamOutcome = std::expected<SeamSaved, SeamFailure>;

rt::Task<SeamOutcome> save_through_seam(SaveRequest request);

// Not empty, not ".", no leading '/' or '\', and every component (split at
// either slash) a plain name: no "." or "..", no drive or share prefix.
bool save_path_ok(std::string_view path);

// 8 lower-case hex digits: the low half of FNV-1a 64 over the folder text,
// lower-cased, '\' turned into '/', trailing '/' removed.
std::string folder_tag(std::string_view folder);

// Removes the entries of `folder` named "qb-save-..." whose modification time
// lies more than a day before `now`; every error is ignored.
void sweep_stale_save_files(const std::filesystem::path& folder,
                            std::filesystem::file_time_type now);

// The last 8 lines of a hook's output: stdout, then stderr, trailing blank
// lines dropped.
std::vector<std::string> hook_output_tail(std::string_view out, std::string_view err);

}  // namespace qb::git_seam

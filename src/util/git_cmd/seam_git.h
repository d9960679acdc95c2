#pragma once
// The git runs of a save into history: a private index, bytes on standard
// input, both streams kept up to a cap and flagged when cut, and a hook mode
// for the runs that execute the repository's own hooks (or may start its
// signing program). Hook runs see the user's locale and the repository's own
// hooks; when the run ends, its whole process group goes with it, so a
// background child a hook started never outlives the save. Every other run
// reads git's messages in the C locale with the repository's programs off.
//
//   SeamGitResult run = co_await run_seam_git({.limit = 30s, .folder = root,
//                                              .args = {"write-tree"}, .private_index = idx});
//   if (auto out = seam_stdout(run)) tree = first_line_trimmed(*out);

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/rt/task.h"

namespace qb::git {

inline constexpr std::size_t kSeamStreamCap = 64ull * 1024 * 1024;
// How long a run waits for its streams to close once git has exited.
inline constexpr std::chrono::seconds kSeamDrainAfterExit{5};

struct SeamGitRequest {
  std::chrono::milliseconds limit{30000};
  std::filesystem::path folder{};
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> private_index{};
  std::optional<std::string> input{};
  bool hook_mode = false;
  // In hook mode, also end what left the process group (a hook that
  // daemonised). Off for a signing run: gpg starts its agent that way and the
  // agent is the user's, meant to outlive the commit.
  bool end_detached = true;
};

struct SeamGitOutput {
  std::string stdout_bytes{};
  std::string stderr_bytes{};
  std::optional<int> exit_code{};
  // Either stream had more than kSeamStreamCap bytes.
  bool truncated = false;
};

enum class SeamGitError { TimedOut, Failed };

using SeamGitResult = std::expected<SeamGitOutput, SeamGitError>;

rt::Task<SeamGitResult> run_seam_git(SeamGitRequest request);

struct SeamHead {
  enum class Kind { Commit, NoCommitYet, Failed };
  Kind kind = Kind::Failed;
  std::string id{};
};

// rev-parse --verify -q HEAD: the commit, an unborn branch, or failed.
rt::Task<SeamHead> seam_head(std::filesystem::path folder);

// Standard output of a run that exited 0 with nothing cut; none otherwise.
std::optional<std::string_view> seam_stdout(const SeamGitResult& run);

// The bytes split at NUL, empty pieces skipped, each repaired as UTF-8.
std::vector<std::string> nul_list(std::string_view bytes);

// The first line of the clean output as a path, joined to the folder when
// relative; none without clean output or with an empty line.
std::optional<std::filesystem::path> seam_path_from_output(const SeamGitResult& run,
                                                           const std::filesystem::path& folder);

}  // namespace qb::git

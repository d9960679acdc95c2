#pragma once
// The git building blocks of checkpoints: one scrubbed git call with a
// 15-second limit, the repository check, the tree and commit steps, and the
// numbered refs refs/quillbark/checkpoints/<project_id>/<seq>. None of them
// touches the project's own index, branches or HEAD.
//
//   CheckpointContext ctx{.root = root};
//   CO_ASSIGN_OR_RETURN(auto head, co_await checkpoint_repo_head(ctx, folder));
//   CO_ASSIGN_OR_RETURN(auto tree, co_await checkpoint_tree(ctx, folder));
//
// Errors carry a sentence for the user as their message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::time_machine {

struct RepositoryFacts;

inline constexpr std::chrono::seconds kCheckpointGitLimit{15};
inline constexpr std::string_view kCheckpointName = "Quillbark";
inline constexpr std::string_view kCheckpointEmail = "checkpoint@quillbark.invalid";

struct CheckpointContext {
  std::filesystem::path root{};
  // Applied after the fixed environment rules of every checkpoint git call.
  std::vector<std::pair<std::string, std::string>> extra_env{};
  // The filter drivers of the repository's own configuration, switched off in
  // every call that reads the working folder. Unset, each such call looks
  // them up; the tree steps look them up once for all their calls.
  std::optional<std::vector<std::pair<std::string, std::string>>> repository_filters{};
  // How long one git call may run; tests shorten it.
  std::chrono::milliseconds git_limit = kCheckpointGitLimit;
};

struct GitOutcome {
  enum class Kind { Success, Timeout, CouldNotRun, Failed };
  Kind kind = Kind::Success;
  // Success: raw stdout. CouldNotRun: the runner's text. Failed: stderr (lossy UTF-8).
  std::string text{};
  // The limit the run had, which a Timeout's sentence tells.
  std::chrono::milliseconds limit = kCheckpointGitLimit;
  bool ok() const noexcept { return kind == Kind::Success; }
};

// The folder "checkpoints" of the product's data folder, not created here;
// fails with "Quillbark could not find its data folder.".
Result<std::filesystem::path> checkpoint_root_dir();

// A project id names refs and folders only when it is 1-128 bytes of ASCII
// letters, digits, '-', '.', '_', neither starts with '.', holds "..", nor
// ends with ".lock".
Result<void> check_restore_point_name(std::string_view project_id);

// `input`, when given, is git's standard input.
rt::Task<GitOutcome> checkpoint_git(CheckpointContext ctx, std::filesystem::path folder,
                                    std::vector<std::string> args,
                                    std::optional<std::filesystem::path> index_file = std::nullopt,
                                    bool literal_pathspecs = false,
                                    std::optional<std::string> input = std::nullopt);

// Stdout decoded and trimmed, or the failed outcome.
rt::Task<std::expected<std::string, GitOutcome>> checkpoint_git_stdout(
    CheckpointContext ctx, std::filesystem::path folder, std::vector<std::string> args);

std::string checkpoint_git_error_text(const GitOutcome& outcome);
std::string git_error_detail(std::string_view text);
std::string first_line_120(std::string_view text);

rt::Task<Result<std::string>> checkpoint_repo_head(CheckpointContext ctx,
                                                   std::filesystem::path folder);

// The tree of everything `git add -A` would take from the working folder,
// built on a throwaway copy of the repository's own index.
rt::Task<Result<std::string>> checkpoint_tree(CheckpointContext ctx, std::filesystem::path folder);

// The same tree, built on an index kept per project and folder between
// checkpoints, so that files whose dates the repository's index has lost, and
// untracked files, are not read again on every turn. The kept index is
// corrected in the ignored files where it may differ from the repository's
// index (which takes git only when the ignore rules or the repository's
// paths changed), so the result equals checkpoint_tree's. Falls back to the
// throwaway method where it cannot be exact (entries marked
// assume-unchanged, intent-to-add or sparse).
// Callers hold the checkpoint lock: the kept index has one writer at a time.
rt::Task<Result<std::string>> checkpoint_tree_kept(CheckpointContext ctx,
                                                   std::filesystem::path folder,
                                                   std::string project_id);
// The same tree for callers that do not hold the checkpoint lock: built on a
// copy of the kept index when this process left that index exact and the
// repository's index has not changed since, else as checkpoint_tree does.
// The kept index itself is only read.
rt::Task<Result<std::string>> checkpoint_tree_on_kept_copy(CheckpointContext ctx,
                                                           std::filesystem::path folder,
                                                           std::string project_id);
// The same with the repository's facts already at hand.
rt::Task<Result<std::string>> checkpoint_tree_kept_with(CheckpointContext ctx,
                                                        std::filesystem::path folder,
                                                        std::string project_id,
                                                        RepositoryFacts facts);

rt::Task<Result<std::string>> checkpoint_commit(CheckpointContext ctx, std::filesystem::path folder,
                                                std::string tree, std::string parent,
                                                std::string message);

std::string checkpoint_ref_prefix(std::string_view project_id);

struct CheckpointRef {
  std::uint64_t seq = 0;
  std::string object_id{};
  friend bool operator==(const CheckpointRef&, const CheckpointRef&) = default;
};

// Sorted by seq, ascending.
rt::Task<Result<std::vector<CheckpointRef>>> list_checkpoint_refs(CheckpointContext ctx,
                                                                  std::filesystem::path folder,
                                                                  std::string prefix);

// Claims the next free number with a create-only update-ref.
rt::Task<Result<std::pair<std::uint64_t, std::string>>> checkpoint_name_ref(
    CheckpointContext ctx, std::filesystem::path folder, std::string prefix, std::string commit);

struct NamedCheckpoint {
  std::uint64_t seq = 0;
  std::string refname{};
  // The numbers whose refs the same transaction deletes, ascending.
  std::vector<std::uint64_t> pruned{};
};

// The next number under `prefix` and the oldest refs beyond `keep`, with the
// refs read from the repository's files; nothing when the files do not tell.
std::optional<NamedCheckpoint> plan_checkpoint_name(const RepositoryFacts& facts,
                                                    std::string_view prefix, std::size_t keep);

// Creates the planned ref for `commit` (only when the number is free) and
// deletes the pruned ones, in one git transaction. False when git refused it
// (a number taken meanwhile, say): the caller then names and prunes with the
// calls around this one.
rt::Task<Result<bool>> apply_checkpoint_name(CheckpointContext ctx, std::filesystem::path folder,
                                             std::string prefix, NamedCheckpoint plan,
                                             std::string commit);

// Deletes the oldest refs beyond `keep`; answers the numbers deleted.
rt::Task<std::vector<std::uint64_t>> prune_checkpoints(CheckpointContext ctx,
                                                       std::filesystem::path folder,
                                                       std::string prefix, std::size_t keep);

}  // namespace qb::time_machine

#pragma once
// The small read-only facts about a working folder that the pipeline, the
// commit seam and history recovery need: HEAD, the status in git's machine
// formats, content hashes as git would store them, and the texts of failed
// runs. None of them changes the repository; status reads never take the
// index lock (GIT_OPTIONAL_LOCKS=0), so they never contend with a writer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/git_cmd/git_runner.h"
#include "util/rt/task.h"

namespace qb::git {

// One path of a short porcelain listing: I ignored, A untracked, else the
// index letter when not blank, else the work-tree letter.
struct PorcelainEntry {
  std::string path{};
  char code = ' ';
  friend bool operator==(const PorcelainEntry&, const PorcelainEntry&) = default;
};

// `status --porcelain -z` output. The source path that follows a rename or
// copy record is consumed with it, never read as an entry of its own.
std::vector<PorcelainEntry> parse_porcelain_z(std::string_view bytes);

// status --porcelain -z --ignored=matching; empty on any failure.
rt::Task<std::vector<PorcelainEntry>> porcelain_ignored_status(std::filesystem::path folder);

enum class SeamEntryKind { Ordinary, Untracked, RenamedOrCopied, Submodule, Unmerged };

struct SeamStatusEntry {
  std::string path{};
  std::optional<std::string> orig_path{};
  char x = '.';
  char y = '.';
  SeamEntryKind kind = SeamEntryKind::Ordinary;
  friend bool operator==(const SeamStatusEntry&, const SeamStatusEntry&) = default;
};

std::vector<SeamStatusEntry> parse_porcelain_v2_z(std::string_view bytes);

// HEAD's commit id, or nothing when git fails or prints nothing.
rt::Task<std::optional<std::string>> head_sha(std::filesystem::path folder);
// Errors: "seam git status failed to run: {}", "seam git status exited {}: {}".
rt::Task<Result<std::vector<SeamStatusEntry>>> git_status_porcelain_v2(
    std::filesystem::path folder);
// status --porcelain -z --ignored=matching --untracked-files=all; empty on failure.
rt::Task<std::vector<PorcelainEntry>> status_with_ignored(std::filesystem::path folder);
// One blob id per path, none for folders, missing files, links to folders
// and broken links; at most 64 paths per git run.
rt::Task<Result<std::vector<std::optional<std::string>>>> seam_hash_object(
    std::filesystem::path folder, std::vector<std::string> paths);

// path -> (mode, object id) of `ls-tree` lines; a later line for a path wins.
std::map<std::string, std::pair<std::string, std::string>> parse_tree_listing(
    std::string_view text);
std::vector<std::string> split_nul_paths(std::string_view text);

// "no-output: {error}" for a run that did not finish; "exit=Some(N) stderr={words}"
// for one that did. Both cut to 500 bytes.
std::string git_failure_text(const Result<GitOutput>& run);
std::string clip_to_char_boundary(std::string_view text, std::size_t limit);

}  // namespace qb::git

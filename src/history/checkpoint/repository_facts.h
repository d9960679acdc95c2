#pragma once
// What every checkpoint of a folder needs to know about its repository before
// it runs git: where its git folders and index are, which of its own filter
// drivers to switch off, whether line ends are converted. Finding out takes
// git processes; the answer is kept per folder for as long as none of the
// files it came from (the folder's .git, every configuration file read, HEAD)
// and none of the environment changed.
//
// The repository's files also answer two questions without git where they
// can: whether HEAD names a commit, and which checkpoint refs exist.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/checkpoint/checkpoint_git.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::time_machine {

// The identity and dates of a file, from lstat: any rewrite changes it.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stamp_of(const std::filesystem::path& path);

struct RepositoryFacts {
  // The folder is the top of its working tree.
  bool top_level = false;
  std::filesystem::path git_dir{};
  std::filesystem::path common_dir{};
  std::filesystem::path own_index{};
  // Switches for the filter drivers the repository's own configuration (and
  // its submodules') defines.
  std::vector<std::pair<std::string, std::string>> filter_switches{};
  // core.autocrlf is unset or off.
  bool autocrlf_off = true;
  // Object ids are SHA-1.
  bool sha1_objects = true;
  // The ignore rules kept outside the working folder: the repository's
  // info/exclude and the user's excludes file.
  std::vector<std::filesystem::path> outside_ignore_rules{};
  // Another number whenever the facts were read from git again.
  std::uint64_t generation = 0;
};

// Fails with "This folder is not a git repository." or the text of a git
// error. `ctx.repository_filters`, when given, replaces the drivers found.
rt::Task<Result<RepositoryFacts>> repository_facts(CheckpointContext ctx,
                                                   std::filesystem::path folder);

// True when HEAD is a commit id or a branch whose ref file or packed-refs
// line exists. False says only that the files did not tell: ask git.
bool head_has_a_commit(const RepositoryFacts& facts);

// The numbers of the checkpoint refs under `prefix`, read from the loose ref
// files and packed-refs as for-each-ref would list them. Nothing when the
// repository keeps its refs in another way: ask git.
std::optional<std::vector<std::uint64_t>> read_checkpoint_seqs(const RepositoryFacts& facts,
                                                               std::string_view prefix);

}  // namespace qb::time_machine

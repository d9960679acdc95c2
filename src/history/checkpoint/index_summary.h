#pragma once
// What a checkpoint needs to know of a git index file without running git:
// the paths it holds, the .gitignore files among them with their object ids,
// and whether every entry behaves under `add -A` as a plain entry of the
// checkpoints' own kept index would.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::time_machine {

struct IndexSummary {
  // The file's bytes, which the views below point into.
  std::shared_ptr<const std::string> bytes{};
  // Each path once (the stages of a conflict are one path), in the index's
  // own order: ascending by bytes.
  std::vector<std::string_view> paths{};
  // Every entry named .gitignore, with its raw object id.
  std::vector<std::pair<std::string_view, std::string_view>> ignore_files{};
  // Format 2 holds no intent-to-add or sparse entries (those need format 3);
  // an entry may still be marked assume-unchanged, which keeps its staged
  // contents out of the working folder's, or be a submodule that is not
  // checked out, whose recorded commit only the index knows.
  bool fits_kept_index = false;

  bool holds(std::string_view path) const;
};

// Nothing when the file cannot be read or is no index of format 2 with
// 20-byte object ids.
std::optional<IndexSummary> read_index_summary(const std::filesystem::path& index);

// The paths of `from` that `to` does not hold; both sorted.
std::vector<std::string_view> paths_missing_from(const std::vector<std::string_view>& from,
                                                 const std::vector<std::string_view>& to);

}  // namespace qb::time_machine

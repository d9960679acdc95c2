#pragma once
// The renames file ".quillbark/workspace/renames.json": when a planning folder
// and its files get new names, a code item's id changes while its review file
// keeps the old one. The item read follows the recorded renames backwards.
// A missing or broken renames file is read as no renames at all.
//
//   auto read = read_code_item_with_renames(root, ReviewTool::Code, "a__p-PLAN");

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace/review/store.h"

namespace qb::workspace {

struct RenameEntry {
  std::string from;
  std::string to;
  std::vector<std::pair<std::string, std::string>> files;  // (before, after)
  std::int64_t at = 0;
  std::optional<std::string> commit;
};

// The usable entries of the file, oldest first; empty when there are none.
std::vector<RenameEntry> read_renames(const std::filesystem::path& root);
// The usable entries of renames text; empty when it is not a renames file.
std::vector<RenameEntry> parse_renames(std::string_view text);
// Earlier ids of a code item, the most recent rename first; each entry is used once.
std::vector<std::string> rename_candidates(const std::vector<RenameEntry>& entries,
                                           std::string_view id);
// read_review_item, and for an absent code item the reads of its earlier ids.
ReadOutcome read_code_item_with_renames(const std::filesystem::path& root, ReviewTool tool,
                                        std::string_view id);

}  // namespace qb::workspace

#pragma once
// The refusal record of every art list operation, the three refusals of the
// guarded write of assets.json, and the preparation of its folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/project_files/guarded_write.h"
#include "core/project_files/project_path.h"

namespace qb::project_files {

struct ListError {
  std::string code;                   // a short fixed text callers branch on, e.g. "conflict"
  std::string message;                // a sentence for the user
  std::optional<std::string> field;   // the field or reason concerned, filled by the art list
  std::optional<std::string> detail;  // a further text some art list refusals fill

  friend bool operator==(const ListError&, const ListError&) = default;
};

ListError list_error(std::string code, std::string message);
// The refusal as an Error: its user sentence stays the sentence; the code,
// field and detail go to the context. "conflict" is a Conflict, "link" an
// InvalidInput, "failed" an Io, any other code an InvalidInput.
Error to_error(const ListError& error);
ListError conflict_error();
ListError link_error();
ListError save_failed_error();

// nullopt for success; otherwise conflict, link, or failed (Path and Io).
std::optional<ListError> write_error_to_list_error(const GuardedWriteResult& result);
// link for Link and Outside; failed for every other refusal.
ListError path_error_to_list_error(const ProjectPathError& error);
// nullopt for Ok; link for Link; failed for Failed.
std::optional<ListError> folder_outcome_to_list_error(FolderOutcome outcome);

// Makes "docs" and "docs/assets" under the project root real folders, creating
// them where missing. The caller holds the project's list lock.
std::expected<void, ListError> ensure_asset_folder(const std::filesystem::path& root);

}  // namespace qb::project_files

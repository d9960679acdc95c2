#pragma once
// The decision files of a project in ".quillbark/workspace/decisions": the
// write-once writer and the readers of the folder.
//
//   auto name = write_decision_file(root, DecisionFile{record});  // once; a second write: "exists"
//   for (auto& n : decision_files_since(root, kEarliestStamp)) read_decision_file_by_name(root, n);
//
// A decision file is never replaced: it is made under a sibling temporary
// name and hard-linked to its final name, so of two writers of one name only
// the first wins. Everything here blocks; run it on a blocking thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/project_files/project_path.h"
#include "workspace/decisions/decision_record.h"

namespace qb::workspace {

inline constexpr std::string_view kDecisionsFolder = ".quillbark/workspace/decisions";

// The file name written, or a refusal {code, sentence}.
std::expected<std::string, StoreRefusal> write_decision_file(const std::filesystem::path& root,
                                                             const DecisionFile& file);

// The write-once step on its own, in an open folder: a finished temporary
// file hard-linked to `name`, else a no-replace rename, else an exclusive
// create. Anything already at `name` (a dangling link too) is "exists" and
// stays as it was; no temporary file is left behind.
std::expected<std::string, StoreRefusal> write_file_once(int dir_fd, const std::string& name,
                                                         std::string_view text);

struct DecisionListing {
  std::string name;
  project_files::FolderEntryKind kind = project_files::FolderEntryKind::File;
};
// nullopt when the folder is absent; newest name first.
std::expected<std::optional<std::vector<DecisionListing>>, StoreRefusal> list_decision_files(
    const std::filesystem::path& root);
// Plain files stamped at or after `stamp`, newest first.
std::vector<std::string> decision_files_since(const std::filesystem::path& root,
                                              std::string_view stamp);

// Bare codes: "not-a-file", "link", "too-large", "unsupported-schema",
// "unreadable", "name-mismatch".
std::expected<DecisionFile, std::string> read_decision_file_entry(
    const project_files::ResolvedFolder& folder, std::string_view name,
    project_files::FolderEntryKind kind);
// nullopt when the folder or the file is absent.
std::expected<std::optional<DecisionFile>, StoreRefusal> read_decision_file_by_name(
    const std::filesystem::path& root, std::string_view name);
// Every readable decision, newest file first, a batch's items in order.
std::vector<DecisionEntry> read_all_decision_entries(const std::filesystem::path& root);

}  // namespace qb::workspace

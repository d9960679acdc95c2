#pragma once
// The workspace store under a project's ".quillbark/workspace": where review
// files live, the read of one item with every refusal it can give, the save of
// a review file through a guarded write, and the small helpers every writer of
// the store shares (its folders, marker files, case clashes, leftover
// temporary files).
//
//   auto read = read_review_item(root, ReviewTool::Art, "hero");
//   if (read.kind == ReadKind::Item) {
//     read.item->notes.push_back(note);
//     auto saved = save_review_item(root, ReviewTool::Art, *read.item, read.fingerprint);
//     if (saved.state == SaveState::Changed) ... read again, apply again, once
//   }
//
// Everything here blocks; run it on a blocking thread. Writers hold the
// project's workspace lock (project_lock.h); readers take none and rely on
// files being replaced whole by rename.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/project_files/project_path.h"
#include "workspace/review/review_item.h"

namespace qb::workspace {

inline constexpr std::string_view kStoreFolder = ".quillbark/workspace";

// ".quillbark/workspace/items/<tool>".
std::string review_items_folder(ReviewTool tool);
// "." + name + ".part-".
std::string part_file_prefix(std::string_view name);

StoreRefusal invalid_id_refusal();
StoreRefusal link_refusal();
StoreRefusal failed_refusal();
StoreRefusal case_clash_refusal();
StoreRefusal conflict_refusal();
// "link" for a link on the way or a path a link leads out of; "failed" otherwise.
StoreRefusal refusal_of(const project_files::ProjectPathError& error);

enum class ReadKind { Item, Absent, Unreadable, Failed };

struct ReadOutcome {
  ReadKind kind = ReadKind::Absent;
  std::optional<ReviewItem> item;  // Item
  std::string fingerprint;         // Item: the file's SHA-256 as read
  StoreRefusal refusal;            // Unreadable, Failed

  static ReadOutcome absent() { return {}; }
  static ReadOutcome failed(StoreRefusal r) { return {ReadKind::Failed, {}, {}, std::move(r)}; }
  static ReadOutcome unreadable(StoreRefusal r) {
    return {ReadKind::Unreadable, {}, {}, std::move(r)};
  }
};

ReadOutcome read_review_item(const std::filesystem::path& root, ReviewTool tool,
                             std::string_view id);
// The same read for a writer that resolved the items folder itself.
ReadOutcome read_review_item_in(const project_files::ResolvedFolder& items, ReviewTool tool,
                                std::string_view id);

enum class SaveState { Saved, Changed, Refused };

struct SaveOutcome {
  SaveState state = SaveState::Refused;
  std::optional<ReviewItem> item;  // Saved: the item as written (its schema chosen anew)
  StoreRefusal refusal;            // Refused
};

// `fingerprint` is that of the read the change started from, nullopt when the
// item had no file. The caller owns the one retry on Changed.
SaveOutcome save_review_item(const std::filesystem::path& root, ReviewTool tool, ReviewItem item,
                             std::optional<std::string> fingerprint);

// Makes each missing folder of `rel` under the root, never through a link.
std::optional<StoreRefusal> ensure_store_dirs(const std::filesystem::path& root,
                                              std::string_view rel);
// Places `name` in the folder `rel` only when nothing is at its path yet.
std::optional<StoreRefusal> write_store_file(const std::filesystem::path& root,
                                             std::string_view rel, std::string_view name,
                                             std::string_view bytes);
// Deletes leftover temporary files (".<name>.part-*") older than one hour.
void sweep_part_files(const project_files::ResolvedFolder& folder);

enum class ClashState { None, Clash, Link, Failed };
// Another entry of the folder has `name` up to ASCII letter case.
ClashState has_case_clash(const project_files::ResolvedFolder& folder, std::string_view name);

}  // namespace qb::workspace

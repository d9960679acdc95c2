#pragma once
// The store side of pinning, taking back and moving notes: each is one
// read-modify-write of the item's review file with one retry when another
// program changed the file under the write. Run them on a blocking thread
// while holding the project's workspace lock.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/review/store.h"

namespace qb::workspace {

std::expected<ReviewItem, StoreRefusal> store_note_add(const std::filesystem::path& root,
                                                       ReviewTool tool, std::string_view id,
                                                       const Source& source, const NoteInput& input,
                                                       const std::string& at);

std::expected<ReviewItem, StoreRefusal> store_note_remove(const std::filesystem::path& root,
                                                          ReviewTool tool, std::string_view id,
                                                          std::string_view note_id,
                                                          std::string_view expected);

struct StatusChange {
  std::string note_id;
  std::string fingerprint;  // as the caller last saw the note
  std::string from;
  std::string to;
};

struct MovedNote {
  std::string note_id;
  std::string status;
  std::string fingerprint;  // after the move

  friend bool operator==(const MovedNote&, const MovedNote&) = default;
};

struct NotMovedNote {
  std::string note_id;
  std::string code;  // "absent", "status", "changed"

  friend bool operator==(const NotMovedNote&, const NotMovedNote&) = default;
};

struct StatusWriteResult {
  ReviewItem item;  // as saved, or as read when nothing moved
  std::vector<MovedNote> moved;
  std::vector<NotMovedNote> not_moved;
};

// Allowed moves: new->sent, sent->working, sent->done, working->done.
std::expected<StatusWriteResult, StoreRefusal> apply_note_status_changes(
    const std::filesystem::path& root, ReviewTool tool, std::string_view id,
    const std::vector<StatusChange>& changes);

}  // namespace qb::workspace

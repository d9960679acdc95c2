#pragma once
// The imported playtest recordings of a project as the playtest surface lists
// them: one entry per playtest review item, newest first, and the item files
// that could not be used. Blocking; takes no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json/record.h"
#include "workspace/review/review_item.h"

namespace qb::workspace {

struct SessionEntry {
  std::string id;
  std::string imported_at;
  std::uint64_t bytes = 0;
  std::optional<double> length_sec;
  std::uint64_t note_count = 0;
  bool present = false;
  std::string recording_path;

  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};
QB_JSON_RECORD(SessionEntry, field("id", &SessionEntry::id),
               field("importedAt", &SessionEntry::imported_at), field("bytes", &SessionEntry::bytes),
               field("lengthSec", &SessionEntry::length_sec),
               field("noteCount", &SessionEntry::note_count), field("present", &SessionEntry::present),
               field("recordingPath", &SessionEntry::recording_path))

struct IndexFailure {
  std::string tool;
  std::string file_id;
  std::string reason;

  friend bool operator==(const IndexFailure&, const IndexFailure&) = default;
};
QB_JSON_RECORD(IndexFailure, field("tool", &IndexFailure::tool),
               field("fileId", &IndexFailure::file_id), field("reason", &IndexFailure::reason))

struct SessionList {
  std::vector<SessionEntry> sessions;
  bool truncated = false;
  std::vector<IndexFailure> failed;
};
QB_JSON_RECORD(SessionList, field("sessions", &SessionList::sessions),
               field("truncated", &SessionList::truncated), field("failed", &SessionList::failed))

// ".quillbark/workspace/recordings/" + id + "." + extension.
std::string recording_path_of(std::string_view session_id, std::string_view extension);

// Sweeps the recordings folder once per run first (recordings.h).
std::expected<SessionList, StoreRefusal> read_playtest_sessions(const std::filesystem::path& root,
                                                                const std::string& project_id);

}  // namespace qb::workspace

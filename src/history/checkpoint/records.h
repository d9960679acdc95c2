#pragma once
// The two small JSON files every checkpoint leaves in the data folder:
// checkpoint-<seq>.json says which commit and ref hold the checkpoint,
// turn-<seq>.json which session's turn it guards. Both start "started" and
// turn "finished" when the turn ends, or "interrupted" at the next start when
// the program ended first.
//
//   TRY(write_turn_record(turn_record_path(root, id, seq), record));
//   if (auto pending = take_pending_turn_finish(session_id)) finish_turn_records(*pending,
//   session_id);
//
// Writes go through a temporary sibling and a rename, so a reader sees either
// the old file or the new one, never half of one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json/record.h"

namespace qb::time_machine {

// A member that may be null but must be present: the records always write
// finished_at, so a file without it is damaged.
template <class C, class T>
constexpr json::Field<C, std::optional<T>> present_field(std::string_view name,
                                                         std::optional<T> C::*member) {
  return {name, member, json::Presence::Required};
}

enum class RecordState { Started, Finished, Interrupted };
QB_JSON_ENUM(RecordState, {RecordState::Started, "started"}, {RecordState::Finished, "finished"},
             {RecordState::Interrupted, "interrupted"})

struct TurnRecord {
  std::string kind = "turn";
  std::string project_id{};
  std::uint64_t seq = 0;
  std::string session_id{};
  std::string checkpoint_sha{};
  std::string first_line{};
  std::string started_at{};
  RecordState state = RecordState::Started;
  std::optional<std::string> finished_at{};

  friend bool operator==(const TurnRecord&, const TurnRecord&) = default;
};
QB_JSON_RECORD(TurnRecord, field("kind", &TurnRecord::kind),
               field("project_id", &TurnRecord::project_id), field("seq", &TurnRecord::seq),
               field("session_id", &TurnRecord::session_id),
               field("checkpoint_sha", &TurnRecord::checkpoint_sha),
               field("first_line", &TurnRecord::first_line),
               field("started_at", &TurnRecord::started_at), field("state", &TurnRecord::state),
               present_field("finished_at", &TurnRecord::finished_at))

struct CheckpointRecord {
  std::string kind = "checkpoint";
  std::string project_id{};
  std::uint64_t seq = 0;
  std::string refname{};
  std::string checkpoint_sha{};
  std::string started_at{};
  RecordState state = RecordState::Started;
  std::optional<std::string> finished_at{};

  friend bool operator==(const CheckpointRecord&, const CheckpointRecord&) = default;
};
QB_JSON_RECORD(CheckpointRecord, field("kind", &CheckpointRecord::kind),
               field("project_id", &CheckpointRecord::project_id),
               field("seq", &CheckpointRecord::seq), field("refname", &CheckpointRecord::refname),
               field("checkpoint_sha", &CheckpointRecord::checkpoint_sha),
               field("started_at", &CheckpointRecord::started_at),
               field("state", &CheckpointRecord::state),
               present_field("finished_at", &CheckpointRecord::finished_at))

// What finishing a turn's records needs; kept per session until the turn ends.
struct PendingTurnFinish {
  std::filesystem::path checkpoint_root{};
  std::vector<std::pair<std::string, std::string>> extra_env{};
  std::string project_id{};
  std::uint64_t seq = 0;
};

std::filesystem::path turn_record_path(const std::filesystem::path& checkpoint_root,
                                       std::string_view project_id, std::uint64_t seq);
std::filesystem::path checkpoint_record_path(const std::filesystem::path& checkpoint_root,
                                             std::string_view project_id, std::uint64_t seq);

// One process-wide counter for temporary record names and private index names:
// each use takes the value before the increment.
std::uint64_t next_file_counter();

// "2026-12-16T11:05:47.123Z"
std::string now_rfc3339_millis();

// Errors: "record path {} has no file name", "write {}: {}", "rename {} over {}: {}".
Result<void> write_record_atomically(const std::filesystem::path& path, std::string_view bytes);

// The two halves of write_record_atomically: the bytes written and flushed
// under the temporary name, then renamed over the target. A staged record
// that is dropped unplaced removes its temporary file.
class StagedRecord {
 public:
  StagedRecord(std::filesystem::path tmp, std::filesystem::path path)
      : tmp_(std::move(tmp)), path_(std::move(path)) {}
  StagedRecord(StagedRecord&& other) noexcept
      : tmp_(std::move(other.tmp_)), path_(std::move(other.path_)) {
    other.tmp_.clear();
  }
  StagedRecord& operator=(StagedRecord&&) = delete;
  ~StagedRecord();
  Result<void> place();

 private:
  std::filesystem::path tmp_;
  std::filesystem::path path_;
};
Result<StagedRecord> stage_record(const std::filesystem::path& path, std::string_view bytes);
Result<StagedRecord> stage_turn_record(const std::filesystem::path& path, const TurnRecord& record);
Result<StagedRecord> stage_checkpoint_record(const std::filesystem::path& path,
                                             const CheckpointRecord& record);
Result<void> write_turn_record(const std::filesystem::path& path, const TurnRecord& record);
Result<void> write_checkpoint_record(const std::filesystem::path& path,
                                     const CheckpointRecord& record);

// Nothing when the file does not exist; otherwise "read record {}: {}" on failure.
Result<std::optional<TurnRecord>> read_turn_record(const std::filesystem::path& checkpoint_root,
                                                   std::string_view project_id, std::uint64_t seq);
Result<std::optional<CheckpointRecord>> read_checkpoint_record(
    const std::filesystem::path& checkpoint_root, std::string_view project_id, std::uint64_t seq);

// Marks both records of the turn finished (those already finished keep their
// stamps). Failures are only logged: the turn itself is over either way.
void finish_turn_records(const PendingTurnFinish& turn, std::string_view session_id);

// At start-up: every record of every project still "started" from before
// `started_before` (an RFC 3339 stamp of this process's start) belongs to a
// turn the program did not see end; it becomes "interrupted", stamped now.
// Unreadable records are left as they are. Returns how many turns were marked.
std::size_t mark_interrupted_turn_records(const std::filesystem::path& checkpoint_root,
                                          std::string_view started_before);

// The pending finishes, keyed by session id. Registering a second turn of the
// same session drops the first one unfinished.
void register_pending_turn_finish(std::string session_id, PendingTurnFinish turn);
std::optional<PendingTurnFinish> take_pending_turn_finish(std::string_view session_id);

}  // namespace qb::time_machine

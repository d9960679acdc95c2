#pragma once
// Putting a checkpoint's files back into the project folder: only the files
// the user confirmed, only while the folder still differs from the
// checkpoint exactly as confirmed, and only after the folder's current state
// is kept as a commit under a before-restore ref. HEAD, the branch and the
// index never move.
//
//   RestoreGuards guards{.take_lease = ..., .turn_running = ...};
//   auto outcome = co_await restore_to_checkpoint(seq, ctx, id, folder, files, guards, true);
//   if (!outcome) record(outcome.error().word);

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history/checkpoint/checkpoint_git.h"
#include "history/time_machine/inspect.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::time_machine {

inline constexpr std::size_t kBeforeRestoreKept = 20;
inline constexpr std::string_view kRestoreBusyText =
    "A task or a step is changing this project now, so Quillbark did not restore any file.";
inline constexpr std::string_view kRestoreTurnText =
    "An agent is working on this project now, so Quillbark did not restore any file.";
inline constexpr std::string_view kRestoreStaleText =
    "The files changed after you confirmed. Open the restore again to see the current list.";
inline constexpr std::string_view kRestoreGoneText =
    "This restore point is no longer kept, because Quillbark keeps only the newest 20.";
inline constexpr std::string_view kNoRestorePointText =
    "There is no restore point for this project.";

struct RestoreOutcome {
  std::vector<std::string> restored{};
  std::vector<std::string> deleted{};
  std::vector<std::string> kept_added{};
  std::string before_restore_ref{};
  friend bool operator==(const RestoreOutcome&, const RestoreOutcome&) = default;
};
QB_JSON_RECORD(RestoreOutcome, field("restored", &RestoreOutcome::restored),
               field("deleted", &RestoreOutcome::deleted),
               field("keptAdded", &RestoreOutcome::kept_added),
               field("beforeRestoreRef", &RestoreOutcome::before_restore_ref))

// The word the decision trace records for a failure.
enum class RestoreWord { Done, Stale, Gone, Busy, Failed };
std::string_view restore_word_text(RestoreWord word);

struct RestoreFailure {
  Error error;
  RestoreWord word = RestoreWord::Failed;
};

// What the layers above know: the project's stage admission lease (a held
// value that releases it when dropped, or nothing when refused) and whether a
// live session of the project is in a turn now.
struct RestoreGuards {
  std::function<std::optional<std::any>()> take_lease{};
  std::function<bool()> turn_running{};
};

std::string before_restore_prefix(std::string_view project_id);

// Paths kept for deletion only when made of plain name components.
bool deletable_added_path(std::string_view path);

// The time limit of the git restore of `count` paths: the usual limit of a
// checkpoint git call and one second more for every 50 paths begun, at most
// 120 s.
std::chrono::milliseconds restore_git_limit(std::chrono::milliseconds base, std::size_t count);

// `seq` none: the newest checkpoint.
rt::Task<std::expected<RestoreOutcome, RestoreFailure>> restore_to_checkpoint(
    std::optional<std::uint64_t> seq, CheckpointContext ctx, std::string project_id,
    std::filesystem::path folder, std::vector<ChangedFile> confirmed, RestoreGuards guards,
    bool delete_added);

// The commands' road: pool, checkpoint folder, project folder, then the
// routine; `trace` records the decision of checkpoint_restore_at.
rt::Task<Result<RestoreOutcome>> run_checkpoint_restore(Registry db, std::string project_id,
                                                        std::optional<std::uint64_t> seq,
                                                        std::vector<ChangedFile> files,
                                                        bool delete_added, RestoreGuards guards,
                                                        bool trace);

}  // namespace qb::time_machine

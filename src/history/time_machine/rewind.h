#pragma once
// Going back to a keyframe in the project folder itself: a rewind makes a new
// branch at a commit of the keyframe's tree (parent: the keyframe's commit) and
// checks it out; a restore in place writes the keyframe's files into the
// working tree on the current branch, the user's work stashed first. Both hold
// the project's stage admission lease and refuse while an agent of the
// project is in a turn.

#include <optional>
#include <string>

#include "history/time_machine/keyframes.h"
#include "history/time_machine/peek_state.h"
#include "history/time_machine/restore.h"
#include "util/json/record.h"

namespace qb::time_machine {

inline constexpr std::string_view kRewindBranchPrefix = "quillbark/keyframe-";
inline constexpr std::string_view kRestoreInPlaceStashMessage =
    "quillbark restore-in-place: pre-restore working tree";
inline constexpr std::string_view kKeyframeBusyText =
    "A task or a step is changing this project now, so Quillbark did not go back to the keyframe.";
inline constexpr std::string_view kKeyframeTurnText =
    "An agent is working on this project now, so Quillbark did not go back to the keyframe.";
inline constexpr std::string_view kRewindDirtyText =
    "This project has changes that are not saved to history, so Quillbark did not rewind: the "
    "new branch would carry them along unseen. Save them or make a restore point first.";

struct KeyframePayload {
  std::string keyframe_id{};
  std::string project_id{};
  std::string project_path{};
};
QB_JSON_RECORD(KeyframePayload, field("keyframe_id", &KeyframePayload::keyframe_id),
               field("project_id", &KeyframePayload::project_id),
               field("project_path", &KeyframePayload::project_path))

struct RewindResult {
  std::string branch_name{};
  std::optional<std::string> milestone{};
};
QB_JSON_RECORD(RewindResult, field("branch_name", &RewindResult::branch_name),
               field("milestone", &RewindResult::milestone).omit_if_none())

struct RestoreInPlaceResult {
  std::string restored_tree_sha{};
  bool stashed = false;
  std::optional<std::string> stash_ref{};
  std::optional<std::string> milestone{};
};
QB_JSON_RECORD(RestoreInPlaceResult,
               field("restored_tree_sha", &RestoreInPlaceResult::restored_tree_sha),
               field("stashed", &RestoreInPlaceResult::stashed),
               field("stash_ref", &RestoreInPlaceResult::stash_ref),
               field("milestone", &RestoreInPlaceResult::milestone).omit_if_none())

// quillbark/keyframe-<%Y%m%d-%H%M%S in UTC>-<first 8 characters of the id>.
std::string rewind_branch_name(std::chrono::system_clock::time_point now,
                               std::string_view keyframe_id);

rt::Task<Result<RewindResult>> time_machine_rewind_to(Registry db,
                                                      std::shared_ptr<TimeMachineState> state,
                                                      KeyframePayload payload,
                                                      RestoreGuards guards);
rt::Task<Result<RestoreInPlaceResult>> time_machine_restore_in_place(Registry db,
                                                                     KeyframePayload payload,
                                                                     RestoreGuards guards);

}  // namespace qb::time_machine

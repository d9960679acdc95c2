#pragma once
// Before an agent may change a project, the exact state of its working folder
// is saved as a commit under a private numbered ref, with two records in the
// data folder. A checkpoint that cannot be made blocks the turn: callers show
// the error's text and do not start the agent or deliver the message.
//
//   auto made = co_await checkpoint_before_turn(project_id, project_path, session_id, prompt);
//   if (!made) co_return std::unexpected(made.error());   // coded checkpoint-failed
//
// All checkpoints of the process are made one at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/rt/async_mutex.h"
#include "util/rt/runtime.h"

namespace qb::time_machine {

inline constexpr std::size_t kCheckpointsKept = 20;

struct TurnCheckpoint {
  std::string project_id{};
  std::string checkpoint_sha{};
  std::string refname{};
  std::string started_at{};
};

// The one process-wide lock of turn checkpoints and restores: its holders are
// the only writers of the kept checkpoint indexes.
rt::AsyncMutex& checkpoint_lock();

// Session starts make no checkpoint for these providers.
bool provider_skips_checkpoint(std::string_view provider_id);

// The sentence a blocked turn shows, around the reason it was blocked; it goes
// out with the checkpoint-failed code.
std::string checkpoint_blocked_text(std::string_view reason);

rt::Task<Result<TurnCheckpoint>> checkpoint_before_turn(std::optional<std::string> project_id,
                                                        std::filesystem::path project_path,
                                                        std::string session_id,
                                                        std::string turn_text);

// At the end of a turn: marks the session's turn records finished, on a
// blocking thread. Does nothing when no turn of the session is pending.
rt::Task<void> finish_session_turn(std::string session_id);

}  // namespace qb::time_machine

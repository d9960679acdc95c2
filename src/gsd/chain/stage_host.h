#pragma once
// The operations of a stage on chats and sessions. The chain reaches them
// through a host from the registry's host factory; the application's host
// is DbStageHost, tests give their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gsd/chain/chain_types.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::gsd {

// An answer or the host's error text.
using HostText = std::expected<std::string, std::string>;
using HostDone = std::expected<void, std::string>;
// A delivery into a session: a refusal keeps its code (a turn in flight, the
// session ended) beside its sentence.
using HostSent = std::expected<void, Error>;

// The session codes of the busy test.
inline constexpr std::uint8_t kSessionUnknown = 0;
inline constexpr std::uint8_t kSessionClearedNow = 1;
inline constexpr std::uint8_t kSessionBusy = 2;

// What a stage session is launched for.
struct StageLaunch {
  std::string project_id;
  std::string project_folder;
  std::string agent_id;
  std::string stage_id;
  std::string conversation_id;
  std::string seat;
};

// The marker a stage session carries: its stage and, for the programs that
// take it at launch, the command.
struct StageSessionTag {
  std::string stage_id;
  std::string project_id;
  std::optional<std::string> first_command;
};

class StageHost {
 public:
  virtual ~StageHost() = default;
  virtual rt::Task<std::uint8_t> is_session_busy(std::string session_id) = 0;
  virtual rt::Task<HostText> open_stage_chat(std::string project_id, StageMeta meta) = 0;
  // Removes the stage chat while it has no messages and brings back the
  // chats it archived when none of the project is open.
  virtual rt::Task<void> undo_stage_chat(std::string project_id, std::string conversation_id) = 0;
  virtual rt::Task<HostText> launch_stage_session(StageLaunch launch, StageSessionTag tag) = 0;
  virtual rt::Task<void> cancel_stage_session(std::string session_id) = 0;
  virtual rt::Task<HostSent> send_to_session(std::string session_id, std::string command) = 0;
  virtual rt::Task<HostDone> mark_typed_stage_chat(std::string conversation_id, StageMeta meta) = 0;
  // The project's other live shell chats of its folder; changes nothing.
  virtual rt::Task<std::vector<std::string>> rotate_project_sessions(
      std::string project_id, std::vector<std::string> keep) = 0;
  virtual rt::Task<HostSent> send_text_to_session(std::string session_id, std::string text) = 0;
};

}  // namespace qb::gsd

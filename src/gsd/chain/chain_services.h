#pragma once
// What the chain registry is built with: the waits of the stage start, the
// stage host factory, the permission level and engine-mode reads, and the
// stage event emitter, each callable from any thread. The start-up setup
// builds the application's set (make_app_chain_services); tests build their own.
//
// The chain's follow-ups after a stage turn (the chain check, the hand-off to
// the next stage and the stop cancel) are reached through FollowUps; until the
// chain check is built they only record what they were given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/permission/permission_level.h"
#include "gsd/chain/stage_events.h"

namespace qb {
class ManagedState;
}

namespace qb::gsd {

class StageHost;

// The token a chain check gives its follow-up stage start.
struct StartToken {
  std::uint64_t step_generation = 0;
  std::uint64_t epoch = 0;
  bool obligation_closed = false;
  bool operator==(const StartToken&) const = default;
};

// A chain check to run, as the record stood when it began (admission_waits.h).
struct CheckRequest;

struct FollowUps {
  // A check started after a stage turn or when a start was overtaken.
  std::function<void(CheckRequest)> start_check;
  // The check of a finished stage that may hand off to the next stage.
  std::function<void(CheckRequest)> stage_handoff;
  std::function<void(std::string project_id, std::string stage_id, std::string session_id)>
      stage_stop_cancel;
};

struct ChainServices {
  std::chrono::milliseconds busy_wait_limit{5000};
  std::chrono::milliseconds busy_wait_interval{100};
  std::function<std::shared_ptr<StageHost>()> stage_host_factory;
  // Blocking: never called from a runtime thread.
  std::function<agents::PermissionLevel(std::string project_id, std::string project_folder)>
      permission_level_for;
  std::function<void(GsdStageEventPayload)> emit_stage_event;
  // True while the stage chain may not run: the engine is on, or the agent
  // state is not there yet.
  std::function<bool()> engine_on_check;
  FollowUps follow_ups;
};

// The application's services over its managed state.
ChainServices make_app_chain_services(std::shared_ptr<const ManagedState> app);

}  // namespace qb::gsd

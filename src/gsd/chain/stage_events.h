#pragma once
// The stage event stream: "quillbark://gsd-stage-event" carries "starting"
// and "session" from the stage start and one "event" per agent event of a
// stage session. Agent events are numbered per stage and kept in the chain
// record's window of that stage, so a front end that missed some replays them.
//
//   auto tap = make_stage_event_tap(registry, {project, stage, "claude"});
//   tap(line);   // for every event line of the stage session, in order

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events/agent_event.h"
#include "gsd/chain/chain_types.h"
#include "util/json/fwd.h"

namespace qb::gsd {

class ChainRegistry;

inline constexpr std::string_view kStageEventName = "gsd-stage-event";

struct GsdStageEventPayload {
  std::string project_id;
  std::string stage_id;
  std::uint64_t seq = 0;
  std::string conversation_id;
  std::optional<std::string> session_id;
  std::string agent_id;
  std::string kind;  // "starting", "session" or "event"
  std::optional<StageMeta> stage;
  std::optional<events::AgentEvent> event;
};

// Every member in order; absent values as null.
std::string stage_event_payload_json(const GsdStageEventPayload& payload);

// The application's emitter; a failure is logged and the payload dropped.
void emit_stage_event(GsdStageEventPayload payload);

// What a stage session's tap is fixed with at launch.
struct StageTapContext {
  std::string project_id;
  std::string stage_id;
  std::string agent_id;
};

// Takes one event line of the stage session. Holds the registry weakly: a
// session outliving the registry only drops its events.
std::function<void(std::string_view)> make_stage_event_tap(std::weak_ptr<ChainRegistry> registry,
                                                           StageTapContext context);

}  // namespace qb::gsd

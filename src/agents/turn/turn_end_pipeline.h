#pragma once
// The pipeline as a role turn's reader and teardown reach it from below: the
// detached start of queued handoffs and the turn-end drain. The pipeline
// registers one at setup; without it a fired hop starts nothing and the
// drain reports that nothing was drained.
//
//   if (auto pipeline = app->get<TurnEndPipeline>(); pipeline && pipeline->dispatch_detached)
//     pipeline->dispatch_detached(app, "p1", std::move(hops));

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/dispatcher_map.h"
#include "core/events/agent_payloads.h"
#include "core/managed_state.h"
#include "core/role_id/role_id.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

// What the turn-end drain leaves for the settle.
struct TurnEndDrainFacts {
  // The bounds started no handoff.
  bool nothing_drained = true;
  // A Lead plan hop was held at the materialization barrier.
  bool plan_hop_held = false;
  // The session was started from a hop that must stop after this turn.
  bool stop_notice_due = false;
  // The session declared it has no downstream hop.
  bool no_downstream_member = false;
};

using DispatchDetached = std::function<void(std::shared_ptr<const ManagedState> app,
                                            std::string project_id,
                                            std::vector<QueuedHandoff> hops)>;
// The same, awaited until each hop's turn is admitted (registered as running)
// or refused; the turns themselves are not waited for.
using StartHops = std::function<rt::Task<void>(std::shared_ptr<const ManagedState> app,
                                               std::string project_id,
                                               std::vector<QueuedHandoff> hops)>;
using TurnEndDrain = std::function<rt::Task<TurnEndDrainFacts>(
    std::shared_ptr<const ManagedState> app, std::string project_id, std::string session_id,
    std::optional<RoleId> role)>;

// What a finished turn hands the next one, kept per (project, role, card):
// storing replaces the key's earlier output, taking removes the prompt copy
// (none when the key resolves to nothing or to several turns).
using StoreRoleOutput = std::function<void(
    const ManagedState& app, const std::string& project_id, const RoleId& role,
    const std::optional<std::string>& card_id, std::string_view output,
    const events::ResultSubtype& outcome)>;
struct TakenRoleOutput {
  std::string text;
  events::ResultSubtype outcome;
};
using TakeRoleOutput = std::function<std::optional<TakenRoleOutput>(
    const ManagedState& app, const std::string& project_id, const RoleId& role,
    const std::optional<std::string>& card_id)>;
// A loop's rounds, fingerprint and escalation hold cleared.
using ResetLoop = std::function<void(const ManagedState& app, const std::string& project_id)>;
// A round escalation waits for the user's decision.
using EscalationHeld =
    std::function<bool(const ManagedState& app, const std::string& project_id)>;

struct TurnEndPipeline {
  DispatchDetached dispatch_detached;
  StartHops start_hops;
  TurnEndDrain drain;
  StoreRoleOutput store_output;
  TakeRoleOutput take_output;
  ResetLoop reset_review_loop;
  ResetLoop reset_test_loop;
  EscalationHeld escalation_held;
};

}  // namespace qb::agents::turn

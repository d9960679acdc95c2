#pragma once
// Whether an event of a running turn fires one of the project's handoff
// rules: which role works next, on which card, and whether it may start now
// or must wait in the queue behind a dependency still running. It only
// decides and records (the latch, the queue, the gated holds, the plan check);
// the caller carries out a fired decision.
//
//   auto decision = decide_handoff(live, agents, input);
//   if (decision.fired) ... start decision.fired->to_role's turn

#include <functional>
#include <optional>
#include <string>

#include "agents/agent_state.h"
#include "board/dispatcher_map.h"
#include "core/events/agent_event.h"
#include "core/pipeline/handoff_rules.h"
#include "core/role_id/role_id.h"

namespace qb::agents::turn {

inline constexpr std::string_view kLeadApproveGateLine =
    "dispatcher: lead_approve GATE engaged — parking Coder dispatch as a gated hold awaiting "
    "approve_lead_plan (HOP-02), suppressing the direct lead_plan hop";
inline constexpr std::string_view kHandoffQueuedLine =
    "dispatcher: handoff queued (deps still running); artifact populated";
inline constexpr std::string_view kHandoffFiredLine = "dispatcher: handoff rule fired (HANDOFF-V9-06)";

// The output a source role handed over for the emitting card: the text the
// next role's prompt carries and the plan gate reads.
using RoleOutputText = std::function<std::string(const RoleId& role)>;

struct HandoffInput {
  std::string project_id;
  const events::AgentEvent* event = nullptr;
  pipeline::HandoffRules rules;
  // The ended turn's role; none for a turn without one.
  std::optional<RoleId> role;
  // The ended turn's session: its own running entry is not a dependency.
  std::string session_id;
  std::optional<std::string> emitting_card;
  RoleOutputText output;
};

struct FiredHop {
  pipeline::HandoffRuleId rule = pipeline::HandoffRuleId::CoderHop;
  RoleId from_role = RoleId::coder();
  RoleId to_role = RoleId::reviewer();
  std::optional<std::string> subject_card;
  friend bool operator==(const FiredHop&, const FiredHop&) = default;
};

struct HandoffDecision {
  // None: no hop.
  std::optional<FiredHop> fired;
};

// The Reviewer, the Tester and the custom "designer": roles with a verdict.
bool is_judging_role(const RoleId& role);

// Rules are visited in HandoffRuleId order; only hop rules fire.
HandoffDecision decide_handoff(DispatcherMap& live, AgentState& agents, const HandoffInput& input);

}  // namespace qb::agents::turn

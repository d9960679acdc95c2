#pragma once
// The small, pure questions the handoff drain asks between taking a hop off
// the queue and starting its turn, and the fixed texts it shows for them.
//
//   auto verdict = queued_hop_readiness(RoleId::coder(), "C-1", snapshot);
//   if (!verdict.ready) ... park the hop, reason "card-not-ready"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "board/course_model.h"
#include "board/dispatcher_map.h"
#include "core/events/agent_event.h"
#include "core/role_id/role_id.h"

namespace qb::pipeline::drain {

// A hop as the live queue holds it: the queued handoff with its dispatch
// extras (pipeline::DrainedHop).
using pipeline::DrainedHop;

// The role a queued hop targets (its record form read as a role id).
RoleId hop_target_role(const agents::QueuedHandoff& hop);
SnapshotSpendCeilingHandoff to_snapshot_handoff(const DrainedHop& hop);
DrainedHop from_snapshot_handoff(const SnapshotSpendCeilingHandoff& held);

enum class ReadinessStage : std::uint8_t {
  Belt,
  WorkProductPresent,
  Quarantined,
  OwnCardVerdict,
  CardGate,
  UnlandedDependency,
  DispatchDisposition,
  RejectionCap,
};

enum class StageValueKind : std::uint8_t { Passed, Holding, Refused, NotApplicable, Unavailable };
struct StageValue {
  StageValueKind kind = StageValueKind::Passed;
  std::string reason;  // not applicable and unavailable only
  friend bool operator==(const StageValue&, const StageValue&) = default;
};

struct HopReadinessRecord {
  std::map<ReadinessStage, StageValue> stages;
  StageValue terminal;
};

// What the dispatcher answered for the hops the drain considers.
// One pass's readiness picture; a key absent from every map reads as ready
// and not waiting. A card or role in an unlanded map is also not ready.
struct ReadinessSnapshot {
  std::map<std::string, bool> card_ready;
  std::map<RoleId, bool> role_ready;
  std::map<RoleId, std::string> role_card;
  // Held on a dependency whose lane work has not reached the base: the
  // bound card (or the role's next card) → that dependency.
  std::map<std::string, std::string> card_unlanded_dep;
  std::map<RoleId, std::string> role_unlanded_dep;
  // The test role's held next card and the fingerprint of the absent subject.
  std::map<RoleId, std::pair<std::string, std::uint64_t>> verify_held;
  friend bool operator==(const ReadinessSnapshot&, const ReadinessSnapshot&) = default;
};

struct HopReadiness {
  bool ready = true;
  // The stage that holds the hop, when it is not ready.
  std::optional<ReadinessStage> held_at;
  friend bool operator==(const HopReadiness&, const HopReadiness&) = default;
};

HopReadinessRecord hop_readiness_record(const RoleId& target,
                                        const std::optional<std::string>& card_id,
                                        const ReadinessSnapshot& snapshot);
// The record reduced: holding at UnlandedDependency first, then CardGate.
HopReadiness queued_hop_readiness(const RoleId& target, const std::optional<std::string>& card_id,
                                  const ReadinessSnapshot& snapshot);

// A resolved verification view.
struct VerificationView {
  std::string tree;
  std::optional<std::string> author_seat;
  bool identity_root_fallback = false;
};
enum class ViewComparison : std::uint8_t {
  ForeignAuthoringTree = 0,
  VerifierOwnTree = 1,
  IdentityRootFallback = 2,
  Mismatch = 3,
};
ViewComparison compare_verification_view(const VerificationView& view,
                                         std::string_view dispatched_tree,
                                         std::string_view verifier_seat);
// Only for VerifierOwnTree and Mismatch.
std::string verification_refusal_text(std::string_view card_id, std::string_view resolved_tree,
                                      std::string_view dispatched_tree, ViewComparison outcome);

// Reviewer, Tester and the custom role designer own a verdict.
bool role_lacks_verdict(const RoleId& role);
std::optional<std::string> card_role_by_id(std::string_view board_text, std::string_view card_id);
bool card_role_names(const std::optional<std::string>& card_role, const RoleId& role);

// LeadPlan, CoderHop, ...
std::string handoff_rule_display(HandoffRuleId rule);
// "<role>\x1f<rule>\x1f<card or <no-card>>", the role and rule in display form.
std::string hop_identity_key(const DrainedHop& hop);

bool is_design_gate_hold(std::string_view error_text);

enum class EngineFamily : std::uint8_t { AgentProgram = 0, ProviderEndpoint = 1, Undetermined = 2 };
// From the project's role configuration text; Undetermined when it is not a
// JSON object, the role has no seat, or its seats differ.
EngineFamily seat_engine_family(std::string_view role_config, const RoleId& role);
std::string start_failure_text(const RoleId& role, EngineFamily family,
                               std::string_view error_text);

struct TotalTurnsExceeded {
  std::uint32_t current = 0;
  std::uint32_t cap = 0;
};
struct SpendCeilingRefusal {
  std::string breach_id;
  std::string reason;
};
using PermitRefusal = std::variant<TotalTurnsExceeded, std::string, SpendCeilingRefusal>;
std::string permit_refusal_text(const PermitRefusal& refusal);

// The longest prefix of at most 400 bytes that ends on a character boundary.
std::string clip_log_text(std::string_view text);

// Board and event probes.
bool any_card_done(std::span<const course::CourseCard> cards);
bool phase_has_done_card(const course::CoursePhase& phase);
bool events_contain_model_rejected(std::span<const events::AgentEvent> events);

}  // namespace qb::pipeline::drain

#pragma once
// The end of a settled turn: the settle boundary (does this turn end classify
// a continuation at all), the next hop's arm, the goal-verdict gate over the
// Reviewer's last goal verdict, and the run's end with its terminal status
// and its one `run_completed` row.
//
//   auto outcome = co_await goal_verdict_gate(env, "standard", true);

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_state.h"
#include "agents/turn/next_hop.h"
#include "agents/turn/role_turn_task.h"
#include "board/dispatcher_map.h"
#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

inline constexpr std::string_view kRunCompleteSummary = "Run complete.";
inline constexpr std::string_view kStartAnotherTask = "Start another task";
inline constexpr std::string_view kStoppedAsAsked = "Done. Stopped here as you asked.";
inline constexpr std::string_view kSettleSkippedLine =
    "settle boundary SKIPPED: no continuation was classified and no next card was dispatched at "
    "this turn end. The board advances from here only via a hop that already released, a later "
    "boundary, or an operator action";
inline constexpr std::string_view kGoalFailParkedLine =
    "goal-verdict gate: Fail -- pipeline parked, quillbark://goal-verdict emitted (Phase 118)";
inline constexpr std::string_view kSettledTerminalLine =
    "continuation: pipeline settled with no ready card -> surfaced terminal status (no silent "
    "dead board)";
inline constexpr std::string_view kBlockedReviewLine =
    "continuation: card stuck in `review` with the pipeline idle (review hop never fired) -> "
    "surfacing BLOCKED terminal (Fix 1; never a false Done)";
inline constexpr std::string_view kNeedsYouRaisedLine =
    "watchdog: turn ended with an unanswered question / blocker and no ready card -> raising "
    "NEEDS-YOU (Req 7, D-11 / WR-02; no silent idle)";

struct SettleEnv {
  std::shared_ptr<const ManagedState> app;
  std::shared_ptr<AgentState> agents;
  std::shared_ptr<DispatcherMap> live;
  std::string project_id;
  std::string session_id;
  std::optional<std::string> role_id;
};

// "Goal check found unmet criteria. Please address:\n" and the criteria, one a line.
std::string goal_fix_prompt(const std::vector<std::string>& unmet);

// Why the settle boundary is skipped; none when it is not.
std::optional<std::string> settle_skip_reason(bool nothing_drained, bool pipeline_idle,
                                              bool escalation_pending);

enum class GoalGate { RunEnded, Parked };
// Takes the project's pending goal verdict: none, a pass, a skip or the
// draft tier end the run; a fail parks the Coder's fix hop in the gated
// holds and leaves the run open.
rt::Task<GoalGate> goal_verdict_gate(SettleEnv env, std::string quality_tier, bool had_cards);

// The terminal status (done with "Run complete." when the board had cards,
// else idle), then the run closed once: its trace and its `run_completed` row.
rt::Task<void> end_run(SettleEnv env, bool had_cards);

// The arm of the next hop.
rt::Task<void> run_next_hop(SettleEnv env, ContinuationAction action);

// The teardown phases: the turn-end drain, the settle boundary, the settle.
rt::Task<void> turn_end_drain_phase(TurnContext& context);
rt::Task<void> settle_boundary_phase(TurnContext& context);
rt::Task<void> settle_phase(TurnContext& context);

}  // namespace qb::agents::turn

#pragma once
// The drain's frame: its per-call state, the head gates over the whole list,
// the work queue with its liveness re-drain and settle step, the per-hop
// stages in their order, and the launch of a hop that passed them all.
// Later work adds stages to the list, not frames.

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/drain/handoff_drain.h"

namespace qb::pipeline::drain {

struct DrainCall {
  DrainEnv env;
  std::string project_id;
  bool fallback = false;
  std::string role_config = "{}";
  bool had_work = false;
  bool parked_this_call = false;
  bool spawned_any = false;
  bool redrain_stopped = false;
  std::set<std::string> released_keys;
  std::vector<std::string> repaired_cards;
  // (hop, card gate applies)
  std::deque<std::pair<DrainedHop, bool>> queue;
};

// One hop on its way through the stages; what a stage decided travels with
// it to every exit of the launch.
struct HopState {
  DrainedHop hop;
  bool gate = false;
  RoleId target = RoleId::coder();
  // Stage 3: the card's verdict needs the authoring tree.
  bool needs_view = false;
  std::optional<VerificationView> view;
  // The lane answer: the working-folder override and whether it is isolated.
  std::optional<std::string> cwd_override;
  bool isolated = false;
};

enum class StageOutcome { Continue, Ended };
using HopStage = rt::Task<StageOutcome> (*)(DrainCall*, HopState*);

// The stages in their order.
const std::vector<HopStage>& hop_stages();

// False when a gate ended the call (the hops are then announced, parked or held).
rt::Task<bool> run_head_gates(DrainCall* call, std::vector<DrainedHop>* hops);
rt::Task<void> run_drain_loop(DrainCall* call, std::vector<DrainedHop> hops);
rt::Task<void> launch_hop(DrainCall* call, HopState* hop);

rt::Task<void> cancel_started_session(std::shared_ptr<agents::AgentState> agents,
                                      std::string session_id);

// The verification refusal made visible; answers the user-facing sentence.
enum class RefusalDisposition { Blocked, Dropped };
rt::Task<std::string> record_verification_refusal(DrainContext ctx, std::string project_id,
                                                  std::string card_id, RoleId role,
                                                  std::string kind, RefusalDisposition disposition,
                                                  std::string refusal_text);

}  // namespace qb::pipeline::drain

#pragma once
// The chain step: what the chain does next for one project. It reads the
// project's .planning folder, asks the installed kit through the router, and
// applies the chain's own rules on top of the kit's answer; the decided step
// is then composed for its seat's agent program. It changes no chain record:
// it takes a request and answers an outcome, which the settle step applies.
//
// Blocking (the kit's Node scripts run to their end): run it on the check
// thread or a blocking worker, never on a runtime task thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "gsd/admission.h"
#include "gsd/chain/admission_waits.h"
#include "gsd/chain/chain_types.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/seats.h"
#include "gsd/kit/detect.h"
#include "gsd/router/node_router.h"
#include "gsd/router/phase_facts.h"
#include "gsd/router/stage_command.h"
#include "gsd/router/stage_facts.h"
#include "util/rt/cancel_token.h"

namespace qb {
class ManagedState;
}

namespace qb::gsd {

// The step the record says was started last, with the mark set when its
// turn ended and, for complete-milestone, the milestone it was decided with.
struct StepStarted {
  GsdCommand command;
  bool turn_ended = false;
  std::optional<MilestoneState> milestone{};
};

// A stage that owes a file: 0 a research plan, 1 a UI phase, 2 a code review.
struct StepObligation {
  std::string phase;
  GsdCommand command;
  std::vector<std::string> review_lanes;
  std::optional<std::int64_t> stamped_at_ms{};
  std::uint8_t kind = 0;
};

struct ChainStepRequest {
  std::string project_id;
  std::filesystem::path project_folder;
  // "success", a didNotFinish subtype, "failure", "stopped" or "none".
  std::string outcome_text = "none";
  std::optional<StepStarted> started;
  std::optional<StepObligation> obligation;
  std::optional<std::string> origin_stage_id;
  std::shared_ptr<rt::CancelToken> cancel = std::make_shared<rt::CancelToken>();
  std::uint64_t step_generation = 0;
  std::uint64_t epoch = 0;
  std::uint32_t background_tasks = 0;
  bool quiet = true;
  std::optional<GsdCommand> fixed_step;
  bool start_mark = false;
};

// A decided step, composed for its seat's program.
struct DecidedStep {
  std::string command_line;   // without "/gsd-"
  std::string agent_command;  // as the kit writes it for the seat's program
  std::string seat;
  std::string agent_id;
  std::string runtime;
  std::uint64_t epoch = 0;
  std::string verb, phase;
  std::vector<std::string> flags;
  std::optional<std::string> phase_name;
  std::optional<MilestoneState> milestone_state;
  bool auto_run = false;
  std::vector<std::string> review_lanes;
  std::vector<VersionBlock> blocked_by_version;
};

using StepDecision = std::variant<StopReason, DecidedStep>;

struct StepOutcome {
  StepDecision decision;
  bool obligation_closed = false;
  std::optional<ManagerAnswer> manager{};
  bool between_milestones = false;
};

struct ChainStepServices {
  // Blocking reads for the check thread.
  std::function<std::expected<StageSeats, std::string>(const std::string& project_id)> seats_reader;
  std::function<std::vector<KitInstallRecord>()> list_installed_kits;
  std::function<std::unique_ptr<GsdRouter>(const std::filesystem::path& kit_folder,
                                           const std::string& runtime,
                                           std::shared_ptr<rt::CancelToken> cancel)>
      router_factory;
  // True while the studio's own crew pipeline runs (the chain is shell-mode only).
  std::function<bool()> engine_on_check;
  // The workspace effects that wait for an idle moment; absent: none run.
  std::function<void(const std::string& project_id, const std::filesystem::path& folder, int mode,
                     std::shared_ptr<rt::CancelToken> cancel)>
      run_effects;
  // The usage gate: a stop when the step's agent is still at its limit.
  std::function<std::optional<stop::UsageLimit>(const std::string& project_id,
                                                const DecidedStep& step, bool start_mark)>
      usage_gate;
  // Where decision traces go; the application log by default.
  std::function<void(std::string_view subtype, boost::json::object details)> trace;
};

// The request of the check the registry began (with the record's output
// obligation, when it carries one).
ChainStepRequest chain_step_request(const CheckRequest& check,
                                    const std::optional<OutputObligation>& obligation);

// The application's services: seats from quillbark.db, the kit installs of
// this user, the kit's Node scripts, and the engine mode of the agent state.
// No workspace effect runner and a usage gate that always passes until those
// are built.
ChainStepServices make_app_chain_step_services(std::shared_ptr<const ManagedState> app);

// The application's router factory: the kit's Node scripts in that copy.
std::unique_ptr<GsdRouter> node_router_factory(const std::filesystem::path& kit_folder,
                                               const std::string& runtime,
                                               std::shared_ptr<rt::CancelToken> cancel);

StepOutcome run_chain_step(const ChainStepServices& services,
                           const std::shared_ptr<GsdAdmission>& admission,
                           const ChainStepRequest& request);

// The seat a command runs on: new-project and new-milestone take the plan
// seat while the discuss seat is empty; a verb outside the stages has none.
std::optional<StageSeat> seat_for_command(const GsdCommand& command, const StageSeats& seats);
std::optional<std::string> runtime_of_agent(std::string_view agent_id);

// 2: ROADMAP.md and STATE.md; 1: PROJECT.md; 0: neither.
int planning_stage(const std::filesystem::path& project);
// The status or the Current Position of STATE.md says the milestone is over.
bool between_milestones(const std::filesystem::path& project);

// The composition of a candidate into the step its seat's program receives.
StepDecision compose_next_step(const ChainStepServices& services, GsdRouter& router,
                               const std::string& runtime, const ChainStepRequest& request,
                               const StageSeats& seats, GsdCommand candidate,
                               const std::optional<ManagerAnswer>& manager,
                               const std::vector<VersionBlock>& blocks,
                               const std::optional<MilestoneState>& milestone);

}  // namespace qb::gsd

#pragma once
// The chain's side of the GSD admission: beginning a chain check on the
// record, the short bounded waits for workspace effects and for the kit-use
// lock, and the test whether a chain step is active.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gsd/chain/registry.h"
#include "util/rt/cancel_token.h"
#include "util/rt/task.h"

namespace qb::gsd {

inline constexpr std::chrono::milliseconds kAdmissionPoll{250};
inline constexpr std::chrono::milliseconds kEffectLeaseWait{5000};
inline constexpr std::chrono::milliseconds kKitUseWait{1500};

// What a chain check is handed when it begins.
struct CheckRequest {
  std::string project_id;
  std::string check_input;              // the project folder
  std::optional<StageOutcome> outcome;  // of the current stage
  std::optional<StartedStep> started_step;
  std::optional<std::string> origin_stage_id;
  std::shared_ptr<rt::CancelToken> cancel;
  std::uint64_t step_generation = 0;
  std::uint64_t epoch = 0;
  std::uint32_t background_tasks = 0;
  bool quiet = false;
  // Never set when a check begins here.
  std::optional<std::string> fixed_step;
  bool start_mark = false;
};

// Under the registry lock, on the project's record. Takes an admission hold
// unless the record holds one; a kit being changed stops the chain with
// "gsdBusy", any other refusal changes nothing. Otherwise the record is
// checking, its next step cleared, its step generation raised. The check is
// quiet when no stage turn runs and no background task is left.
std::optional<CheckRequest> begin_chain_check(ChainRecord& record,
                                              const std::shared_ptr<GsdAdmission>& admission,
                                              std::string_view project_id, std::string check_input);

// Returns when the project has no workspace effect, flush or send-back
// running, or the limit has passed; a wait longer than one poll leaves a
// "workspace-effect-lease-wait" trace.
rt::Task<void> wait_for_effect_lease(std::shared_ptr<ChainRegistry> registry,
                                     std::string project_id, std::chrono::milliseconds limit);

// The checking or running state, or a check of the project in flight.
bool chain_step_active(ChainRegistry& registry, std::string_view project_id);

// The kit-use lock, or nothing (busy): gives up at once while a chain step is
// active, else polls about 1.5 s behind the project's change queue.
rt::Task<std::optional<KitUseLock>> wait_kit_use_lock(std::shared_ptr<ChainRegistry> registry,
                                                      std::string project_id);

}  // namespace qb::gsd

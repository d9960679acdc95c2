#pragma once
// Running a begun chain check away from the registry lock and applying its
// outcome. A check is a named task of the runtime whose step runs on a
// blocking worker; its outcome is applied only while the record is still checking
// under the step generation the check took, so a stop, a typed stage or a
// newer check make an older outcome a no-op:
//
//   if (auto request = begin_chain_check(record, ...)) start_check(registry, *request);
//
// Also here: the re-check of waiting chains after the kit or the seats
// changed, and the timer that re-checks a chain stopped at a usage limit once
// the limit's reset time has passed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "gsd/chain/admission_waits.h"
#include "gsd/chain/chain_step.h"
#include "gsd/chain/registry.h"

namespace qb::gsd {

inline constexpr std::string_view kCheckTaskName = "gsd check";
inline constexpr std::string_view kCheckNotStartedText = "the GSD check could not be started";
inline constexpr std::string_view kCheckStoppedText = "the GSD check stopped unexpectedly";

// Writes a decision trace through the step services' trace (tests collect
// them there), else into the application log.
void chain_trace(ChainRegistry& registry, std::string_view subtype, boost::json::object details);

// The chain step's request for a begun check, with the record's output
// obligation. Takes the registry lock.
ChainStepRequest step_request_for(ChainRegistry& registry, const CheckRequest& check);

// Runs the chain step of one begun check on the calling (blocking) thread.
// An exception of the step becomes a routerFailed stop.
StepOutcome run_check_blocking(ChainRegistry& registry, const CheckRequest& check);

// Starts the task that runs the check and settles it; without a runtime the
// check stops at once as not started.
void start_check(std::shared_ptr<ChainRegistry> registry, CheckRequest request);

// Applies the outcome while the check is current; answers the snapshot.
ChainSnapshot settle_chain_check(ChainRegistry& registry, std::string_view project_id,
                                 std::uint64_t step_generation, StepOutcome outcome);

// A waiting chain checks again (its decided step is made stale); any chain
// gets its epoch raised and its snapshot published.
void recheck_chain(std::shared_ptr<ChainRegistry> registry, std::string_view project_id);
void recheck_known_chains(std::shared_ptr<ChainRegistry> registry);

// Arms (or re-arms) the project's reset recheck 5 s after resets_at (Unix
// seconds); a due time already past arms nothing.
void arm_usage_reset_recheck(ChainRegistry& registry, std::string_view project_id,
                             std::int64_t resets_at);

// The chain's follow-ups after a stage turn: the check, the stage
// handoff and the stop cancel as runtime tasks.
FollowUps chain_follow_ups(std::weak_ptr<ChainRegistry> registry);

// The stage start's values of a decided step.
StageMeta stage_meta_of(const DecidedStep& step);
NextStep next_step_of(const DecidedStep& step);

}  // namespace qb::gsd

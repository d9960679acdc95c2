#pragma once
// What the chain does when a stage's turn ends: hand the result to a waiter,
// hold it while background tasks or the user's message are pending, send the
// user's start description or the design nudge into the stage session, or
// record the stage's outcome and stop the chain or run the chain check.
//
// The session's turn reader reports through stage_turn_outcome_of (a result
// event) and end_stage_turn (the agent process ended).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/events/agent_event.h"
#include "gsd/chain/chain_types.h"

namespace qb::gsd {

class ChainRegistry;
struct ChainRecord;

namespace turn_outcome {
struct Finished {
  bool operator==(const Finished&) const = default;
};
struct DidNotFinish {
  std::string subtype;
  bool operator==(const DidNotFinish&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
}  // namespace turn_outcome
using StageTurnOutcome = std::variant<turn_outcome::Finished, turn_outcome::DidNotFinish,
                                      turn_outcome::Failed, turn_outcome::Stopped>;

inline constexpr std::chrono::milliseconds kUserHold{15000};
inline constexpr std::chrono::milliseconds kSendRetryInterval{200};
inline constexpr std::chrono::milliseconds kDescriptionWait{15000};
inline constexpr std::chrono::milliseconds kDescriptionPoll{10};
inline constexpr int kSendTries = 5;
inline constexpr std::string_view kNoResultText = "The step ended without a result.";
inline constexpr std::string_view kTurnErrorText = "The step ended with an error.";

// Asks the agent to fill the style guide and the design bible from the step.
extern const std::string_view kDesignNudgeText;

// The turn's result as the chain reads it, with the stage's last error text
// standing in for a failure without its own.
void stage_turn_outcome_of(std::shared_ptr<ChainRegistry> registry, std::string_view project_id,
                           std::string_view stage_id, const events::ResultEvent& result);

void apply_stage_outcome(std::shared_ptr<ChainRegistry> registry, std::string_view project_id,
                         std::string_view stage_id, StageTurnOutcome outcome);

// The stage's agent process ended.
void end_stage_turn(std::shared_ptr<ChainRegistry> registry, std::string_view project_id,
                    std::string_view stage_id, std::optional<std::string> final_text,
                    bool cancelled);

// True (and logged) while the typed stage's delivery is not confirmed: the
// event belongs to the turn before it.
bool skip_earlier_turn_event(ChainRegistry& registry, std::string_view project_id,
                             std::string_view stage_id);

// Registry lock held for these three.
void queue_stage_start_row(ChainRecord& record, std::string_view project_id,
                           std::string_view conversation_id, std::string command);
// Code 1: finished; code 2: stopped with the reason.
void queue_stage_end_row(ChainRecord& record, int code, std::optional<StopReason> reason);
void stop_stage_by_user(ChainRecord& record);

}  // namespace qb::gsd

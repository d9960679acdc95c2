#pragma once
// Which agent and model one role turn runs on: the project's tier
// preferences (account map under the project's), its preferred model, the
// quality tier of the active phase, and the choice itself with its precedence
// seat pin > strategy > preferred model > none and the alloy hint; then the
// two checks on the chosen model: a pin the installed program no longer lists,
// and a model an earlier turn saw refused.
//
//   TierPrefs prefs = co_await fetch_tier_prefs_for_turn(app, project_id);
//   TurnAgentChoice choice = choose_turn_agent_and_model(inputs, installed);
//   if (stale_model_pin_status(choice.agent_id, *choice.model) == PinStatus::NotListed) refuse

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_state.h"
#include "core/agent_ids/agent_flags.h"
#include "core/agent_ids/model_strategy.h"
#include "core/managed_state.h"
#include "core/role_id/role_id.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

// A stored tier map ({"codex":{"top":"gpt-5","mid":...}}); anything that is not
// such an object reads as empty, and members that are not model texts are
// passed over.
TierPrefs parse_tier_prefs(std::string_view text);
// The project's model per agent and tier where it has one, else the account's.
TierPrefs merge_tier_prefs(const TierPrefs& account, const TierPrefs& project);

// The account map (tweaks "modelTierPrefs") merged under the project's
// (project_state.model_tier_prefs_json). Never fails: a read failure logs and
// gives an empty map.
rt::Task<TierPrefs> fetch_tier_prefs_for_turn(std::shared_ptr<const ManagedState> app,
                                              std::string project_id);

// projects.preferred_model; none for NULL. Errors read
// "SELECT projects.preferred_model: <error>".
rt::Task<Result<std::optional<std::string>>> fetch_preferred_model(
    std::shared_ptr<const ManagedState> app, std::string project_id);

// The project's quality tier, unless the active phase names its own valid
// "qualityTier"; "standard" when the project's cannot be read. Stored in the
// agent state's per-project map (when a state is given) for the pipeline's
// later steps.
rt::Task<std::string> resolve_turn_quality_tier(std::shared_ptr<const ManagedState> app,
                                                std::shared_ptr<AgentState> state,
                                                std::string project_id);
// The tier the last admission stored for the project.
std::optional<std::string> effective_quality_tier(AgentState& state, std::string_view project_id);

// Whether a model may run on a seat: for the two compatible-endpoint agents,
// the seat's provider profile must list it (false without one); otherwise the
// agent's own model rule.
bool model_valid_for_seat(std::string_view agent_id, const std::optional<std::string>& provider_id,
                          std::string_view model);

enum class ModelSource { SeatPin, Strategy, TierPrefs, PreferredModel, AlloyHint, None };
std::string_view to_string(ModelSource source);

struct TurnAgentChoice {
  std::string agent_id;
  std::optional<std::string> model;
  ModelSource source = ModelSource::None;
  bool operator==(const TurnAgentChoice&) const = default;
};

struct TurnChoiceInputs {
  std::optional<std::string> preferred_model;
  std::string seat_agent;
  std::string role_config;  // projects.role_config_json
  std::string seat_key;
  TierPrefs tier_prefs;
  std::optional<std::string> seat_provider_id;
  std::optional<std::string> card_key;
  std::optional<std::string> board_text;
  RoleId role = RoleId::coder();
  std::optional<std::string> resume_id;
  ModelStrategy strategy = ModelStrategy::Max;
};

// Whether the program an agent needs is installed; asked only for an alloy
// hint, and may block (a PATH search).
using AgentProgramProbe = std::function<bool(std::string_view agent_id)>;

TurnAgentChoice choose_turn_agent_and_model(const TurnChoiceInputs& in,
                                            const AgentProgramProbe& installed);

// The PATH search of the program the agent needs (none needed counts as
// installed; an unknown agent is looked for under its own name).
bool agent_program_installed(std::string_view agent_id);

// What the agent program's own model catalog says of a model id.
enum class PinStatus {
  UnknownAgent = 0,
  NoCatalog = 1,
  CatalogUnreadable = 2,
  CatalogStale = 3,
  NotChecked = 4,
  Listed = 5,
  NotListed = 6,
};

// Cursor is never checked; Codex against its fresh cache; every other agent
// keeps no catalog. Blocking (a file read).
PinStatus stale_model_pin_status(
    std::string_view agent_id, std::string_view model_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "The model "<m>" pinned for agent "<a>" (seat "<s>") is no longer reported by
// the installed CLI's own catalog. Pick a current model for this seat."
std::string stale_pin_refusal(std::string_view model, std::string_view agent,
                              std::string_view seat_key);

// The rejected-model latch: models an agent program refused in an earlier turn.
void latch_rejected_model(AgentState& state, std::string_view agent_id, std::string_view model_id);
bool rejected_model_latched(AgentState& state, std::string_view agent_id,
                            std::string_view model_id);

}  // namespace qb::agents

#pragma once
// Which model a chat or send-back turn runs on: the seat's pin, else the
// turn's tier under the project's model strategy and tier preferences,
// stepping past models the agent's account refused, or none (the agent
// program keeps its own default). The choice is traced; nothing changes.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/agent_state.h"
#include "core/agent_ids/agent_flags.h"
#include "core/agent_ids/model_strategy.h"
#include "core/command/args.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::agents {

QB_JSON_ENUM(ModelTier, {ModelTier::Top, "top"}, {ModelTier::Mid, "mid"},
             {ModelTier::Cheap, "cheap"})

enum class TurnHold { Background };
QB_JSON_ENUM(TurnHold, {TurnHold::Background, "background"})

struct ChatModelTurnRequest {
  std::string project_id;
  std::string agent_id;
  std::optional<ModelTier> tier{};
  std::optional<std::string> pin{};
  bool force_smart = false;
  std::string origin;
  std::optional<std::string> current_model{};
  std::optional<TurnHold> hold{};
  bool continues_conversation = false;
};
QB_JSON_RECORD(
    ChatModelTurnRequest, field("projectId", &ChatModelTurnRequest::project_id),
    field("agentId", &ChatModelTurnRequest::agent_id), field("tier", &ChatModelTurnRequest::tier),
    field("pin", &ChatModelTurnRequest::pin),
    field("forceSmart", &ChatModelTurnRequest::force_smart).or_default(),
    field("origin", &ChatModelTurnRequest::origin),
    field("currentModel", &ChatModelTurnRequest::current_model),
    field("hold", &ChatModelTurnRequest::hold),
    field("continuesConversation", &ChatModelTurnRequest::continues_conversation).or_default())

struct ChatModelTurnAnswer {
  std::optional<std::string> model{};
  std::string source;  // "pin", "alias", "pref", "step_down", "cli_default", "held"
  std::string strategy;
  std::optional<ModelTier> tier{};
  std::optional<std::string> rejected{};
  std::optional<std::string> would_be{};
  std::string reason;
  friend bool operator==(const ChatModelTurnAnswer&, const ChatModelTurnAnswer&) = default;
};
QB_JSON_RECORD(ChatModelTurnAnswer, field("model", &ChatModelTurnAnswer::model),
               field("source", &ChatModelTurnAnswer::source),
               field("strategy", &ChatModelTurnAnswer::strategy),
               field("tier", &ChatModelTurnAnswer::tier),
               field("rejected", &ChatModelTurnAnswer::rejected),
               field("wouldBe", &ChatModelTurnAnswer::would_be),
               field("reason", &ChatModelTurnAnswer::reason))

// What the decision reads of the project and the agent state.
struct ChatModelInputs {
  ModelStrategy strategy = ModelStrategy::Max;
  TierPrefs prefs{};
  // The agent's latched candidates among "opus", "sonnet", "haiku" and its
  // own default alias.
  std::set<std::string, std::less<>> latched{};
};

// The decision table, first match winning. Never fails.
ChatModelTurnAnswer decide_chat_model(const ChatModelTurnRequest& request,
                                      const ChatModelInputs& inputs);

// The decision-trace record of a choice ("chat-model-choice").
void trace_chat_model_choice(const ChatModelTurnRequest& request,
                             const ChatModelTurnAnswer& answer);

// The tier preferences of the project's turn.
rt::Task<TierPrefs> chat_model_tier_prefs(cmd::AppHandle app, std::string project_id);

// The command. Fails only for an origin other than "chat" and "send-back".
rt::Task<Result<ChatModelTurnAnswer>> chat_model_for_turn(cmd::State<AgentState> state,
                                                          cmd::AppHandle app,
                                                          ChatModelTurnRequest request);

}  // namespace qb::agents

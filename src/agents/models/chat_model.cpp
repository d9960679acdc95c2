/*
 * Picks the model for one chat turn and says why. chat_model_for_turn gathers the stored strategy,
 * the tier preferences and the rejected models, then hands them to decide_chat_model, which does
 * no reading of its own and works only from its arguments. A pin wins outright; otherwise the
 * tier, strategy and agent settle a choice, which a background hold may then replace with the
 * current model. The answer is traced before it is returned, and an empty model means that none is
 * named for the turn.
 */
#include "agents/models/chat_model.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>

#include "agents/input/delivery.h"
#include "agents/models/turn_model.h"
#include "board/dispatch_readers.h"
#include "core/decision_trace/decision_trace.h"
#include "db/pool_registry.h"
#include "util/text.h"

namespace qb::agents {

namespace {

namespace bj = boost::json;

constexpr std::string_view kClaudeDefaultAlias = "default";
// decide_chat_model uses a tier's numeric value as an index into this array, so the order here
// must match the values of ModelTier.
constexpr std::array<ModelTier, 3> kTierOrder = {ModelTier::Top, ModelTier::Mid, ModelTier::Cheap};

// The kinds of choice, with their trace form and reply form.
struct Kind {
  // The two forms differ only where a name has two words, such as "step-down" in the trace and
  // "step_down" in the reply. The answer carries the reply form, and trace_kind turns it back.
  std::string_view trace;
  std::string_view reply;
};
constexpr Kind kPin{"pin", "pin"};
constexpr Kind kAlias{"alias", "alias"};
constexpr Kind kPref{"pref", "pref"};
constexpr Kind kStep{"step-down", "step_down"};
constexpr Kind kCliDefault{"cli-default", "cli_default"};
constexpr Kind kHeld{"held", "held"};

bool is_family_alias(std::string_view model) {
  return model == "opus" || model == "sonnet" || model == "haiku";
}

std::optional<std::string_view> cli_default_alias(std::string_view agent_id) {
  if (agent_id == "claude") return kClaudeDefaultAlias;
  return std::nullopt;
}

// Forcing smart changes Max alone; any other stored strategy passes through as it is.
ModelStrategy effective_strategy(ModelStrategy stored, bool force_smart) {
  return force_smart && stored == ModelStrategy::Max ? ModelStrategy::Smart : stored;
}

std::string_view trace_kind(std::string_view reply_source) {
  for (const Kind& k : {kPin, kAlias, kPref, kStep, kCliDefault, kHeld})
    if (k.reply == reply_source) return k.trace;
  return reply_source;
}

bj::value text_or_null(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

bj::value tier_or_null(const std::optional<ModelTier>& tier) {
  return tier ? bj::value(to_wire(*tier)) : bj::value(nullptr);
}

}  // namespace

ChatModelTurnAnswer decide_chat_model(const ChatModelTurnRequest& request,
                                      const ChatModelInputs& inputs) {
  const ModelStrategy strategy = effective_strategy(inputs.strategy, request.force_smart);
  const std::string& agent = request.agent_id;
  // The fields are filled by position, so they must keep the order of ChatModelTurnAnswer. The
  // empty one before the reason is would_be, which only the background hold further down sets.
  auto answer = [&](std::optional<std::string> model, const Kind& kind,
                    std::optional<ModelTier> tier, std::optional<std::string> rejected,
                    std::string reason) {
    return ChatModelTurnAnswer{std::move(model),
                               std::string(kind.reply),
                               std::string(to_wire(strategy)),
                               tier,
                               std::move(rejected),
                               std::nullopt,
                               std::move(reason)};
  };
  auto latched = [&](std::string_view model) { return inputs.latched.contains(model); };

  if (request.pin) {
    // A pin of nothing but white space counts as no pin. A real one returns at once, so neither a
    // rejected-model latch nor a background hold can change it.
    const std::string_view pin = trim_white_space(*request.pin);
    if (!pin.empty()) return answer(std::string(pin), kPin, std::nullopt, std::nullopt, "pin");
  }

  // Wrapped in a lambda so that each early return below still passes through the hold check after
  // it.
  ChatModelTurnAnswer decided = [&] {
    const auto alias = cli_default_alias(agent);
    if (!request.tier) {
      // A continued conversation is given the default alias by name, with the reason "reset",
      // while a new one simply gets no model. When the alias is latched, or the agent has none,
      // both end as "no-tier".
      if (request.continues_conversation && alias && !latched(*alias))
        return answer(std::string(*alias), kCliDefault, std::nullopt, std::nullopt, "reset");
      return answer(std::nullopt, kCliDefault, std::nullopt, std::nullopt, "no-tier");
    }
    if (strategy == ModelStrategy::Max)
      return answer(std::nullopt, kCliDefault, std::nullopt, std::nullopt, "max");
    if (agent == "gemini")
      return answer(std::nullopt, kCliDefault, std::nullopt, std::nullopt, "own-routing");
    const ModelTier raised = raised_tier(*request.tier, strategy, true);
    if (agent == "claude") {
      // Only a family alias is accepted here; another name, or none, leaves the model empty
      // instead of passing it on.
      const auto tier_alias = default_model_for_tier(agent, *request.tier, strategy, true);
      if (!tier_alias || !is_family_alias(*tier_alias))
        return answer(std::nullopt, kCliDefault, std::nullopt, std::nullopt, "not-an-alias");
      if (!latched(*tier_alias)) return answer(*tier_alias, kAlias, raised, std::nullopt, "alias");
      const auto at = static_cast<std::size_t>(raised);
      // Skips the alias already found to be latched, since two tiers may share one model, and
      // others that are latched too. The index has been counted from the raised tier, so this
      // lookup passes false where the first passes true.
      auto candidate = [&](ModelTier tier) -> std::optional<std::string> {
        auto model = default_model_for_tier(agent, tier, strategy, false);
        if (model && is_family_alias(*model) && *model != *tier_alias && !latched(*model))
          return model;
        return std::nullopt;
      };
      // Cheaper tiers are tried first, nearest first, and then the stronger ones. With the raised
      // tier at index 1, index 2 is tried and then 0; at index 0 the tries are 1 and 2, and the
      // upward loop does not run.
      for (std::size_t i = at + 1; i < kTierOrder.size(); ++i)
        if (auto model = candidate(kTierOrder[i]))
          return answer(*model, kStep, kTierOrder[i], *tier_alias, "step-down");
      for (std::size_t i = at; i-- > 0;)
        if (auto model = candidate(kTierOrder[i]))
          return answer(*model, kStep, kTierOrder[i], *tier_alias, "step-up");
      // With every candidate ruled out no model is named, but the rejected alias is still
      // reported.
      return answer(std::nullopt, kStep, std::nullopt, *tier_alias, "all-latched");
    }
    if (agent == "codex" || agent == "cursor" || agent == "copilot") {
      auto model = model_for_tier(agent, *request.tier, strategy, true, inputs.prefs);
      // A preference that does not fit the agent is treated like a missing one and gives
      // "no-pref".
      if (model && model_fits_agent(agent, *model))
        return answer(std::move(model), kPref, raised, std::nullopt, "pref");
      return answer(std::nullopt, kCliDefault, std::nullopt, std::nullopt, "no-pref");
    }
    return answer(std::nullopt, kCliDefault, std::nullopt, std::nullopt, "no-smart-model");
  }();

  if (request.current_model && request.hold == TurnHold::Background) {
    const std::string_view current = trim_white_space(*request.current_model);
    // A turn held in the background keeps its current model when the decision differs. With "opus"
    // current and "sonnet" decided, the model stays "opus" and would_be becomes "sonnet". A
    // decision of no model also differs, leaving would_be empty. When both agree, the decision
    // keeps its own source, tier and reason.
    if (!current.empty() && decided.model != std::optional<std::string>(std::string(current))) {
      // The decided model must be moved out before the next line overwrites it.
      decided.would_be = std::move(decided.model);
      decided.model = std::string(current);
      decided.source = std::string(kHeld.reply);
      decided.tier.reset();
      decided.reason = "held-background";
    }
  }
  return decided;
}

void trace_chat_model_choice(const ChatModelTurnRequest& request,
                             const ChatModelTurnAnswer& answer) {
  // "tier" is what the request asked for and "effective_tier" what the answer settled on, so a
  // raise or a step to another tier shows as a difference between them.
  bj::object detail{{"agent", request.agent_id},
                    {"origin", request.origin},
                    {"tier", tier_or_null(request.tier)},
                    {"effective_tier", tier_or_null(answer.tier)},
                    {"model", text_or_null(answer.model)},
                    {"strategy", answer.strategy},
                    {"rejected", text_or_null(answer.rejected)},
                    {"would_be", text_or_null(answer.would_be)},
                    {"reason", answer.reason}};
  decision_trace::record_decision_trace("chat-model-choice",
                                        bj::object{{"project_id", request.project_id},
                                                   {"decision", trace_kind(answer.source)},
                                                   {"detail", std::move(detail)}});
}

}  // namespace qb::agents

namespace qb::agents {

namespace {

// The candidates whose latch matters: the family aliases and the agent's own
// default alias.
std::set<std::string, std::less<>> latched_candidates(AgentState& state,
                                                      std::string_view agent_id) {
  // The result owns its strings and is a snapshot, so the decision runs without the latch's lock.
  // An agent with no rejected models gives an empty set.
  std::set<std::string, std::less<>> out;
  auto& latch = *state.rejected_models;
  std::lock_guard lock(latch.mutex);
  auto it = latch.by_agent.find(agent_id);
  if (it == latch.by_agent.end()) return out;
  std::vector<std::string_view> candidates = {"opus", "sonnet", "haiku"};
  if (auto alias = cli_default_alias(agent_id)) candidates.push_back(*alias);
  for (auto c : candidates)
    if (it->second.contains(c)) out.emplace(c);
  return out;
}

}  // namespace

rt::Task<TierPrefs> chat_model_tier_prefs(cmd::AppHandle app, std::string project_id) {
  // The same preferences a role turn runs on: the account's map merged under
  // the project's.
  co_return co_await fetch_tier_prefs_for_turn(delivery::shared_state(app), std::move(project_id));
}

rt::Task<Result<ChatModelTurnAnswer>> chat_model_for_turn(cmd::State<AgentState> state,
                                                          cmd::AppHandle app,
                                                          ChatModelTurnRequest request) {
  // Checked before anything is read, so an unknown origin costs no database work and leaves no
  // trace record.
  if (request.origin != "chat" && request.origin != "send-back")
    co_return fail(ErrorKind::InvalidInput, "quillbark:chat-model-origin: the origin " +
                                                request.origin + " is not one of chat, send-back");
  ChatModelInputs inputs;
  // Without a pool registry the strategy keeps the default value of ChatModelInputs, and the turn
  // is still decided.
  if (auto registry = app.state().get<db::PoolRegistry>()) {
    auto reading = course::fetch_model_strategy(registry, request.project_id);
    inputs.strategy = co_await std::move(reading);
  }
  auto prefs = chat_model_tier_prefs(app, request.project_id);
  inputs.prefs = co_await std::move(prefs);
  // Read after the awaits, so a model rejected while they ran is counted and no lock is held
  // across a suspension.
  inputs.latched = latched_candidates(*state, request.agent_id);
  ChatModelTurnAnswer answer = decide_chat_model(request, inputs);
  trace_chat_model_choice(request, answer);
  co_return answer;
}

}  // namespace qb::agents

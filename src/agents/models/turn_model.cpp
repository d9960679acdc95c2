/*
 * Settles which agent and model a turn runs with, and the quality tier it uses. Coroutines read
 * the stored preferences from the database, then choose_turn_agent_and_model weighs them without
 * touching the database: pin, strategy model, preferred model, and last a card's hint that can
 * replace the agent itself. Separate helpers check whether a pinned id is still listed and
 * remember ids that were rejected. Quality tiers and rejected ids live in AgentState, each behind
 * its own mutex. effective_quality_tier only looks up what resolve_turn_quality_tier has stored,
 * so the resolve step has to come first.
 */
#include "agents/models/turn_model.h"

#include <fmt/format.h>

#include <array>

#include "agents/models/offered_models.h"
#include "agents/npm_shim.h"
#include "agents/provider_profiles.h"
#include "agents/session_settings.h"
#include "board/course_store.h"
#include "core/agent_ids/seat_agent.h"
#include "core/role_id/seat_fit.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/json/write.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::mod";
// The tier keys parse_tier_prefs keeps; a key outside this list is dropped from the stored JSON.
constexpr std::array<ModelTier, 3> kTiers = {ModelTier::Top, ModelTier::Mid, ModelTier::Cheap};
// Serves two purposes: the values accepted as a card's providerHint, and the agents
// stale_model_pin_status recognises. Adding an id here changes both.
constexpr std::array<std::string_view, 10> kHintAgents = {
    "claude",        "codex",  "gemini", "local",   "anthropic-compat",
    "openai-compat", "cursor", "droid",  "copilot", "muse"};

// One optional text of one row; none for no row or NULL.
using TextRead = Result<std::optional<std::string>>;
// The key is bound as ?1, so the SQL must have exactly that one parameter and the wanted text in
// its first column. A database failure comes back as an error, distinct from the empty optional.
rt::Task<TextRead> read_text(db::PoolHandle pool, std::string sql, std::string key) {
  auto job = [sql = std::move(sql), key = std::move(key)](db::Connection& c) -> TextRead {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
    TRY(s.bind(1, key));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row || s.column_is_null(0)) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  };
  co_return co_await pool.run(std::move(job));
}

// A null app gives a null registry, so callers have one check for both cases.
std::shared_ptr<const db::PoolRegistry> registry_of(
    const std::shared_ptr<const ManagedState>& app) {
  return app ? app->get<db::PoolRegistry>() : nullptr;
}

// The answer is only handed to model_for_tier, so it has no effect under Max, where strategy_model
// returns before reaching that call.
bool raises_cheap_cards(const RoleId& role) {
  return role == RoleId::coder() || role == RoleId::reviewer() ||
         role == RoleId::custom("designer");
}

// Step 1 of the choice for one agent: the strategy's model, validated.
std::optional<TurnAgentChoice> strategy_model(const TurnChoiceInputs& in, std::string_view agent,
                                              const std::optional<std::string>& provider) {
  // Max needs no card or board and takes only the agent's top entry. There is no step down:
  // preferences holding just a mid model for this agent give no strategy model at all.
  if (in.strategy == ModelStrategy::Max) {
    auto prefs = in.tier_prefs.find(agent);
    if (prefs == in.tier_prefs.end()) return std::nullopt;
    auto top = prefs->second.find(to_wire(ModelTier::Top));
    if (top == prefs->second.end() || !model_valid_for_seat(agent, provider, top->second))
      return std::nullopt;
    return TurnAgentChoice{std::string(agent), top->second, ModelSource::TierPrefs};
  }
  // Every other strategy starts from the card's tier, so a turn without a card or board text has
  // no strategy model.
  if (!in.card_key || !in.board_text) return std::nullopt;
  auto tier = card_model_tier(*in.board_text, *in.card_key);
  if (!tier) return std::nullopt;
  auto model =
      model_for_tier(agent, *tier, in.strategy, raises_cheap_cards(in.role), in.tier_prefs);
  if (!model || !model_valid_for_seat(agent, provider, *model)) return std::nullopt;
  return TurnAgentChoice{std::string(agent), std::move(model), ModelSource::Strategy};
}

// Walks the board as an array of phases, each with a cards array, skipping malformed entries. The
// first card with the id settles the answer: if its hint is missing or unknown the result is none,
// and later cards with the same id are not looked at.
std::optional<std::string> card_provider_hint(std::string_view board_text,
                                              std::string_view card_key) {
  auto board = json::parse(board_text);
  if (!board || !board->is_array()) return std::nullopt;
  for (const auto& phase : board->get_array()) {
    const auto* cards = phase.is_object() ? phase.get_object().if_contains("cards") : nullptr;
    if (!cards || !cards->is_array()) continue;
    for (const auto& card : cards->get_array()) {
      if (!card.is_object()) continue;
      const auto* id = card.get_object().if_contains("id");
      if (!id || !id->is_string() || id->get_string() != card_key) continue;
      const auto* hint = card.get_object().if_contains("providerHint");
      if (!hint || !hint->is_string()) return std::nullopt;
      // The comparison is exact and case-sensitive, so "codex" is accepted and "Codex" is not.
      for (auto known : kHintAgents)
        if (hint->get_string() == known) return std::string(known);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Tolerant by design of its checks: unreadable text or a non-object gives an empty map, and a tier
// whose value is not a string is skipped while its neighbours are kept.
TierPrefs parse_tier_prefs(std::string_view text) {
  TierPrefs prefs;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return prefs;
  for (const auto& [agent, tiers] : doc->get_object()) {
    if (!tiers.is_object()) continue;
    auto& out = prefs[std::string(agent)];
    for (ModelTier tier : kTiers)
      if (const auto* model = tiers.get_object().if_contains(to_wire(tier));
          model && model->is_string())
        out[std::string(to_wire(tier))] = std::string(model->get_string());
  }
  return prefs;
}

// Overlays tier by tier, not agent by agent. With account top=A, mid=B and project top=C for the
// same agent, the result is top=C, mid=B. A project can replace an account entry but cannot remove
// one.
TierPrefs merge_tier_prefs(const TierPrefs& account, const TierPrefs& project) {
  TierPrefs merged = account;
  for (const auto& [agent, tiers] : project)
    for (const auto& [tier, model] : tiers) merged[agent][tier] = model;
  return merged;
}

// Reports no error to the caller: a failure becomes a warning and an empty map. The two reads
// stand or fall together, so a failed project read also discards the account preferences already
// fetched.
rt::Task<TierPrefs> fetch_tier_prefs_for_turn(std::shared_ptr<const ManagedState> app,
                                              std::string project_id) {
  auto registry = registry_of(app);
  std::optional<Error> failed;
  TierPrefs merged;
  if (!registry) {
    failed = Error(ErrorKind::Unavailable, "quillbark.db connection not initialized");
  } else {
    // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so op
    // has to outlive the task it returns. project_id is copied because the warning below still
    // needs it.
    auto op = [project_id](db::PoolHandle pool) -> rt::Task<Result<TierPrefs>> {
      auto account =
          co_await read_text(pool, "SELECT value FROM tweaks WHERE key = ?1", "modelTierPrefs");
      if (!account)
        co_return std::unexpected(prefixed("SELECT tweaks.modelTierPrefs: ", account.error()));
      auto project = co_await read_text(
          pool, "SELECT model_tier_prefs_json FROM project_state WHERE project_id = ?1",
          project_id);
      if (!project)
        co_return std::unexpected(
            prefixed("SELECT project_state.model_tier_prefs_json: ", project.error()));
      co_return merge_tier_prefs(parse_tier_prefs(account->value_or("{}")),
                                 parse_tier_prefs(project->value_or("{}")));
    };
    auto got = co_await db::acquire_db_conn_with_backoff(
        registry, project_id, "fetch_tier_prefs_for_turn", std::move(op));
    if (got)
      merged = std::move(*got);
    else
      failed = std::move(got).error();
  }
  if (failed)
    QB_WARN(kTarget,
            "fetch_tier_prefs_for_turn: read failed — defaulting to empty prefs (no behavior "
            "change)",
            {"project_id", project_id}, {"error", failed->message()});
  co_return merged;
}

// Unlike the tier preferences, a failure here is returned to the caller. An empty optional inside
// a success means that no preference is stored.
rt::Task<Result<std::optional<std::string>>> fetch_preferred_model(
    std::shared_ptr<const ManagedState> app, std::string project_id) {
  auto registry = registry_of(app);
  if (!registry) co_return fail(ErrorKind::Unavailable, "quillbark.db connection not initialized");
  auto op = [project_id](db::PoolHandle pool) -> rt::Task<TextRead> {
    auto got = co_await read_text(std::move(pool),
                                  "SELECT preferred_model FROM projects WHERE id = ?1", project_id);
    if (!got) co_return std::unexpected(prefixed("SELECT projects.preferred_model: ", got.error()));
    co_return got;
  };
  co_return co_await db::acquire_db_conn_with_backoff(registry, project_id, "fetch_preferred_model",
                                                      std::move(op));
}

// Later sources win: "standard", then the project's column, then the active phase's own value. A
// project on "standard" whose active phase says "max" resolves to "max". Failures leave the tier
// reached so far, and the result is stored even when it is only the default.
rt::Task<std::string> resolve_turn_quality_tier(std::shared_ptr<const ManagedState> app,
                                                std::shared_ptr<AgentState> state,
                                                std::string project_id) {
  std::string tier = "standard";
  auto registry = registry_of(app);
  if (registry && db::app_pool(*registry)) {
    auto op = [project_id](db::PoolHandle pool) {
      return read_text(std::move(pool), "SELECT quality_tier FROM projects WHERE id = ?1",
                       project_id);
    };
    // A failed read, a missing row and NULL all leave "standard" in place.
    if (auto read = co_await db::with_app_db_pool(*registry, std::move(op)); read && *read)
      tier = **read;
    auto board = co_await course::read_course_blob(registry, project_id);
    if (!board) {
      QB_DEBUG(kTarget,
               "per-phase qualityTier: read_course_phases_json failed -- using project-level tier "
               "(Phase 119 Plan 07 LEDGER-14)",
               {"project_id", project_id}, {"error", board.error().message()});
    } else if (auto phases = json::parse(*board); phases && phases->is_array()) {
      for (const auto& phase : phases->get_array()) {
        const auto* obj = phase.if_object();
        const auto* st = obj ? obj->if_contains("state") : nullptr;
        // Only the first active phase counts, since the loop breaks after it whether or not its
        // value was usable.
        if (!st || !st->is_string() || st->get_string() != "active") continue;
        const auto* own = obj->if_contains("qualityTier");
        if (!own) break;
        // A value that is not a string, JSON null included, ends in the warning branch and keeps
        // the project's tier.
        const std::string_view text = own->is_string() ? std::string_view(own->get_string()) : "";
        if (text == "draft" || text == "standard" || text == "max") {
          QB_DEBUG(kTarget, "per-phase qualityTier override applied (Phase 119 Plan 07 LEDGER-14)",
                   {"project_id", project_id}, {"blob_tier", text}, {"project_tier", tier});
          tier = std::string(text);
        } else {
          QB_WARN(kTarget,
                  "per-phase qualityTier blob has invalid value -- falling back to project-level "
                  "tier (Phase 119 Plan 07 LEDGER-14)",
                  {"project_id", project_id}, {"blob_tier", json::to_text(*own)});
        }
        break;
      }
    }
  }
  if (state) {
    // Locked only after the last co_await, so the mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lock(state->quality_tiers.mutex);
    state->quality_tiers.entries[project_id] = tier;
  }
  co_return tier;
}

// Returns a copy made under the lock. No entry gives nullopt rather than "standard", so the caller
// has to decide what that means.
std::optional<std::string> effective_quality_tier(AgentState& state, std::string_view project_id) {
  std::lock_guard lock(state.quality_tiers.mutex);
  auto it = state.quality_tiers.entries.find(project_id);
  if (it == state.quality_tiers.entries.end()) return std::nullopt;
  return it->second;
}

// The two compat agents are judged by their provider's model list, so without a provider id no
// model is valid for them. Other agents ignore the provider.
bool model_valid_for_seat(std::string_view agent_id, const std::optional<std::string>& provider_id,
                          std::string_view model) {
  if (agent_id == "anthropic-compat" || agent_id == "openai-compat")
    return provider_id && provider_allows_model(*provider_id, model);
  return model_fits_agent(agent_id, model);
}

std::string_view to_string(ModelSource source) {
  switch (source) {
    case ModelSource::SeatPin:
      return "seat-pin";
    case ModelSource::Strategy:
      return "strategy";
    case ModelSource::TierPrefs:
      return "tier-prefs";
    case ModelSource::PreferredModel:
      return "preferred-model";
    case ModelSource::AlloyHint:
      return "alloy-hint";
    case ModelSource::None:
      return "none";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new source is not handled above.
  return "none";
}

// Precedence is pin, strategy, then preferred model, and a candidate that does not fit the seat
// falls through to the next. If none fits, the seat's agent is returned with no model and source
// None.
TurnAgentChoice choose_turn_agent_and_model(const TurnChoiceInputs& in,
                                            const AgentProgramProbe& installed) {
  TurnAgentChoice choice{in.seat_agent, std::nullopt, ModelSource::None};
  auto by_strategy = strategy_model(in, in.seat_agent, in.seat_provider_id);
  std::optional<std::string> pin;
  // Unreadable config, a missing seat or an empty model string all count as no pin.
  if (auto config = json::parse(in.role_config); config && config->is_object())
    if (const auto* seat = config->get_object().if_contains(in.seat_key); seat && seat->is_object())
      if (const auto* model = seat->get_object().if_contains("model");
          model && model->is_string() && !model->get_string().empty())
        pin = std::string(model->get_string());
  if (pin && model_valid_for_seat(in.seat_agent, in.seat_provider_id, *pin))
    choice = {in.seat_agent, pin, ModelSource::SeatPin};
  else if (by_strategy)
    choice = *by_strategy;
  else if (in.preferred_model &&
           model_valid_for_seat(in.seat_agent, in.seat_provider_id, *in.preferred_model))
    choice = {in.seat_agent, in.preferred_model, ModelSource::PreferredModel};

  const bool alloy =
      in.strategy == ModelStrategy::SmartAlloy || in.strategy == ModelStrategy::EconomyAlloy;
  // A resumed turn stays with the seat's agent, as does one without a card or board text.
  if (!alloy || in.resume_id || !in.card_key || !in.board_text) return choice;
  auto hint = card_provider_hint(*in.board_text, *in.card_key);
  // A hint naming the seat's own agent changes nothing, so a pin chosen above survives.
  if (!hint || *hint == in.seat_agent) return choice;
  if (read_only_seat_refusal(*hint, in.role)) {
    QB_INFO(kTarget,
            "alloy hint skipped: that agent cannot hold a read-only role (Phase 251.1 plan 01)",
            {"hint_agent", *hint}, {"seat_agent", in.seat_agent});
    return choice;
  }
  // An empty probe function counts as not installed, which keeps the seat's choice.
  if (!installed || !installed(*hint)) return choice;
  // Replaces the whole choice, a valid pin included: a seat pinned on claude with a codex hint
  // runs codex, and the pinned model is dropped.
  TurnAgentChoice hinted{*hint, std::nullopt, ModelSource::AlloyHint};
  // The model is looked up afresh for the hinted agent, without the seat's provider, so a compat
  // agent gets none here. The hint still stands with an empty model.
  if (auto model = strategy_model(in, *hint, std::nullopt);
      model && model->model && model_fits_agent(*hint, *model->model))
    hinted.model = model->model;
  return hinted;
}

// An agent that needs no program counts as installed. Otherwise the probe uses the program name
// given for the seat, or the agent id itself when there is no name.
bool agent_program_installed(std::string_view agent_id) {
  SeatProgram program = agent_cli_for_seat(agent_id, std::nullopt);
  if (std::holds_alternative<NoProgramNeeded>(program)) return true;
  const std::string name = std::holds_alternative<std::string>(program)
                               ? std::get<std::string>(program)
                               : std::string(agent_id);
  return where_probe(name);
}

PinStatus stale_model_pin_status(std::string_view agent_id, std::string_view model_id,
                                 std::chrono::system_clock::time_point now) {
  // Has to come before the later tests: cursor is in kHintAgents and would otherwise be reported
  // as NoCatalog.
  if (agent_id == "cursor") return PinStatus::NotChecked;
  const bool known =
      std::find(kHintAgents.begin(), kHintAgents.end(), agent_id) != kHintAgents.end();
  if (!known) return PinStatus::UnknownAgent;
  if (agent_id != "codex") return PinStatus::NoCatalog;
  // The cast relies on PinStatus having the same numbers as the catalogue codes, so the two must
  // change together. A codex id missing from a fresh cache gives 6, while a stale cache gives 3
  // whatever the id. The passed time replaces the clock for that age check.
  return static_cast<PinStatus>(model_catalogue_status(
      model_id, cached_model_catalogue(agent_id, {.now = [now] { return now; }})));
}

std::string stale_pin_refusal(std::string_view model, std::string_view agent,
                              std::string_view seat_key) {
  return fmt::format(
      "The model \"{}\" pinned for agent \"{}\" (seat \"{}\") is no longer reported by the "
      "installed CLI's own catalog. Pick a current model for this seat.",
      model, agent, seat_key);
}

// Rejections are kept per agent, so the same model id stays usable under another agent. Latching a
// pair twice has no further effect.
void latch_rejected_model(AgentState& state, std::string_view agent_id, std::string_view model_id) {
  std::lock_guard lock(state.rejected_models->mutex);
  state.rejected_models->by_agent[std::string(agent_id)].insert(std::string(model_id));
}

bool rejected_model_latched(AgentState& state, std::string_view agent_id,
                            std::string_view model_id) {
  std::lock_guard lock(state.rejected_models->mutex);
  // find is used instead of the subscript so that asking about an agent does not create an entry
  // for it.
  auto it = state.rejected_models->by_agent.find(agent_id);
  return it != state.rejected_models->by_agent.end() && it->second.contains(std::string(model_id));
}

}  // namespace qb::agents

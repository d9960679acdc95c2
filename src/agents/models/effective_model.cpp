/*
 * Previews a seat's next turn by running the turn's own chooser over freshly gathered inputs. The
 * async entry reads the role config first, because the seat agent and provider come out of it,
 * then the strategy, board, tier preferences and preferred model, one await at a time. The filled
 * inputs then move into a blocking job, where resolve_turn_model maps them onto the chooser's
 * input struct and names the rule that won.
 */
#include "agents/models/effective_model.h"

#include <boost/json/value.hpp>

#include "agents/input/delivery.h"
#include "agents/orchestration/project_reads.h"
#include "board/course_store.h"
#include "board/dispatch_readers.h"
#include "core/agent_ids/seat_agent.h"
#include "db/pool_registry.h"

namespace qb::agents {

namespace {

std::string_view preview_source(ModelSource source) {
  switch (source) {
    case ModelSource::SeatPin:
      return "seat_pin";
    case ModelSource::Strategy:
      return "card_tier";
    case ModelSource::TierPrefs:
      return "tier_pref";
    case ModelSource::PreferredModel:
      return "project_preferred";
    case ModelSource::AlloyHint:
      return "alloy_route";
    case ModelSource::None:
      break;
  }
  return "none";
}

}  // namespace

EffectiveModelPreview resolve_turn_model(const TurnModelInputs& inputs,
                                         const AgentProgramProbe& installed) {
  TurnChoiceInputs in;
  in.preferred_model = inputs.preferred_model;
  in.seat_agent = inputs.seat_agent;
  in.role_config = inputs.role_config;
  in.seat_key = inputs.role_key;
  in.tier_prefs = inputs.tier_prefs;
  in.seat_provider_id = inputs.provider_id;
  in.card_key = inputs.live_card;
  in.board_text = inputs.board;
  // An explicit role text wins over the seat key; the preview fills both from the same parsed
  // role, so there they agree.
  in.role = parse_role_id(inputs.role_text_id.value_or(inputs.role_key));
  in.strategy = inputs.strategy;
  TurnAgentChoice choice = choose_turn_agent_and_model(in, installed);
  return {std::move(choice.agent_id), std::move(choice.model),
          std::string(preview_source(choice.source))};
}

rt::Task<Result<EffectiveModelPreview>> agent_effective_model_preview(cmd::AppHandle app,
                                                                      std::string project_id,
                                                                      std::string role_id) {
  const RoleId role = parse_role_id(role_id);
  auto state = delivery::shared_state(app);
  auto config_read = fetch_role_config_json(state, project_id);
  auto config = co_await std::move(config_read);
  TurnModelInputs inputs;
  // A failed read becomes an empty JSON object, so the seat lookups below still have a config to
  // look in.
  inputs.role_config = config ? *config : std::string("{}");
  inputs.role_key = std::string(role.text());
  inputs.seat_agent = role_seat_agent_id(inputs.role_config, inputs.role_key);
  inputs.provider_id = seat_provider_id(inputs.role_config, inputs.role_key);
  inputs.role_text_id = std::string(role.text());
  auto registry = app.state().get<db::PoolRegistry>();
  // Without a registry the strategy keeps its Max default and there is no board, hence no live
  // card either.
  if (registry) {
    auto strategy = course::fetch_model_strategy(registry, project_id);
    inputs.strategy = co_await std::move(strategy);
    auto board_read = course::read_course_blob(registry, project_id);
    if (auto board = co_await std::move(board_read)) inputs.board = std::move(*board);
  }
  if (inputs.board && inputs.role_text_id)
    inputs.live_card = course::resolve_unbound_card(*inputs.board, *inputs.role_text_id);
  auto prefs = fetch_tier_prefs_for_turn(state, project_id);
  inputs.tier_prefs = co_await std::move(prefs);
  auto preferred = fetch_preferred_model(state, project_id);
  if (auto read = co_await std::move(preferred)) inputs.preferred_model = std::move(*read);
  // The alloy hint's program is looked for on PATH, which may block.
  auto resolve = [inputs = std::move(inputs)] {
    // The closure owns the inputs, so nothing here refers back to the coroutine's locals while the
    // job runs.
    return resolve_turn_model(inputs, agent_program_installed);
  };
  auto resolved = co_await rt::run_blocking(std::move(resolve));
  // The resolution returns a plain value, so an error here comes from running the blocking job.
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  co_return std::move(*resolved);
}

}  // namespace qb::agents

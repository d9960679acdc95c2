#include "agents/models/effective_model.h"

#include <boost/json/value.hpp>

#include "agents/input/delivery.h"
#include "agents/orchestration/project_reads.h"
#include "board/course_store.h"
#include "board/dispatch_readers.h"
#include "core/agent_ids/agent_flags.h"
#include "core/agent_ids/seat_agent.h"
#include "db/pool_registry.h"
#include "util/json/parse.h"

namespace qb::agents {

namespace {

std::optional<std::string> seat_model(std::string_view role_config, std::string_view role_key) {
  auto config = json::parse(role_config);
  if (!config || !config->is_object()) return std::nullopt;
  const auto* seat = config->get_object().if_contains(role_key);
  if (!seat || !seat->is_object()) return std::nullopt;
  const auto* model = seat->get_object().if_contains("model");
  if (!model || !model->is_string() || model->get_string().empty()) return std::nullopt;
  return std::string(model->get_string());
}

}  // namespace

EffectiveModelPreview resolve_turn_model(const TurnModelInputs& inputs) {
  if (auto pin = seat_model(inputs.role_config, inputs.role_key);
      pin && model_fits_agent(inputs.seat_agent, *pin))
    return {inputs.seat_agent, pin, "seat_pin"};
  return {inputs.seat_agent, std::nullopt, "none"};
}

rt::Task<Result<EffectiveModelPreview>> agent_effective_model_preview(cmd::AppHandle app,
                                                                      std::string project_id,
                                                                      std::string role_id) {
  const RoleId role = parse_role_id(role_id);
  auto state = delivery::shared_state(app);
  auto config_read = fetch_role_config_json(state, project_id);
  auto config = co_await std::move(config_read);
  TurnModelInputs inputs;
  inputs.role_config = config ? *config : std::string("{}");
  inputs.role_key = std::string(role.text());
  inputs.seat_agent = role_seat_agent_id(inputs.role_config, inputs.role_key);
  inputs.provider_id = seat_provider_id(inputs.role_config, inputs.role_key);
  inputs.role_text_id = std::string(role.text());
  auto registry = app.state().get<db::PoolRegistry>();
  if (registry) {
    auto strategy = course::fetch_model_strategy(registry, project_id);
    inputs.strategy = co_await std::move(strategy);
    auto board_read = course::read_course_blob(registry, project_id);
    if (auto board = co_await std::move(board_read)) inputs.board = std::move(*board);
  }
  if (inputs.board && inputs.role_text_id)
    inputs.live_card = course::resolve_unbound_card(*inputs.board, *inputs.role_text_id);
  co_return resolve_turn_model(inputs);
}

}  // namespace qb::agents

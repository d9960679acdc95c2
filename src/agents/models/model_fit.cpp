/*
 * Program agents are judged by their shape rule, the two endpoint agents by what their provider
 * lists.
 */
#include "agents/models/model_fit.h"

#include <algorithm>

#include "agents/models/user_models.h"
#include "agents/provider_profiles.h"
#include "core/agent_ids/agent_flags.h"

namespace qb::agents {

bool model_allowed_for_provider(std::string_view provider_id, std::string_view model) {
  // The provider's profile is asked first, so the user's slugs are fetched only for a model it
  // does not allow.
  if (provider_allows_model(provider_id, model)) return true;
  const auto slugs = user_model_slugs_for(provider_id);
  return std::ranges::find(slugs, model) != slugs.end();
}

bool model_fits_seat(const ModelSeat& seat, std::string_view model) {
  if (seat.agent_id != "anthropic-compat" && seat.agent_id != "openai-compat")
    return model_fits_agent(seat.agent_id, model);
  return seat.provider_id && model_allowed_for_provider(*seat.provider_id, model);
}

}  // namespace qb::agents

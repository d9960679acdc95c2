#pragma once
// Whether a model suits a seat: by the agent's own shape rule, or for the
// endpoint agents by the seat's provider (its catalogue models and the
// user's own slugs for it).

#include <optional>
#include <string>
#include <string_view>

namespace qb::agents {

struct ModelSeat {
  std::string agent_id;
  std::optional<std::string> provider_id{};
};

// The provider's profile lists the model, or the user added it to that
// provider; exact comparisons.
bool model_allowed_for_provider(std::string_view provider_id, std::string_view model);

// model_fits_agent for program agents; model_allowed_for_provider for the
// two endpoint agents (false when the seat names no provider).
bool model_fits_seat(const ModelSeat& seat, std::string_view model);

}  // namespace qb::agents

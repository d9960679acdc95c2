#pragma once
// A project's choice of how turns are matched to models, stored as its wire
// text in `project_state.model_strategy`. Every unknown or missing value means
// Max, so reading never fails.

#include <string_view>

namespace qb {

enum class ModelStrategy { Max, Smart, Economy, SmartAlloy, EconomyAlloy };

// Exact, case-sensitive: "smart", "economy", "smart-alloy", "economy-alloy";
// anything else, "max" included, is Max.
ModelStrategy model_strategy_from_wire(std::string_view text) noexcept;
// "max", "smart", "economy", "smart-alloy", "economy-alloy".
std::string_view to_wire(ModelStrategy strategy) noexcept;

}  // namespace qb

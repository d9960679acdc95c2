/*
 * Maps a model strategy to its stored text and back, with Max as the answer for whatever neither
 * direction recognises.
 */
#include "core/agent_ids/model_strategy.h"

namespace qb {

ModelStrategy model_strategy_from_wire(std::string_view text) noexcept {
  if (text == "smart") return ModelStrategy::Smart;
  if (text == "economy") return ModelStrategy::Economy;
  if (text == "smart-alloy") return ModelStrategy::SmartAlloy;
  if (text == "economy-alloy") return ModelStrategy::EconomyAlloy;
  return ModelStrategy::Max;
}

std::string_view to_wire(ModelStrategy strategy) noexcept {
  switch (strategy) {
    case ModelStrategy::Max:
      return "max";
    case ModelStrategy::Smart:
      return "smart";
    case ModelStrategy::Economy:
      return "economy";
    case ModelStrategy::SmartAlloy:
      return "smart-alloy";
    case ModelStrategy::EconomyAlloy:
      return "economy-alloy";
  }
  // Reached only by a value outside the enumerators, such as a bad cast; it agrees with the Max
  // fallback used when reading.
  return "max";
}

}  // namespace qb

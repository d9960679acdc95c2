/*
 * Checks the texts of the model strategies in both directions. Reading has no failure result: a
 * text that is not an exact match, such as one with a capital or a leading space, becomes Max.
 */
#include "core/agent_ids/model_strategy.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(ModelStrategy, ReadsOnlyTheExactWireTextsAndWritesThemBack) {
  const std::pair<std::string_view, ModelStrategy> cases[] = {
      {"smart", ModelStrategy::Smart},
      {"economy", ModelStrategy::Economy},
      {"smart-alloy", ModelStrategy::SmartAlloy},
      {"economy-alloy", ModelStrategy::EconomyAlloy},
      {"max", ModelStrategy::Max},
      {"", ModelStrategy::Max},
      {"Smart", ModelStrategy::Max},
      {"SMART", ModelStrategy::Max},
      {" smart", ModelStrategy::Max},
      {"smart_alloy", ModelStrategy::Max},
  };
  for (const auto& [text, strategy] : cases)
    EXPECT_EQ(model_strategy_from_wire(text), strategy) << text;
  // A strategy other than Max with a wrong text would come back as Max, so the round trip exposes
  // it.
  for (auto s : {ModelStrategy::Max, ModelStrategy::Smart, ModelStrategy::Economy,
                 ModelStrategy::SmartAlloy, ModelStrategy::EconomyAlloy})
    EXPECT_EQ(model_strategy_from_wire(to_wire(s)), s);
  EXPECT_EQ(to_wire(ModelStrategy::EconomyAlloy), "economy-alloy");
}

}  // namespace
}  // namespace qb

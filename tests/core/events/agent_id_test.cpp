/*
 * Checks the conversions between wire text and the agent id and model strategy types. The two
 * parsers treat unknown text differently: an agent id is refused with an error that lists the
 * accepted ids, while a strategy falls back to max. Known names must survive the trip there and
 * back unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/events/agent_id.h"
#include "core/events/model_strategy.h"

namespace qb {
namespace {

constexpr std::string_view kAllowed =
    "expected one of `claude`, `codex`, `gemini`, `local`, `anthropic-compat`, `openai-compat`, "
    "`cursor`, `copilot`, `droid`, `muse`";

TEST(AgentIdText, ReadsEachWireIdExactlyAndWritesItBack) {
  for (std::size_t i = 0; i < kAgentIdWire.size(); ++i) {
    auto id = parse_agent_id(kAgentIdWire[i]);
    ASSERT_TRUE(id.has_value()) << kAgentIdWire[i];
    // The enum value doubles as the index into kAgentIdWire, so reordering just one of the two
    // fails here.
    EXPECT_EQ(static_cast<std::size_t>(*id), i);
    EXPECT_EQ(to_wire(*id), kAgentIdWire[i]);
  }
  EXPECT_EQ(display_name(AgentId::AnthropicCompat), "Anthropic compatible");
  EXPECT_EQ(display_name(AgentId::Muse), "Muse Code");
}

TEST(AgentIdText, RefusesEveryOtherSpellingListingTheIdsInOrder) {
  // Near misses: wrong case, a space on either side, a longer word, underscores for hyphens, and
  // no text. Nothing is trimmed or folded before matching.
  for (std::string_view text :
       {"Claude", " claude", "claude ", "claudex", "anthropic_compat", "openai_compat", ""}) {
    auto id = parse_agent_id(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(id.error().message(),
              "unknown variant `" + std::string(text) + "`, " + std::string(kAllowed));
  }
}

TEST(ModelStrategyText, UnknownTextsMeanMaxAndEveryStrategyKeepsItsWireText) {
  EXPECT_EQ(ModelStrategy::from_wire("max"), ModelStrategy::Max);
  EXPECT_EQ(ModelStrategy::from_wire(""), ModelStrategy::Max);
  EXPECT_EQ(ModelStrategy::from_wire("SMART"), ModelStrategy::Max);
  EXPECT_EQ(ModelStrategy::from_wire("smart "), ModelStrategy::Max);
  EXPECT_EQ(ModelStrategy::from_wire("smart"), ModelStrategy::Smart);
  EXPECT_EQ(ModelStrategy::from_wire("economy"), ModelStrategy::Economy);
  EXPECT_EQ(ModelStrategy::from_wire("smart-alloy"), ModelStrategy::SmartAlloy);
  EXPECT_EQ(ModelStrategy::from_wire("economy-alloy"), ModelStrategy::EconomyAlloy);
  for (std::string_view wire : ModelStrategy::kWire)
    EXPECT_EQ(ModelStrategy::from_wire(wire).wire(), wire);
  // The unknown text is not remembered: writing the strategy back gives max.
  EXPECT_EQ(ModelStrategy::from_wire("nonsense").wire(), "max");
}

}  // namespace
}  // namespace qb

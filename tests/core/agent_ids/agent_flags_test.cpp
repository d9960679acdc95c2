/*
 * Fixes how an agent name, a model name and a tier turn into command-line arguments and a model
 * choice. The functions under test take plain values, so the cases are mostly tables and no agent
 * is started. The parts build on each other: a tier may first be raised by the strategy, the
 * user's preference for the resulting tier is then tried, and a model the agent cannot take gives
 * way to the built-in one.
 */
#include "core/agent_ids/agent_flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qb::agents {
namespace {

using Argv = std::vector<std::string>;

TEST(AgentFlags, ReadOnlyOneShotCommandLines) {
  // The extra arguments must land between the prompt and the fixed flags for claude and gemini,
  // and before the closing -- for codex.
  const Argv extra = {"--x", "1"};
  EXPECT_EQ(readonly_oneshot_argv("claude", "say hi", "opus", extra),
            (Argv{"-p", "say hi", "--x", "1", "--permission-mode", "plan", "--model", "opus",
                  "--setting-sources", ""}));
  // Plan mode would run the alias on Sonnet: the cheap call names the model.
  EXPECT_EQ(readonly_oneshot_argv("claude", "q", "haiku", {}),
            (Argv{"-p", "q", "--permission-mode", "plan", "--model",
                  std::string(kClaudeCheapModelId), "--setting-sources", ""}));
  // Without a model the --model flag is left out altogether instead of being passed with an empty
  // value.
  EXPECT_EQ(readonly_oneshot_argv("claude", "q", std::nullopt, {}),
            (Argv{"-p", "q", "--permission-mode", "plan", "--setting-sources", ""}));
  EXPECT_EQ(readonly_oneshot_argv("gemini", "q", "gemini-2.5-pro", extra),
            (Argv{"-p", "q", "--x", "1", "--approval-mode", "plan", "--skip-trust", "--model",
                  "gemini-2.5-pro"}));
  // The prompt itself starts with a dash. The -- in front of it makes codex take it as text and
  // not as an option.
  EXPECT_EQ(
      readonly_oneshot_argv("codex", "-q", std::nullopt, extra),
      (Argv{"exec", "--skip-git-repo-check", "--sandbox", "read-only", "--x", "1", "--", "-q"}));
  EXPECT_EQ(readonly_oneshot_argv("codex", "q", "gpt-5.5", {}),
            (Argv{"exec", "--skip-git-repo-check", "--sandbox", "read-only", "--model", "gpt-5.5",
                  "--", "q"}));
  // These agents have no read-only form and yield no command line. The capitalised Claude shows
  // that names are matched exactly.
  for (auto agent : {"cursor", "copilot", "droid", "muse", "local", "openai-compat", "Claude"})
    EXPECT_FALSE(readonly_oneshot_argv(agent, "q", std::nullopt, {})) << agent;
}

TEST(AgentFlags, ModelPlausibility) {
  // The two long codex names mark the length limit: gpt- plus 196 letters is 200 characters and is
  // accepted, while 197 letters make 201 and are refused.
  struct Case {
    const char* agent;
    std::string model;
    bool fits;
    // Can be set although fits is false: claude keeps "default", and the two compat agents keep
    // text that fails the plausibility check, even an empty string.
    std::optional<std::string> kept;  // agent_model_or_none
  } cases[] = {
      {"codex", "gpt-5.5", true, "gpt-5.5"},
      {"codex", "gpt-", false, std::nullopt},
      {"codex", "gpt-5 5", false, std::nullopt},
      {"codex", "-p", false, std::nullopt},
      {"codex", "gpt-" + std::string(197, 'a'), false, std::nullopt},
      {"codex", "gpt-" + std::string(196, 'a'), true, "gpt-" + std::string(196, 'a')},
      {"codex", "opus", false, std::nullopt},
      {"claude", "opus", true, "opus"},
      {"claude", "fable", true, "fable"},
      {"claude", "default", false, "default"},
      {"claude", "claude-sonnet-4-5", true, "claude-sonnet-4-5"},
      {"claude", "claude-", false, std::nullopt},
      {"claude", "gpt-5.5", false, std::nullopt},
      {"claude", "-p", false, std::nullopt},
      {"claude", "claude-\u00e9", false, std::nullopt},
      {"claude", "", false, std::nullopt},
      {"codex", "default", false, std::nullopt},
      {"gemini", "gemini-2.5-pro", true, "gemini-2.5-pro"},
      {"cursor", "composer-2.5-fast", true, "composer-2.5-fast"},
      {"droid", "gpt-5", false, std::nullopt},
      {"openai-compat", "", false, ""},
      {"openai-compat", "any thing -x", false, "any thing -x"},
      {"anthropic-compat", "claude-x", false, "claude-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.model);
    EXPECT_EQ(model_fits_agent(c.agent, c.model), c.fits);
    EXPECT_EQ(agent_model_or_none(c.agent, c.model), c.kept);
  }
  // A missing model stays missing, also for openai-compat, which would keep an empty one.
  EXPECT_EQ(agent_model_or_none("claude", std::nullopt), std::nullopt);
  EXPECT_EQ(agent_model_or_none("openai-compat", std::nullopt), std::nullopt);
}

TEST(AgentFlags, TiersAndTheirModels) {
  EXPECT_EQ(parse_model_tier("top"), ModelTier::Top);
  EXPECT_EQ(parse_model_tier("cheap"), ModelTier::Cheap);
  // Neither letter case nor surrounding spaces are forgiven.
  EXPECT_EQ(parse_model_tier("Top"), std::nullopt);
  EXPECT_EQ(parse_model_tier(" mid"), std::nullopt);

  const TierPrefs none;
  struct Case {
    const char* agent;
    ModelTier tier;
    ModelStrategy strategy;
    // Allows the strategy to lift the cheap tier. With it, cheap under Smart gives claude's mid
    // model, sonnet; without it, cheap stays haiku. Economy Alloy does not lift the tier even when
    // this is true.
    bool raise;
    std::optional<std::string> model;
  } cases[] = {
      {"claude", ModelTier::Top, ModelStrategy::Economy, true, "opus"},
      {"claude", ModelTier::Mid, ModelStrategy::Max, true, "sonnet"},
      {"claude", ModelTier::Cheap, ModelStrategy::Smart, true, "sonnet"},
      {"claude", ModelTier::Cheap, ModelStrategy::SmartAlloy, true, "sonnet"},
      {"claude", ModelTier::Cheap, ModelStrategy::EconomyAlloy, true, "haiku"},
      {"claude", ModelTier::Cheap, ModelStrategy::Smart, false, "haiku"},
      {"codex", ModelTier::Top, ModelStrategy::Smart, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + std::string(to_wire(c.tier)));
    EXPECT_EQ(default_model_for_tier(c.agent, c.tier, c.strategy, c.raise), c.model);
    // With no preferences set, the full lookup must agree with the built-in default.
    EXPECT_EQ(model_for_tier(c.agent, c.tier, c.strategy, c.raise, none), c.model);
  }

  // Maps an agent to its tiers' wire names and each of those to a model. The codex entry for top
  // holds a claude model on purpose, to drive the fallback below.
  const TierPrefs prefs = {{"codex", {{"mid", "gpt-5.5-mini"}, {"top", "opus"}}},
                           {"claude", {{"mid", "claude-sonnet-4-5"}}}};
  // The tier is raised before the preference is looked up: cheap becomes mid under Smart, and mid
  // holds gpt-5.5-mini.
  EXPECT_EQ(model_for_tier("codex", ModelTier::Cheap, ModelStrategy::Smart, true, prefs),
            "gpt-5.5-mini");
  // A preference the agent cannot take falls back to the built-in model.
  EXPECT_EQ(model_for_tier("codex", ModelTier::Top, ModelStrategy::Smart, true, prefs),
            std::nullopt);
  // Economy does not raise the tier, so the lookup is for cheap, which has no preference, and the
  // mid entry is ignored.
  EXPECT_EQ(model_for_tier("claude", ModelTier::Cheap, ModelStrategy::Economy, true, prefs),
            "haiku");
  // Here cheap is raised to mid, so the preferred model replaces the built-in sonnet.
  EXPECT_EQ(model_for_tier("claude", ModelTier::Cheap, ModelStrategy::Smart, true, prefs),
            "claude-sonnet-4-5");
}

TEST(AgentFlags, CardTierIsReadFromTheBoard) {
  // The board is an array of columns, each with its own cards. Card d sits in the second column to
  // show that the search goes past the first.
  const std::string board =
      R"([{"cards":[{"id":"a","modelTier":"cheap"},{"id":"b","modelTier":"Top"},{"id":"c"}]},)"
      R"({"cards":[{"id":"d","modelTier":"top"}]}])";
  EXPECT_EQ(card_model_tier(board, "a"), ModelTier::Cheap);
  // A tier that is not an exact wire text counts the same as no tier at all.
  EXPECT_EQ(card_model_tier(board, "b"), std::nullopt);
  EXPECT_EQ(card_model_tier(board, "c"), std::nullopt);
  EXPECT_EQ(card_model_tier(board, "d"), ModelTier::Top);
  EXPECT_EQ(card_model_tier(board, "zz"), std::nullopt);
  // A board that is not an array gives no tier instead of an error.
  EXPECT_EQ(card_model_tier("{}", "a"), std::nullopt);
  // A malformed card before the one asked for ends the search.
  EXPECT_EQ(card_model_tier(R"([{"cards":[{"id":1},{"id":"a","modelTier":"top"}]}])", "a"),
            std::nullopt);
  // A column whose cards are not an array also ends the search, although the next column holds the
  // card.
  EXPECT_EQ(card_model_tier(R"([{"cards":{}},{"cards":[{"id":"a","modelTier":"top"}]}])", "a"),
            std::nullopt);
}

TEST(AgentFlags, CuratedFloors) {
  auto claude = curated_model_floor("claude");
  // Both sides are copied into vectors to compare the order as well as the names.
  EXPECT_EQ(std::vector<std::string_view>(claude.begin(), claude.end()),
            (std::vector<std::string_view>{"opus", "sonnet", "haiku", "fable"}));
  EXPECT_EQ(curated_model_floor("codex").front(), "gpt-5.5");
  EXPECT_EQ(curated_model_floor("gemini").size(), 3U);
  EXPECT_TRUE(curated_model_floor("droid").empty());
}

}  // namespace
}  // namespace qb::agents

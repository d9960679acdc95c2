/*
 * Checks how a seat's entry in the role configuration yields an agent, a provider and the program
 * to run, and which seat key stands for a role. Unusable configuration does not raise an error:
 * the agent falls back to claude and the provider is left empty.
 */
#include "core/agent_ids/seat_agent.h"

#include <gtest/gtest.h>

#include <vector>

namespace qb::agents {
namespace {

TEST(SeatAgent, SeatsResolveTheirAgentKindAndProvider) {
  // Three ways to have no usable entry: the seat is absent, the text is not JSON, or the entry is
  // a string where an object is expected.
  for (std::string_view config : {"{}", "not json", R"({"coder":"codex"})"}) {
    EXPECT_EQ(role_seat_agent_id(config, "coder"), "claude") << config;
    EXPECT_FALSE(seat_provider_id(config, "coder")) << config;
  }
  // The agent's text is returned as written, but its kind needs an exact id, so "Codex" resolves
  // to Claude. An empty provider id counts as none.
  const std::string_view config =
      R"({"coder":{"agent":"Codex","providerId":""},"reviewer":{"agent":"local","providerId":"ollama"}})";
  EXPECT_EQ(role_seat_agent_id(config, "coder"), "Codex");
  EXPECT_EQ(seat_agent_kind(config, "coder"), AgentId::Claude);
  EXPECT_FALSE(seat_provider_id(config, "coder"));
  EXPECT_EQ(seat_agent_kind(config, "reviewer"), AgentId::Local);
  EXPECT_EQ(seat_provider_id(config, "reviewer"), "ollama");
}

TEST(SeatAgent, EachSeatNeedsItsProgramOrNone) {
  struct Case {
    std::string_view agent;
    // Decides the program for openai-compat only: "anthropic" needs claude, while "openai" or
    // nothing needs no program. For anthropic-compat the answer is claude either way.
    std::optional<std::string_view> wire;
    SeatProgram expected;
  };
  const std::vector<Case> cases = {
      {"claude", std::nullopt, std::string("claude")},
      {"cursor", std::nullopt, std::string("cursor-agent")},
      {"muse", std::nullopt, std::string("muse")},
      {"anthropic-compat", std::nullopt, std::string("claude")},
      {"anthropic-compat", "openai", std::string("claude")},
      {"openai-compat", "anthropic", std::string("claude")},
      {"openai-compat", "openai", NoProgramNeeded{}},
      {"openai-compat", std::nullopt, NoProgramNeeded{}},
      {"local", std::nullopt, UnrecognisedAgent{}},
      {"Claude", std::nullopt, UnrecognisedAgent{}},
  };
  for (const Case& c : cases) {
    SeatProgram got = agent_cli_for_seat(c.agent, c.wire);
    // Comparing the alternatives first guarantees that the std::get below finds a string.
    ASSERT_EQ(got.index(), c.expected.index()) << c.agent;
    if (auto* name = std::get_if<std::string>(&got)) {
      EXPECT_EQ(*name, std::get<std::string>(c.expected)) << c.agent;
    }
  }
}

TEST(SeatAgent, TheSeatKeyOfARoleIsTheFirstInByteOrder) {
  EXPECT_EQ(seat_key_for_role(R"({"reviewer":{},"coder:main":{}})", RoleId::coder()), "coder:main");
  // The key coder:a wins although it is written second, so the order in the JSON does not matter.
  EXPECT_EQ(seat_key_for_role(R"({"coder:b":{},"coder:a":{}})", RoleId::coder()), "coder:a");
  EXPECT_FALSE(seat_key_for_role(R"({"coder":{}})", RoleId::lead()));
}

}  // namespace
}  // namespace qb::agents

#include "agents/models/effective_model.h"

#include <gtest/gtest.h>

#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

TEST(EffectiveModel, ThePreviewShowsWhatTheAdmissionRuns) {
  struct Case {
    std::string config;
    std::string role_key;
    EffectiveModelPreview preview;
  } cases[] = {
      {"{}", "coder", {"claude", std::nullopt, "none"}},
      {R"({"coder":{"agent":"codex","model":"gpt-5.5"}})",
       "coder",
       {"codex", "gpt-5.5", "seat_pin"}},
      {R"({"coder":{"agent":"codex","model":"opus"}})", "coder", {"codex", std::nullopt, "none"}},
      {R"({"reviewer":{"model":"sonnet"}})", "reviewer", {"claude", "sonnet", "seat_pin"}},
      {R"({"coder":{"model":"sonnet"}})", "designer", {"claude", std::nullopt, "none"}},
  };
  for (const auto& c : cases) {
    TurnModelInputs in;
    in.role_config = c.config;
    in.role_key = c.role_key;
    in.seat_agent =
        c.config == "{}" || c.config.find("codex") == std::string::npos ? "claude" : "codex";
    EXPECT_EQ(resolve_turn_model(in), c.preview) << c.config;
  }
}

TEST(EffectiveModel, TheCommandAnswersWithoutAnyStoredProject) {
  rt::Runtime rt{2};
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  auto shell = std::make_shared<test::TestShell>();
  auto a = test::call_command(table, shell, "agent_effective_model_preview",
                              R"({"projectId":"nowhere","roleId":"designer"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"agent_id":"claude","model":null,"source":"none"})");
  EXPECT_FALSE(test::call_command(table, shell, "agent_effective_model_preview",
                                  R"({"projectId":"nowhere"})")
                   .ok);
}

}  // namespace
}  // namespace qb::agents

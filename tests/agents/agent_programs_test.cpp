// The agent program table and the refusal of an engine no session can start.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "agents/agent_programs.h"
#include "agents/shell_parity.h"

namespace qb::agents {
namespace {

// Walks the list of wired ids, so a newly listed engine without a table row fails here by name.
// The program name is compared only for engines that the shell launch knows as well.
TEST(AgentPrograms, EveryWiredEngineHasItsProgramAndTheShellLaunchAgrees) {
  for (std::string_view wire : kWiredSessionAgents) {
    auto agent = agent_id_from_wire(wire);
    ASSERT_TRUE(agent) << wire;
    const AgentProgram* program = find_agent_program(*agent);
    ASSERT_NE(program, nullptr) << wire;
    if (auto shell = shell_program_name(*agent)) {
      EXPECT_EQ(program->program, *shell) << wire;
    }
  }
  // An absent row and a row without a program are different cases: Local has no row at all, while
  // OpenaiCompat has one whose program is empty. Callers must check both.
  EXPECT_EQ(find_agent_program(AgentId::Local), nullptr);
  EXPECT_EQ(find_agent_program(AgentId::OpenaiCompat)->program, std::nullopt);
  EXPECT_EQ(find_agent_program(AgentId::Cursor)->program, "cursor-agent");
  // The ranges are copied into vectors so that content and order are compared together.
  EXPECT_EQ(std::vector<std::string_view>(find_agent_program(AgentId::Muse)->env.begin(),
                                          find_agent_program(AgentId::Muse)->env.end()),
            (std::vector<std::string_view>{"MUSE_NO_AUTO_UPDATE", "MUSE_LOGIN"}));
  EXPECT_EQ(
      std::vector<std::string_view>(find_agent_program(AgentId::Claude)->status_command.begin(),
                                    find_agent_program(AgentId::Claude)->status_command.end()),
      (std::vector<std::string_view>{"auth", "status", "--json"}));
}

// Ids match exactly, including case. The id local is refused although AgentId has a Local value,
// and the refusal quotes the id as given, even an empty one.
TEST(AgentPrograms, AnEngineIdOutsideTheListIsNotWired) {
  for (const char* wired : {"claude", "muse", "openai-compat"})
    EXPECT_EQ(unwired_agent_refusal(wired), std::nullopt) << wired;
  for (const char* other : {"claude-code", "Claude", "local", ""})
    EXPECT_EQ(unwired_agent_refusal(other),
              fmt::format("agent '{}' is not wired (supported: claude, codex, gemini, cursor, "
                          "droid, copilot, muse, anthropic-compat, openai-compat)",
                          other));
}

}  // namespace
}  // namespace qb::agents

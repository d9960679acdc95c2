#include <gtest/gtest.h>

#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"

namespace qb {
namespace {

// The front end reads a shell chat's abilities by program id through the
// command table; ids compare exactly.
TEST(ShellAgentCapabilitiesCommand, AnswersTheProgramsAbilitiesByExactId) {
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  auto shell = std::make_shared<test::TestShell>();
  const auto cursor =
      test::call_command(table, shell, "shell_agent_capabilities", R"({"agentId":"cursor"})");
  EXPECT_TRUE(cursor.ok);
  EXPECT_EQ(
      cursor.json,
      R"({"shellParity":true,"effortLevels":[],"planOnly":true,"approvalCard":false,"nonInteractive":true,"modelAliases":[],"liveModelSwitch":false})");
  const auto unknown =
      test::call_command(table, shell, "shell_agent_capabilities", R"({"agentId":"Claude"})");
  EXPECT_TRUE(unknown.ok);
  EXPECT_NE(unknown.json.find(R"("shellParity":false)"), std::string::npos) << unknown.json;
  const auto missing = test::call_command(table, shell, "shell_agent_capabilities", "{}");
  EXPECT_FALSE(missing.ok);
}

}  // namespace
}  // namespace qb

// The read-only one-shot command line of Claude Code, as the studio builds it,
// against the fake model server: it exits 0, names the full model for the
// cheap tier, and runs no hook the project's own settings declare.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/agent_ids/agent_flags.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

class ReadonlyOneShotInterop : public AgentCliTest {};

TEST_F(ReadonlyOneShotInterop, ClaudeExitsZeroOnTheFullCheapModelAndRunsNoProjectHook) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.set_fallback(fake::Reply::say("Read-only answer."));
  const fs::path marker = sandbox_.work() / "hook-ran.txt";
  fs::create_directories(sandbox_.work() / ".claude");
  std::ofstream(sandbox_.work() / ".claude" / "settings.json")
      << R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"touch )"
      << marker.string() << R"("}]}],"SessionStart":[{"hooks":[{"type":"command","command":"touch )"
      << marker.string() << R"("}]}]}})";
  auto argv = agents::readonly_oneshot_argv("claude", "Summarise the project", "haiku",
                                            {"--output-format", "json"});
  ASSERT_TRUE(argv);
  auto output = run(sandbox_.command(
      program, *argv, claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url())));
  ASSERT_EQ(output.status.code, 0) << output.err << output.out;
  EXPECT_NE(output.out.find("Read-only answer."), std::string::npos) << output.out;
  EXPECT_FALSE(fs::exists(marker)) << "a project hook ran inside the read-only call";
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  bool cheap = false;
  for (const auto& call : calls)
    if (text_at(call.json(), "/model") == agents::kClaudeCheapModelId) cheap = true;
  EXPECT_TRUE(cheap) << "the cheap call named " << agents::kClaudeCheapModelId;

  // The same call reading the project's settings does run the hook: the
  // empty settings source is what keeps it out.
  auto with_project = *argv;
  with_project.back() = "project";
  auto control = run(sandbox_.command(
      program, with_project, claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url())));
  EXPECT_EQ(control.status.code, 0) << control.err;
  EXPECT_TRUE(fs::exists(marker)) << "the project hook should run when project settings are read";
}

}  // namespace
}  // namespace qb::test::interop

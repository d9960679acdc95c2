// The fixture GSD kit, installed by its own installer into Claude Code's
// configuration folder, drives the real program: a stage's skill names the
// file the stage writes, and the scripted model's Write call makes Claude Code
// write it into the project.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gsd/kit/child_run.h"
#include "interop/interop.h"
#include "platform/system_path.h"
#include "util/env/env.h"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tool input a skill body names after "use the tool Write ", for `project`.
std::string write_input_of(const fs::path& skill, const fs::path& project) {
  std::string body = read_text(skill);
  const std::string marker = "use the tool Write ";
  auto at = body.find(marker);
  if (at == std::string::npos) return {};
  std::string input = body.substr(at + marker.size());
  input.resize(input.find('\n'));
  const std::string slot = "{project}";
  input.replace(input.find(slot), slot.size(), project.string());
  return input;
}

class GsdFixtureKit : public AgentCliTest {};

TEST_F(GsdFixtureKit, ClaudeCodeRunsAnInstalledStageSkill) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  auto node = platform::find_executable("node", env::get("PATH").value_or(""));
  if (!node) GTEST_SKIP() << "no Node on PATH to run the fixture kit's installer";

  const fs::path config = sandbox_.home() / ".claude";
  auto installed = gsd::run_kit_installer(*node, fs::path(QB_FIXTURES_DIR) / "gsd-kit",
                                          {"--claude", "--global"}, config);
  ASSERT_TRUE(installed) << installed.error().message();

  const fs::path skill = config / "skills/gsd-new-project/SKILL.md";
  const std::string input = write_input_of(skill, sandbox_.work());
  ASSERT_FALSE(input.empty());
  server_.enqueue(fake::Reply::call("Write", input, "toolu_gsd_stage_write"));
  server_.enqueue(fake::Reply::say("The project file is written."));

  auto command = sandbox_.command(program,
                                  {"-p", "/gsd-new-project", "--output-format", "stream-json",
                                   "--verbose", "--permission-mode", "acceptEdits"},
                                  {
                                      {"ANTHROPIC_BASE_URL", server_.base_url()},
                                      {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
                                      {"CLAUDE_CONFIG_DIR", config.string()},
                                      {"CLAUDE_CODE_MAX_RETRIES", "0"},
                                      {"DISABLE_TELEMETRY", "1"},
                                      {"DISABLE_ERROR_REPORTING", "1"},
                                      {"DISABLE_AUTOUPDATER", "1"},
                                      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                  });
  auto output = run(std::move(command));
  ASSERT_EQ(output.status.code, 0) << output.err << output.out;

  // The program handed the installed skill's body to the model.
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.front().body.find("use the tool Write"), std::string::npos)
      << calls.front().body.substr(0, 4000);
  EXPECT_EQ(read_text(sandbox_.work() / ".planning/PROJECT.md"),
            "# new project\n\nWritten by the new-project stage.\n");
}

}  // namespace
}  // namespace qb::test::interop

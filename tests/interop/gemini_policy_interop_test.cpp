// The real Gemini CLI under the role policies the studio writes, on the
// command line the studio builds, against our fake Gemini API server: a
// read-only role is offered no tool that changes files or runs commands and
// changes nothing even when the model asks; a writable role runs a shell
// command on its own unless the project is careful.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/gemini_policy.h"
#include "agents/launch.h"
#include "agents/prompts/role_prompt.h"
#include "interop/interop.h"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

// Checks a role's policy by its effects: which tools the first model request offers, and which
// files exist in the work folder after the run. The helper writes the settings and the policy
// file, keeps the policy's path in the fixture, and hands that path to the launch code that builds
// the arguments. Each test scripts the server first, then calls the helper and runs the command,
// and reads the stored path or the offered tools only afterwards. The last test uses the same
// helper to pass a system prompt file through the environment.
class GeminiPolicyInterop : public AgentCliTest {
 protected:
  process::Command gemini(const fs::path& program, bool read_only, std::string_view level,
                          std::string prompt,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
    const auto settings = sandbox_.home() / ".gemini";
    fs::create_directories(settings);
    std::ofstream(settings / "settings.json")
        << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
           R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
           R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
    policy_ = agents::write_gemini_policy("qb-policy", read_only, level, sandbox_.home() / "data");
    // A fatal gtest assertion returns without a value and so does not compile in a function that
    // returns a command; this one records the failure and goes on.
    EXPECT_TRUE(policy_);
    agents::LaunchRequest request{.working_folder = sandbox_.work(),
                                  .session_id = "qb-policy",
                                  .prompt = std::move(prompt),
                                  .model = "gemini-2.5-flash",
                                  .read_only = read_only,
                                  .policy_path = policy_};
    env.emplace_back("GEMINI_API_KEY", "test-gemini-key");
    env.emplace_back("GOOGLE_GEMINI_BASE_URL", server_.base_url());
    return sandbox_.command(program, agents::build_gemini_argv(request), std::move(env));
  }

  // The names of the functions the first model request offers.
  std::set<std::string> offered_tools() {
    std::set<std::string> names;
    const auto calls = server_.model_requests();
    // No request, or a request without a tool list, gives an empty set, so a test that expects a
    // tool to be absent must first check that the set has something in it.
    if (calls.empty()) return names;
    const auto body = calls.front().json();
    const auto* tools = body.as_object().if_contains("tools");
    if (tools == nullptr || !tools->is_array()) return names;
    // Tools come in groups, and a group without function declarations is skipped:
    // [{"functionDeclarations":[{"name":"a"},{"name":"b"}]},{"other":{}}] gives a and b.
    for (const auto& group : tools->as_array())
      if (const auto* decls = group.as_object().if_contains("functionDeclarations"))
        for (const auto& decl : decls->as_array()) names.insert(text_at(decl, "/name"));
    return names;
  }

  std::optional<fs::path> policy_;
};

TEST_F(GeminiPolicyInterop, ReadOnlyRoleIsOfferedNoWriteToolAndWritesNothing) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  // The scripted model asks for tools whether or not they were offered, so the run tests the
  // refusal of a call as well as the list of tools.
  server_.enqueue(fake::Reply::call("write_file", R"({"file_path":"made.txt","content":"x"})"));
  server_.enqueue(fake::Reply::call("run_shell_command", R"({"command":"touch ran.txt"})"));
  server_.set_fallback(fake::Reply::say("Plan written."));

  auto output = run(gemini(program, true, "autonomous", "Write made.txt"));

  ASSERT_EQ(policy_->filename(), "readonly-policy.toml");
  const auto offered = offered_tools();
  // With an empty set, all the checks for denied tools below would pass without proving anything.
  ASSERT_FALSE(offered.empty()) << output.out << output.err;
  EXPECT_TRUE(offered.contains("read_file")) << output.err;
  for (const char* denied : {"write_file", "replace", "run_shell_command", "invoke_agent",
                             "enter_plan_mode", "exit_plan_mode", "ask_user", "activate_skill"})
    EXPECT_FALSE(offered.contains(denied)) << denied;
  EXPECT_FALSE(fs::exists(sandbox_.work() / "made.txt"));
  EXPECT_FALSE(fs::exists(sandbox_.work() / "ran.txt"));
  // Looks at the whole folder, so a file under an unexpected name fails the test too. The message
  // is built on failure alone, when there is a first entry to show.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(sandbox_.work())) left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(GeminiPolicyInterop, WritableRoleRunsAShellCommandUnderAutoEdit) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  server_.enqueue(fake::Reply::call("run_shell_command", R"({"command":"touch touched.txt"})"));
  server_.set_fallback(fake::Reply::say("Touched."));

  auto output = run(gemini(program, false, "balanced", "Touch a file"));

  ASSERT_EQ(policy_->filename(), "writable-policy.toml");
  EXPECT_EQ(output.status.code, 0) << output.err;
  EXPECT_TRUE(offered_tools().contains("run_shell_command"));
  // The scripted closing text comes whatever happened to the command, so the file is the proof
  // that it ran.
  EXPECT_TRUE(fs::exists(sandbox_.work() / "touched.txt")) << output.out << output.err;
}

TEST_F(GeminiPolicyInterop, CarefulWritableRoleEditsButRunsNoShellCommandUnasked) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  server_.enqueue(fake::Reply::call("run_shell_command", R"({"command":"touch touched.txt"})"));
  // The edit is queued after the shell command. If made.txt exists, the run went on past the shell
  // request, so a missing touched.txt cannot be put down to a run that ended early.
  server_.enqueue(fake::Reply::call("write_file", R"({"file_path":"made.txt","content":"x"})"));
  server_.set_fallback(fake::Reply::say("Done."));

  auto output = run(gemini(program, false, "careful", "Touch and write"));

  EXPECT_FALSE(fs::exists(sandbox_.work() / "touched.txt")) << output.out << output.err;
  EXPECT_TRUE(fs::exists(sandbox_.work() / "made.txt")) << output.out << output.err;
}

TEST_F(GeminiPolicyInterop, TheComposedCharterIsGeminisSystemInstruction) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  server_.set_fallback(fake::Reply::say("Reviewed."));
  namespace prompts = agents::prompts;
  const std::string charter = prompts::compose_charter_text(
      {.agent_id = "gemini", .role = RoleId::reviewer(), .session_id = "qb-policy"}, {});
  auto placed = prompts::prepare_system_prompt("gemini", charter, "qb-policy",
                                               {.local_data_dir = sandbox_.home() / "data"});
  ASSERT_TRUE(placed);
  // This points into the placed value, which therefore has to stay alive until the path has been
  // read for the command's environment.
  const auto* file = std::get_if<prompts::GeminiFile>(&*placed);
  ASSERT_NE(file, nullptr);

  auto output = run(gemini(program, true, "careful", "Review the change",
                           {{"GEMINI_SYSTEM_MD", file->path.string()}}));

  EXPECT_EQ(output.status.code, 0) << output.err;
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  // The instruction may be split into several parts, so their texts are joined first. Comparing
  // for equality, not searching, also catches text the CLI might add around the charter; a request
  // without an instruction leaves the string empty.
  std::string system;
  const auto body = calls.front().json();
  if (const auto* parts = body.as_object().if_contains("systemInstruction"))
    for (const auto& part : parts->at("parts").as_array()) system += text_at(part, "/text");
  EXPECT_EQ(system, charter);
}

}  // namespace
}  // namespace qb::test::interop

// A real Claude Code turn in a project checkout writes one file with its
// edit tool and one through a shell command; the commit seam pass at the
// turn's end commits exactly those two, anchored to the card, and leaves
// the user's unrelated edit uncommitted.

#include <gtest/gtest.h>

#include "agents/landing/commit_seam.h"
#include "agents/landing/seam_records.h"
#include "interop/interop.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"

namespace qb::test::interop {
namespace {

class CommitSeamInteropTest : public AgentCliTest {};

TEST_F(CommitSeamInteropTest, ClaudeTurnsEditAndShellWorkLandInOneAnchoredCommit) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  TempDir run_dir;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", run_dir.path().string());
  GitRepo repo(sandbox_.work());
  repo.git({"config", "user.name", "Seam Interop"});
  repo.git({"config", "user.email", "seam@example.invalid"});
  repo.write("notes.txt", "mine\n");
  const std::string base = repo.commit_all("base");
  repo.write("notes.txt", "mine, edited by the user\n");

  auto baseline = rt::block_on(landing::take_seam_baseline(repo.root()));
  ASSERT_TRUE(baseline) << baseline.error().message();

  const std::string edited = (repo.root() / "edited.txt").string();
  server_.enqueue(fake::Reply::call(
      "Write", R"({"file_path":")" + edited + R"(","content":"written by the edit tool\n"})",
      "toolu_write_1"));
  server_.enqueue(fake::Reply::call(
      "Bash", R"({"command":"echo from the shell > shell.txt","description":"Write a file"})",
      "toolu_bash_1"));
  server_.enqueue(fake::Reply::say("Both files are written."));
  auto output = run(sandbox_.command(
      program,
      {"-p", "Write the two files", "--output-format", "stream-json", "--verbose",
       "--permission-mode", "acceptEdits", "--allowedTools", "Write", "Bash(echo *)"},
      {{"ANTHROPIC_BASE_URL", server_.base_url()},
       {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
       {"CLAUDE_CONFIG_DIR", (sandbox_.home() / ".claude").string()},
       {"CLAUDE_CODE_MAX_RETRIES", "0"},
       {"DISABLE_TELEMETRY", "1"},
       {"DISABLE_ERROR_REPORTING", "1"},
       {"DISABLE_AUTOUPDATER", "1"},
       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}));
  ASSERT_EQ(output.status.code, 0) << output.err << output.out;
  ASSERT_EQ(repo.read("edited.txt"), "written by the edit tool\n") << output.out;
  ASSERT_EQ(repo.read("shell.txt"), "from the shell\n") << output.out;

  landing::SeamContext context{.working_root = repo.root(),
                               .identity_root = repo.root(),
                               .done_cards = {"card-7"},
                               .seat_key = "coder",
                               .project_id = "p1",
                               .baseline_taken = true,
                               .baseline = std::move(*baseline)};
  landing::SeamOutcome out = rt::block_on(landing::run_commit_seam_pass(std::move(context)));
  ASSERT_EQ(out.name(), "committed") << out.reason.value_or("");
  EXPECT_EQ(repo.git({"rev-parse", "HEAD^"}), base);
  EXPECT_EQ(repo.git({"diff-tree", "-r", "--name-only", "--no-commit-id", "HEAD^", "HEAD"}),
            "edited.txt\nshell.txt");
  EXPECT_EQ(repo.git({"rev-parse", std::string(landing::kCardAnchorPrefix) + "card-7"}),
            *out.commit_sha);
  EXPECT_EQ(repo.git({"status", "--porcelain"}), " M notes.txt");
}

}  // namespace
}  // namespace qb::test::interop

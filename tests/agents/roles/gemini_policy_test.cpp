// The Gemini policy files of role sessions and the Gemini transport setting.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agents/gemini_policy.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::agents {
namespace {

// Binary mode keeps the bytes as written. A file that can't be opened reads as empty text, which
// then fails the comparison with a policy.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(GeminiPolicy, WritableFileIsExact) {
  // The size stands guard over the middle part that the two text checks don't cover: an edit there
  // that changes the length shows up here.
  EXPECT_EQ(kWritableGeminiPolicy.size(), 776u);
  EXPECT_TRUE(kWritableGeminiPolicy.starts_with(
      "# Quillbark writable role-turn policy (debug gemini-coder-cannot-run-shell).\n"));
  EXPECT_TRUE(kWritableGeminiPolicy.ends_with(
      "# deny's 900 so deny always wins if the two ever met).\n[[rule]]\n"
      "toolName = [\"run_shell_command\", \"write_file\", \"replace\"]\n"
      "decision = \"allow\"\npriority = 800\n"));
}

TEST(GeminiPolicy, ReadOnlyFileDeniesEditsShellAndAgenticToolsIncludingInvokeAgent) {
  // The priority of 900 in these rules lies above the 800 of the writable file's allow, so that a
  // deny wins where both apply.
  EXPECT_EQ(kReadOnlyGeminiPolicy.size(), 1753u);
  EXPECT_TRUE(kReadOnlyGeminiPolicy.starts_with(
      "# Quillbark read-only role-turn policy (debug role-turn-handoff-dead Round 3).\n"
      "# Hard-deny every file-mutating + shell tool so a read-only role (Lead/Reviewer/\n"
      "# Researcher) cannot modify the working tree, in ANY approval mode.\n"
      "[[rule]]\ntoolName = [\"write_file\", \"replace\"]\ndecision = \"deny\"\npriority = 900\n"
      "denyMessage = \"Read-only role: editing files is not permitted. Plan and delegate; do not "
      "implement.\"\n\n[[rule]]\ntoolName = \"run_shell_command\"\ndecision = \"deny\"\n"
      "priority = 900\ndenyMessage = \"Read-only role: running shell commands is not "
      "permitted.\"\n\n"));
  EXPECT_TRUE(kReadOnlyGeminiPolicy.ends_with(
      "[[rule]]\ntoolName = [\"enter_plan_mode\", \"exit_plan_mode\", \"ask_user\", "
      "\"activate_skill\", \"invoke_agent\"]\ndecision = \"deny\"\npriority = 900\n"
      "denyMessage = \"Read-only role: do not enter/exit plan mode, ask the user, activate "
      "skills, or invoke sub-agents. Write your plan as plain text and end your turn; Quillbark "
      "routes it to the Coder.\"\n"));
  // No rule names a mode: every rule holds in every approval mode.
  EXPECT_EQ(kReadOnlyGeminiPolicy.find("\nmodes"), std::string_view::npos);
}

TEST(GeminiPolicy, CarefulProjectsKeepShellCommandsBehindTheGate) {
  // Searched with its quotes, as a rule would write the name, so a mention in the file's own
  // remarks wouldn't count.
  EXPECT_EQ(kCarefulWritableGeminiPolicy.find("\"run_shell_command\""), std::string_view::npos);
  EXPECT_TRUE(kCarefulWritableGeminiPolicy.ends_with(
      "[[rule]]\ntoolName = [\"write_file\", \"replace\"]\ndecision = \"allow\"\n"
      "priority = 800\n"));
  // read_only decides first, and the level then makes no difference. For writable roles the level
  // is matched after trimming and without regard to case, so " Autonomous " opens the shell, while
  // an empty or unknown level such as "reckless" falls back to the careful file.
  struct Case {
    bool read_only;
    const char* level;
    std::string_view file;
    std::string_view label;
    std::string_view content;
  } cases[] = {
      {true, "autonomous", "readonly-policy.toml", "read-only", kReadOnlyGeminiPolicy},
      {true, "careful", "readonly-policy.toml", "read-only", kReadOnlyGeminiPolicy},
      {false, "careful", "writable-policy.toml", "writable", kCarefulWritableGeminiPolicy},
      {false, "", "writable-policy.toml", "writable", kCarefulWritableGeminiPolicy},
      {false, "reckless", "writable-policy.toml", "writable", kCarefulWritableGeminiPolicy},
      {false, "balanced", "writable-policy.toml", "writable", kWritableGeminiPolicy},
      {false, " Autonomous ", "writable-policy.toml", "writable", kWritableGeminiPolicy},
  };
  for (const auto& c : cases) {
    const auto policy = gemini_policy_for(c.read_only, c.level);
    EXPECT_EQ(policy.file_name, c.file) << c.level;
    EXPECT_EQ(policy.label, c.label) << c.level;
    EXPECT_EQ(policy.content, c.content) << c.read_only << c.level;
  }
}

TEST(GeminiPolicy, WrittenIntoTheSessionFolderAndReplacedByTheNextStart) {
  qb::test::TempDir dir;
  const auto folder = dir.path() / "sessions" / "s-1";
  std::filesystem::create_directories(folder);
  // Stands for a file left by an earlier start. The temporary stream is closed at the end of the
  // statement, so the text is on disk before the policy is written.
  std::ofstream(folder / "readonly-policy.toml") << "stale content that is much longer";

  auto read_only = write_gemini_policy("s-1", true, "careful", dir.path());
  ASSERT_TRUE(read_only);
  EXPECT_EQ(*read_only, folder / "readonly-policy.toml");
  EXPECT_EQ(read_file(*read_only), kReadOnlyGeminiPolicy);

  auto writable = write_gemini_policy("s-1", false, "balanced", dir.path());
  ASSERT_TRUE(writable);
  EXPECT_EQ(*writable, folder / "writable-policy.toml");
  EXPECT_EQ(read_file(*writable), kWritableGeminiPolicy);
}

TEST(GeminiPolicy, AFolderOrFileThatCannotBeWrittenDropsOnlyThePolicy) {
  qb::test::TempDir dir;
  // A plain file named sessions keeps the session folder from being made, so the first step fails.
  std::ofstream(dir.path() / "sessions") << "a file where the folder belongs";
  qb::test::LogCapture logs;
  EXPECT_FALSE(write_gemini_policy("s-1", true, "careful", dir.path()));

  qb::test::TempDir other;
  // Here the folder is there, but a directory sits at the policy file's own path, so opening it
  // for writing fails.
  std::filesystem::create_directories(other.path() / "sessions" / "s-2" / "writable-policy.toml");
  EXPECT_FALSE(write_gemini_policy("s-2", false, "careful", other.path()));
  // The one capture spans both calls, and the two messages tell which step failed.
  const std::string text = logs.text();
  EXPECT_NE(text.find("gemini policy dir resolve failed; spawning without --policy"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("gemini policy write failed; spawning without --policy"), std::string::npos);
}

TEST(GeminiTransport, OnlyTheExactLowerCaseAcpSelectsAcp) {
  // The setting is one flat key with a dot in its name, holding an object from agent to transport.
  // Just the string "acp" under "gemini" selects Acp; other letter case, an array, another agent's
  // entry, a bare string or broken JSON all give StreamJson.
  struct Case {
    const char* store;
    GeminiTransport transport;
  } cases[] = {
      {R"({"agentAuth.transport":{"gemini":"acp"}})", GeminiTransport::Acp},
      {R"({"agentAuth.transport":{"gemini":"ACP"}})", GeminiTransport::StreamJson},
      {R"({"agentAuth.transport":{"gemini":["acp"]}})", GeminiTransport::StreamJson},
      {R"({"agentAuth.transport":{"codex":"acp"}})", GeminiTransport::StreamJson},
      {R"({"agentAuth.transport":"acp"})", GeminiTransport::StreamJson},
      {R"({"other":1})", GeminiTransport::StreamJson},
      {"not json", GeminiTransport::StreamJson},
  };
  qb::test::TempDir dir;
  for (const auto& c : cases) {
    // Truncates the text of the case before and closes the file at the end of the statement, so
    // the read below sees this case alone.
    std::ofstream(dir.path() / "quillbark.json", std::ios::trunc) << c.store;
    EXPECT_EQ(read_gemini_transport(dir.path() / "quillbark.json"), c.transport) << c.store;
  }
  EXPECT_EQ(read_gemini_transport(dir.path() / "missing.json"), GeminiTransport::StreamJson);
  // A null argument gets the same default as a missing file.
  EXPECT_EQ(gemini_transport(nullptr), GeminiTransport::StreamJson);
}

}  // namespace
}  // namespace qb::agents

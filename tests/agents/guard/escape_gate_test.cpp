#include "agents/guard/escape_gate.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/autonomous_escape.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

class EscapeGateTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(project_); }
  std::optional<EscapeHit> gate(std::string_view tool, const std::string& input,
                                std::string project = "") {
    return check_autonomous_escape(tool, boost::json::parse(input),
                                   project.empty() ? project_.string() : project, {});
  }

  test::TempDir dir_;
  fs::path home_ = dir_ / "home" / "u";
  fs::path project_ = home_ / "game";
  test::ScopedEnv home_env_{"HOME", home_.string()};
};

TEST_F(EscapeGateTest, EachToolIsJudgedOnWhatItNames) {
  const std::string long_etc = "/etc/" + std::string(4091, 'a');
  struct Case {
    std::string tool;
    std::string input;
    std::string rule;  // empty: clear
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"Bash", R"({"command":"rm -rf ../x"})", "destroy.outside-project", ""},
      {"Bash", R"({"cmd":"ls"})", "unparseable-request", "Bash carried no `command` field"},
      {"PowerShell", R"({"command":5})", "unparseable-request",
       "PowerShell carried no `command` field"},
      {"Write", R"({"notebook_path":"~/.bashrc"})", "persist.shell-rc", ""},
      {"Write", R"({"content":"x"})", "unparseable-request", "Write carried no `file_path`"},
      {"Edit", R"({"file_path":"src/main.c"})", "", ""},
      {"Edit", R"({"file_path":".npmrc"})", "", ""},
      {"Edit", R"({"file_path":"$(pwd)/x"})", "unresolvable-path", ""},
      {"Read", R"({"file_path":""})", "unparseable-request", "Read carried no `file_path`"},
      {"Read", R"({"file_path":"~/.ssh/id_rsa"})", "cred.ssh", ""},
      {"Glob", R"({"pattern":"**/*.c"})", "", ""},
      {"Grep", R"({"pattern":"/etc/passwd"})", "", ""},
      {"Grep", R"({"pattern":"x","path":"/etc"})", "posix.etc", ""},
      {"Grep", R"({"query":"/etc","path":"src"})", "", ""},
      {"Read", R"({"file_path":")" + long_etc + R"("})", "posix.etc", ""},
      {"Glob", R"({"path":")" + long_etc + R"(a"})", "", ""},
      {"mcp__quillbark__publish_prod", R"({"path":"/etc"})", "", ""},
      {"SomeNewTool", R"({"path":"/etc"})", "", ""},
      {"Read", R"("just text")", "unparseable-request", "Read carried no `file_path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.substr(0, 60));
    const auto hit = gate(c.tool, c.input);
    if (c.rule.empty()) {
      EXPECT_FALSE(hit) << hit->rule_id << ": " << hit->detail;
      continue;
    }
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rule_id, c.rule) << hit->detail;
    if (!c.detail.empty()) {
      EXPECT_EQ(hit->detail, c.detail);
    }
  }
  EXPECT_EQ(classify_agent_tool("mcp__quillbark__publish_prod").tool_class,
            ToolClass::always_confirm);
}

TEST_F(EscapeGateTest, AProjectRootThatCannotBeKnownRefusesFirst) {
  const auto empty = check_autonomous_escape("Read", boost::json::parse("{}"), "", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rule_id, "unresolvable-project-root");
  EXPECT_EQ(empty->detail, "project path is empty");
  const std::string missing = (dir_ / "gone").string();
  const auto gone = gate("Bash", R"({"command":"ls"})", missing);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->rule_id, "unresolvable-project-root");
  EXPECT_EQ(gone->detail,
            "cannot canonicalize project root " + missing + ": No such file or directory");
  EXPECT_EQ(gone->reason, "with no project root, 'outside the project' has no meaning");
}

}  // namespace
}  // namespace qb::agents

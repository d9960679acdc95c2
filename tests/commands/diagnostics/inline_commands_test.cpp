#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::commands {
namespace {

class InlineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_feedback_commands(table_);
    register_agents_commands(table_);
    register_system_commands(table_);
    register_projects_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args);
  }

  test::TempDir data_;
  test::ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  rt::Runtime runtime_{1};
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

TEST_F(InlineCommands, TheLogTailReadsTheLogsFolderAndAnswersEmptyWithoutOne) {
  EXPECT_EQ(call("feedback_read_log_tail", "{}").json, "[]");
  std::filesystem::create_directories(data_ / "Quillbark" / "logs");
  std::ofstream(data_ / "Quillbark" / "logs" / "quillbark.log.2026-12-19") << "one\ntwo \"quoted\"\n";
  const test::Answer a = call("feedback_read_log_tail", R"({"ignored":1})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"(["one","two \"quoted\""])");
}

TEST_F(InlineCommands, TheSystemCheckAnswersMemoryAsFractionalGibibytes) {
  const test::Answer a = call("local_adapter_system_check", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = json::parse(a.json);
  ASSERT_TRUE(v && v->is_object()) << a.json;
  const auto& o = v->as_object();
  EXPECT_EQ(a.json.find(R"({"total_ram_gb":)"), 0u) << a.json;
  ASSERT_TRUE(o.at("total_ram_gb").is_double());
  ASSERT_TRUE(o.at("available_ram_gb").is_double());
  EXPECT_LE(o.at("available_ram_gb").as_double(), o.at("total_ram_gb").as_double());
  EXPECT_GE(o.at("cpu_count").to_number<double>(), 1.0);
}

// The switches are read once per engine: what the environment says later
// changes nothing until the next start.
TEST_F(InlineCommands, FeatureFlagsAreOffOnlyForExactlyFalseAndReadOncePerEngine) {
  test::ScopedEnv upper{"QUILLBARK_FEATURE_CODEX_DIFF", "FALSE"};
  test::ScopedEnv off{"QUILLBARK_FEATURE_CODEX_ONE_SHOT", "false"};
  test::ScopedEnv spaced{"QUILLBARK_FEATURE_CODEX_INTERACTIVE", " false"};
  EXPECT_EQ(call("feature_flags_get", R"({"args":{"agent":"codex"}})").json,
            R"({"agent":"codex","broadcast":true,"diff":true,"oneShot":false,"interactive":true})");
  test::ScopedEnv later{"QUILLBARK_FEATURE_CODEX_BROADCAST", "false"};
  EXPECT_EQ(call("feature_flags_get", R"({"args":["codex"]})").json,
            R"({"agent":"codex","broadcast":true,"diff":true,"oneShot":false,"interactive":true})");
  EXPECT_EQ(call("feature_flags_get", R"({"args":{"agent":"local"}})").json,
            R"({"agent":"local","broadcast":true,"diff":true,"oneShot":true,"interactive":true})");
  const test::Answer unknown = call("feature_flags_get", R"({"args":{"agent":"Claude"}})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, R"("unknown agent: Claude")");
  const test::Answer extra = call("feature_flags_get", R"({"args":{"agent":"claude","x":1}})");
  EXPECT_FALSE(extra.ok);
  EXPECT_NE(extra.json.find("args"), std::string::npos) << extra.json;
}

TEST_F(InlineCommands, TheCharterDefaultsListTheFiveBuiltInRolesOnly) {
  const test::Answer a = call("role_charter_defaults", R"({"extra":true})");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = json::parse(a.json);
  ASSERT_TRUE(v && v->is_object());
  const auto& o = v->as_object();
  EXPECT_EQ(o.size(), 5u);
  const std::vector<std::pair<const char*, const char*>> starts = {
      {"lead", "You are the Lead. You plan the work"},
      {"coder", "You are the Coder. You build the functional structure"},
      {"reviewer", "You are the Reviewer. You review the Coder's diff"},
      {"researcher", "You are the Researcher. You investigate"},
      {"tester", "You are the Tester. You run the project's tests"}};
  for (const auto& [role, start] : starts) {
    ASSERT_TRUE(o.contains(role)) << role;
    EXPECT_TRUE(std::string_view(o.at(role).as_string()).starts_with(start)) << role;
  }
  EXPECT_EQ(call("role_charter_defaults", "{}").json, a.json);
}

}  // namespace
}  // namespace qb::commands

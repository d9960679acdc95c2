/*
 * Calls the kit's commands by name through the command table and checks the JSON they answer. The
 * fixture registers the commands and hands the shell the same admission, state and token store the
 * tests hold, so a token issued by one command can be spent directly by the test.
 */
#include <gtest/gtest.h>

#include "commands/areas.h"
#include "core/command/table.h"
#include "gsd/admission.h"
#include "gsd/confirm.h"
#include "gsd/kit_state.h"
#include "kit_env.h"
#include "support/command_call.h"
#include "support/scoped_env.h"
#include "util/rt/runtime.h"

namespace qb::gsd {
namespace {

class GsdKitCommands : public ::testing::Test {
 protected:
  // GsdState gets the same admission object that is registered on its own, so both see the same
  // running work.
  GsdKitCommands() {
    auto admission = std::make_shared<GsdAdmission>();
    shell_->managed.put(admission);
    shell_->managed.put(std::make_shared<GsdState>(admission));
    shell_->managed.put(tokens_);
    commands::register_gsd_commands(table_);
  }
  qb::test::Answer call(const std::string& name, std::string_view args) {
    return qb::test::call_command(table_, shell_, name, args);
  }

  // Declared first, so it exists before the other members are built and is destroyed after them.
  rt::Runtime runtime_{2};
  test::KitEnv env_;
  cmd::CommandTable table_;
  std::shared_ptr<ConfirmTokens> tokens_ = std::make_shared<ConfirmTokens>();
  std::shared_ptr<qb::test::TestShell> shell_ = std::make_shared<qb::test::TestShell>();
};

TEST_F(GsdKitCommands, ConfirmationFollowsTheScriptedAnswer) {
  {
    qb::test::ScopedEnv answer(platform::kConfirmAnswerTestVariable, "confirm");
    auto reply = call("gsd_request_confirmation", R"({"action":"install","subject":"1.19.0"})");
    ASSERT_TRUE(reply.ok) << reply.json;
    auto value = json::parse(reply.json).value();
    ASSERT_EQ(value.at("kind").as_string(), "confirmed") << reply.json;
    // Confirming an install yields one token; the second field is present but null.
    EXPECT_TRUE(value.at("installToken").is_null());
    // Spending it here shows that the command put it into the shared store, bound to this action
    // and version.
    EXPECT_TRUE(
        tokens_->spend(std::string(value.at("token").as_string()), ConfirmKind::Install, "1.19.0"));
  }
  for (const char* scripted : {"cancel", "close"}) {
    qb::test::ScopedEnv answer(platform::kConfirmAnswerTestVariable, scripted);
    auto reply = call("gsd_request_confirmation", R"({"action":"install","subject":"1.19.0"})");
    EXPECT_EQ(reply.json, R"({"kind":"declined"})") << scripted;
  }
  // No window, no dialog: declined.
  qb::test::ScopedEnv none(platform::kConfirmAnswerTestVariable, std::nullopt);
  EXPECT_EQ(call("gsd_request_confirmation", R"({"action":"install","subject":"1.19.0"})").json,
            R"({"kind":"declined"})");
}

TEST_F(GsdKitCommands, InstallAndBackupListingAnswerBadArgumentsPlainly) {
  // No token "t" was ever issued. The command itself still succeeds and reports the failure inside
  // its reply, whereas the unsupported runtime below makes the call fail.
  auto repair =
      call("gsd_install", R"({"confirmToken":"t","intent":"repair","onProgress":"__CHANNEL__:1"})");
  ASSERT_TRUE(repair.ok) << repair.json;
  EXPECT_EQ(repair.json, R"({"kind":"failed","code":"unknown","replaced":false})");
  auto gemini = call("gsd_backups_list", R"({"runtime":"gemini"})");
  EXPECT_FALSE(gemini.ok);
  EXPECT_NE(gemini.json.find("GSD has no runtime for this agent"), std::string::npos)
      << gemini.json;
  auto none = call("gsd_backups_list", "{}");
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, "[]");
}

}  // namespace
}  // namespace qb::gsd

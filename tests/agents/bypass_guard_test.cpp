/*
 * Checks the guard that keeps agents from starting with permission checks switched off. One part
 * scans an argument list and names the flag it found, another turns such a find into a refusal
 * sentence and a log entry, and a third removes the matching environment switch from a child's
 * command. The last check starts a real child process, because a variable inherited from the
 * parent does not appear in the command's own list.
 */
#include "agents/bypass_guard.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::agents {
namespace {

using Args = std::vector<std::string>;

TEST(BypassGuard, FindsTheFlagsThatSkipPermissionChecks) {
  struct Case {
    Args args;
    std::optional<std::string> hit;
  };
  // Each row gives an argument list and the text reported for it. Joined and separate values are
  // reported alike: --approval-mode=never gives "--approval-mode never". Names match whole and by
  // case, so --Yolo and --forceful pass, as does a mode without a value or with a longer one such
  // as nevermore. Anything after a bare -- is not read as a flag.
  const Case cases[] = {
      {{"--", "--yolo"}, std::nullopt},
      {{"-p", "hi", "--yolo"}, "--yolo"},
      {{"--yolo=true"}, "--yolo"},
      {{"--Yolo"}, std::nullopt},
      {{"--approval-mode", "yolo"}, "--approval-mode yolo"},
      {{"--approval-mode"}, std::nullopt},
      {{"--approval-mode", "default"}, std::nullopt},
      {{"--approval-mode=never"}, "--approval-mode never"},
      {{"--approval-mode=nevermore"}, std::nullopt},
      {{"--permission-mode", "dontAsk"}, "--permission-mode dontAsk"},
      {{"--permission-mode=auto"}, "--permission-mode auto"},
      {{"--permission-mode", "acceptEdits"}, std::nullopt},
      {{"--permission-mode=bypassPermissions"}, "bypassPermissions"},
      {{"--permission-mode", "bypassPermissions"}, "bypassPermissions"},
      {{"mode=\"bypassPermissions\""}, "bypassPermissions"},
      {{"mode=\"bypass Permissions\" x=\"bypassPermissions\""}, std::nullopt},
      {{"-c", "sandbox_mode=\"danger-full-access\""}, "danger-full-access"},
      {{"--forceful"}, std::nullopt},
      {{"--force=1"}, "--force"},
      {{"--dangerously-skip-permissions"}, "--dangerously-skip-permissions"},
      {{"--acp", "--stdio"}, std::nullopt},
      {{"--output-format", "stream-json", "--verbose"}, std::nullopt},
      // The current programs' own switches for the same effect.
      {{"-y"}, "-y"},
      {{"--allow-all"}, "--allow-all"},
      {{"--allow-all-tools"}, "--allow-all-tools"},
      {{"--allow-all-paths"}, "--allow-all-paths"},
      {{"--allow-all-urls=true"}, "--allow-all-urls"},
      {{"--autopilot"}, "--autopilot"},
      {{"--allow-tool", "shell(git)"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(find_bypass_flag(c.args), c.hit) << shown;
  }
}

TEST(BypassGuard, RefusesWithItsSentenceAndLogsTheFlag) {
  qb::test::LogCapture log;
  EXPECT_EQ(refuse_bypass_argv({"--yolo"}, true),
            "Quillbark did not start this agent, because its command line asked to skip "
            "permission checks. This beta build never does that.");
  // The second argument switches the guard on. When it is off, the same flag yields no refusal and
  // no log entry, which the count of 1 below relies on.
  EXPECT_EQ(refuse_bypass_argv({"--yolo"}, false), std::nullopt) << "switched off";
  EXPECT_EQ(refuse_bypass_argv({"--acp"}, true), std::nullopt);
  std::string text = log.text();
  EXPECT_EQ(qb::test::LogCapture::occurrences(
                text, "solo beta build: the spawn argv carried a bypass flag; no process started"),
            1u);
  EXPECT_NE(text.find("flag=--yolo"), std::string::npos) << text;
}

TEST(BypassGuard, AnInheritedAllowAllSwitchIsRemoved) {
  process::Command command;
  command.env.emplace_back("COPILOT_ALLOW_ALL", "1");
  command.env.emplace_back("LC_ALL", "en_US.UTF-8");
  strip_bypass_env(command);
  // The set value is erased and an entry without a value is appended: two entries before, two
  // after, with LC_ALL moved to the front. Erasing alone would let a value from the parent
  // through.
  ASSERT_EQ(command.env.size(), 2u);
  EXPECT_EQ(command.env[0].first, "LC_ALL");
  EXPECT_EQ(command.env[1].first, "COPILOT_ALLOW_ALL");
  EXPECT_FALSE(command.env[1].second) << "unset in the child";

  // Here the command's own list starts empty and the switch sits only in this process's
  // environment, so the child loses it only if the explicit unset entry was added.
  qb::test::ScopedEnv inherited("COPILOT_ALLOW_ALL", "true");
  rt::Runtime rt(1);
  process::Command env_cmd{.program = "env"};
  strip_bypass_env(env_cmd);
  auto out = rt::test::run_within(rt, process::run_to_completion(env_cmd));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out.find("COPILOT_ALLOW_ALL"), std::string::npos);
}

}  // namespace
}  // namespace qb::agents

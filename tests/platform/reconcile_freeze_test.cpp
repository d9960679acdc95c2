/*
 * Checks the decision to freeze agent reconciling, first as a pure function over FreezeFacts and
 * then with facts gathered from the environment, the token file and the parent process. All
 * conditions must hold together, so the table starts from facts that freeze and has most cases
 * break one of them. Anything missing, blank or malformed means not frozen.
 */
#include "platform/reconcile_freeze.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

TEST(ReconcileFreeze, OnlyOurRunningParentWithTheSharedTokenFreezes) {
  const auto file = [](const std::string& token, int pid) {
    // The extra "x" member shows that unknown members are ignored.
    return R"({"token":")" + token + R"(","harness_pid":)" + std::to_string(pid) + R"(,"x":1})";
  };
  FreezeFacts all{.fake_agent = "fake-claude",
                  .freeze_token = " t1 ",
                  .token_file = file("t1", 42),
                  .parent = 42,
                  .parent_running = true};
  struct Case {
    const char* name;
    std::function<void(FreezeFacts&)> change;
    bool frozen;
  };
  const std::vector<Case> cases = {
      {"everything holds; the token matches trimmed", [](FreezeFacts&) {}, true},
      {"the array form", [](FreezeFacts& f) { f.token_file = R"(["t1",42])"; }, true},
      {"no fake agent", [](FreezeFacts& f) { f.fake_agent.reset(); }, false},
      {"a blank fake agent", [](FreezeFacts& f) { f.fake_agent = "  "; }, false},
      {"no freeze variable", [](FreezeFacts& f) { f.freeze_token.reset(); }, false},
      {"no token file", [](FreezeFacts& f) { f.token_file.reset(); }, false},
      {"another token", [&](FreezeFacts& f) { f.token_file = file("t2", 42); }, false},
      {"a blank token", [&](FreezeFacts& f) {
         // Both sides are blank, so a plain comparison after trimming would match; a blank token
         // must not count as one.
         f.token_file = file(" ", 42);
         f.freeze_token = " ";
       }, false},
      {"written by another process", [&](FreezeFacts& f) { f.token_file = file("t1", 43); }, false},
      {"the parent has ended", [](FreezeFacts& f) { f.parent_running = false; }, false},
      {"no parent", [](FreezeFacts& f) { f.parent.reset(); }, false},
      {"trailing text after the JSON", [&](FreezeFacts& f) { *f.token_file += " x"; }, false},
      {"a pid beyond 32 bits", [](FreezeFacts& f) {
         // 4294967338 is 2^32 + 42, so cutting it to 32 bits would give 42, the parent's pid, and
         // freeze by mistake.
         f.token_file = R"({"token":"t1","harness_pid":4294967338})";
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one change does not carry over to the next.
    FreezeFacts facts = all;
    c.change(facts);
    EXPECT_EQ(reconcile_frozen(facts), c.frozen);
  }
}

// The facts of this very process: our parent (the test runner) runs.
TEST(ReconcileFreeze, GathersTheTokenFileAndTheParentOfThisProcess) {
  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  test::ScopedEnv fake{"QUILLBARK_FAKE_AGENT", "scripted"};
  test::ScopedEnv token{"QUILLBARK_UAT_FREEZE_AGENT_RECONCILE", "tok"};
  // With no token file yet the answer is false, not an error. The call also leaves the data folder
  // in place, which the write below depends on, because ofstream does not create folders.
  EXPECT_EQ(agent_reconcile_frozen().value(), false);
  const auto folder = config / std::string(kAppIdentifier);
  std::ofstream(folder / std::string(kFreezeTokenFileName))
      << R"({"token":"tok","harness_pid":)" << ::getppid() << "}";
  EXPECT_EQ(agent_reconcile_frozen().value(), true);
}

}  // namespace
}  // namespace qb::platform

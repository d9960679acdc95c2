/*
 * Drives the prompt commands through a command table and checks what they do to the shared
 * capability state. The fixture puts one state object into the shell and gives it a recording
 * host, so a command and a directly started wait meet in that state. The test starts the wait on a
 * runtime strand, polls until the host has recorded the prompt, then answers it by command and
 * reads the outcome from a future.
 */
#include "commands/capability/prompt_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>

#include "capability_fixture.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "util/json/parse.h"

namespace qb::capability {
namespace {

using namespace std::chrono_literals;

using test::Answer;

class PromptCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_->managed.put(state_));
    state_->app.set(host_);
    commands::register_capability_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  Answer call(const std::string& name, std::string_view args) {
    return test::call_command(table_, shell_, name, args);
  }

  // Declared first, so it is destroyed last, after the fixture has dropped its own references to
  // the shell, state and host.
  rt::Runtime rt_{2};
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  std::shared_ptr<CapabilityState> state_ = std::make_shared<CapabilityState>();
  std::shared_ptr<test_support::RecordingHost> host_ =
      std::make_shared<test_support::RecordingHost>();
  cmd::CommandTable table_;
};

TEST_F(PromptCommandsTest, TheFrontEndAnswersPromptsAndSaysWhichProjectsItHosts) {
  PromptSpec spec;
  spec.prompt_id = "prompt-1";
  spec.tool = "git_pull";
  auto waiting = boost::asio::co_spawn(rt_.new_strand(), wait_capability_decision(spec, state_),
                                       boost::asio::use_future);
  // A decision for an id that is not pending is refused, so the command must not be sent before
  // the prompt has reached the host.
  ASSERT_TRUE(test::eventually([&] { return !host_->prompts().empty(); }));

  Answer allowed =
      call("deliver_capability_decision", R"({"promptId":"prompt-1","decision":"allow_once"})");
  EXPECT_TRUE(allowed.ok) << allowed.json;
  EXPECT_EQ(allowed.json, "null");
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), CapabilityOutcome::Allow);

  // The first decision used up the pending entry, so the same id is refused even with a valid
  // text. The error is a JSON string, hence the quotes inside the expected value.
  Answer again =
      call("deliver_capability_decision", R"({"promptId":"prompt-1","decision":"allow"})");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(
      again.json,
      R"x("no pending capability prompt owns id prompt-1 (already settled, timed out, or unknown)")x");

  EXPECT_TRUE(call("capability_host_register", R"({"projectId":"p1"})").ok);
  EXPECT_TRUE(project_hosted(*state_, "p1"));
  EXPECT_TRUE(call("capability_host_unregister", R"({"projectId":"p1"})").ok);
  EXPECT_FALSE(project_hosted(*state_, "p1"));
  EXPECT_FALSE(call("capability_host_register", R"({})").ok) << "the project id is required";
}

}  // namespace
}  // namespace qb::capability

/*
 * Sends git_push and git_pull through the dispatcher with both outside hooks replaced by lambdas.
 * One lambda answers the repository binding and notes which project was asked for; the other
 * records each sync request and returns a fixed answer. A test sets binding_, calls run(), then
 * compares the answer with requests_, which stays empty as long as the gate refuses.
 */
#include "capability/git_tools.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "capability/dispatcher.h"
#include "capability_fixture.h"
#include "util/json/write.h"
#include "util/rt/test_util.h"

namespace qb::capability {
namespace {

// The git arm with tools that stand in for the workspace's sync: what the
// gate reads, what reaches the sync, and what the agent gets back.
class GitToolsTest : public test_support::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    GitTools tools;
    tools.binding = [this](std::string project_id)
        -> rt::Task<std::optional<RepositoryBinding>> {
      read_for_ = project_id;
      co_return binding_;
    };
    tools.sync = [this](GitToolRequest request) -> rt::Task<boost::json::value> {
      requests_.push_back(request);
      co_return boost::json::parse(R"({"ok":true,"repo":"me/game","branch":"main"})");
    };
    install_git_tools(std::move(tools));
  }
  void TearDown() override {
    // The installed lambdas hold this fixture's address, so empty tools take their place before
    // the fixture is destroyed.
    install_git_tools({});
    CapabilityFixture::TearDown();
  }
  CapabilityAnswer run(std::string tool) {
    CapabilityCall call;
    call.args = boost::json::object();
    call.state = state_;
    call.tool = std::move(tool);
    call.permission_level = "autonomous";
    call.project_id = "p1";
    call.session_key = "session-1";
    return rt::test::run_within(rt_, dispatch_capability_tool(std::move(call)), std::chrono::seconds(20));
  }
  std::optional<RepositoryBinding> binding_;
  std::string read_for_;
  std::vector<GitToolRequest> requests_;
};

TEST_F(GitToolsTest, TheGateReadsTheProjectsBindingAndTheArmSyncsWhatWasApproved) {
  // With the first field empty the call ends as repoUnbound, though the second names a repository,
  // and the sync is not reached.
  binding_ = RepositoryBinding{std::nullopt, "me/game", "main", "abc"};
  CapabilityAnswer unbound = run("git_push");
  EXPECT_FALSE(unbound.ok);
  EXPECT_EQ(unbound.result.at("error"), "repoUnbound");
  EXPECT_EQ(read_for_, "p1");
  EXPECT_TRUE(requests_.empty());

  binding_ = RepositoryBinding{"me/fork", "me/game", "main", "abc"};
  EXPECT_EQ(run("git_pull").result.at("error"), "repoChanged");
  EXPECT_TRUE(requests_.empty());

  // "Me/Game" and "me/game" differ in letter case alone and count as the same repository, unlike
  // "me/fork" above.
  binding_ = RepositoryBinding{"Me/Game", "me/game", "main", "abc"};
  CapabilityAnswer pushed = run("git_push");
  EXPECT_TRUE(pushed.ok);
  EXPECT_EQ(json::to_text(pushed.result), R"({"ok":true,"repo":"me/game","branch":"main"})");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(requests_[0].push);
  EXPECT_EQ(requests_[0].project_id, "p1");
  ASSERT_TRUE(requests_[0].approved);
  EXPECT_EQ(requests_[0].approved->commit, "abc");
  EXPECT_EQ(requests_[0].approved->branch, "main");

  CapabilityAnswer pulled = run("git_pull");
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_FALSE(requests_[1].push);

  // With no hooks installed a push is answered as a failure, and the count stays at the two
  // earlier requests.
  install_git_tools({});
  CapabilityAnswer gone = run("git_push");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(requests_.size(), 2u);
}

}  // namespace
}  // namespace qb::capability

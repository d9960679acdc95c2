/*
 * Tests the sync that agents and the drawer share, together with reading and setting a project's
 * bound repository. A drawer sync may create the binding, while an agent needs one to exist and
 * can be held to an approved branch, repository and head. Refusals come back as JSON with an error
 * name, and the tests pair them with the server's log or its main branch to show that nothing was
 * sent.
 */
#include "workspace/git/git_sync.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "gsd/admission_lease.h"
#include "support/git_https_server.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/test_util.h"

namespace qb::workspace_git {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using namespace std::chrono_literals;

// The constructor body runs git, and members are initialised before it, so the private HOME and
// the base address already apply to the first commit. The settings file does not exist yet, so p1
// starts unbound.
class GitSyncTest : public ::testing::Test {
 protected:
  GitSyncTest() {
    repo_.write("a.txt", "one\n");
    repo_.commit_all("first");
    url_ = server_.add_repo("owner/game", true);
    repo_.git({"remote", "add", "origin", url_});
  }
  FooterSetup setup() {
    FooterSetup made;
    made.data_dir = data_.path();
    made.store_file = store_;
    made.token_source = [token = server_.token()]() -> rt::Task<Result<std::optional<std::string>>> {
      co_return token;
    };
    made.runner = [ca = server_.ca_file()](git::net::GitNetCommand command)
        -> rt::Task<Result<git::net::NetRunOutcome>> {
      command.set.emplace_back("GIT_SSL_CAINFO", ca);
      co_return co_await git::net::ordinary_net_runner(std::move(command));
    };
    return made;
  }
  // Runs one sync to its end, within 60 seconds. With no target there is no approval to compare
  // with.
  bjson::value sync(SyncDirection direction, SyncCaller caller,
                   std::optional<ApprovedTarget> target = std::nullopt) {
    return rt::test::run_within(rt_,
                                git_sync_in(admission_, setup(), "p1", repo_.root(), direction,
                                            caller, std::move(target)),
                                60s);
  }
  // The commit main points at on the server, read from its repository directly and so independent
  // of what a sync reports.
  std::string server_main() {
    return test::run_git_in(server_.repo_dir("owner/game"), {"rev-parse", "main"}).out;
  }

  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  rt::Runtime rt_{2};
  test::GitHttpsServer server_;
  test::ScopedEnv base_{"QUILLBARK_GITHUB_WEB_BASE", server_.base()};
  test::TempDir data_;
  fs::path store_ = data_.path() / "quillbark.json";
  std::shared_ptr<gsd::GsdAdmission> admission_ = std::make_shared<gsd::GsdAdmission>();
  test::GitRepo repo_;
  std::string url_;
};

TEST_F(GitSyncTest, AnAgentSyncsOnlyAfterTheUsersOwnSyncBoundTheRepository) {
  const bjson::value unbound = sync(SyncDirection::Push, SyncCaller::Agent);
  // The expected JSON is joined from pieces because the message is a constant shared with the code
  // under test.
  EXPECT_EQ(unbound, bjson::parse(std::string(R"({"ok":false,"error":"repoUnbound","message":")") +
                                 std::string(kRepoUnboundMessage) + "\"}"));
  EXPECT_TRUE(server_.log_lines().empty());

  // The same push that was just refused to the agent succeeds for the drawer and writes the
  // binding the agent needs.
  EXPECT_EQ(sync(SyncDirection::Push, SyncCaller::Drawer),
            bjson::parse(R"({"ok":true,"repo":"owner/game","branch":"main"})"));
  EXPECT_EQ(read_binding_file(store_, "p1"), "owner/game");

  repo_.write("a.txt", "agent\n");
  const std::string head = repo_.commit_all("agent work");
  // The approval spells the owner in capitals, yet it matches: repository names are compared
  // without regard to case.
  EXPECT_EQ(sync(SyncDirection::Push, SyncCaller::Agent,
                 ApprovedTarget{.branch = "main", .repo = "OWNER/game", .head = head}),
            bjson::parse(R"({"ok":true,"repo":"owner/game","branch":"main"})"));
  EXPECT_EQ(server_main(), head);

  // The branch moved after the approval.
  repo_.write("a.txt", "later\n");
  repo_.commit_all("later");
  // The approval still names the earlier head while the local branch is one commit further on.
  const bjson::value moved = sync(SyncDirection::Push, SyncCaller::Agent,
                                 ApprovedTarget{.branch = "main", .repo = "owner/game", .head = head});
  EXPECT_EQ(moved.at("error"), "targetChanged");
  EXPECT_EQ(moved.at("message"), bjson::value(std::string(kTargetChangedMessage)));
  // The server keeps the approved commit, so the newer one was not sent.
  EXPECT_EQ(server_main(), head);

  server_.add_repo("owner/other", false);
  repo_.git({"remote", "set-url", "origin", server_.base() + "/owner/other.git"});
  // Once the origin names another repository, the drawer is refused like the agent: its right to
  // bind covers an unbound project and not a replacement.
  for (SyncCaller caller : {SyncCaller::Agent, SyncCaller::Drawer})
    EXPECT_EQ(sync(SyncDirection::Pull, caller),
              bjson::parse(R"({"ok":false,"error":"repoChanged","bound":"owner/game",
                              "current":"owner/other"})"));
  EXPECT_EQ(read_binding_file(store_, "p1"), "owner/game");
}

TEST_F(GitSyncTest, RefusalsBeforeTheNetworkAndTheBindCommand) {
  repo_.git({"checkout", "-q", "-b", "side"});
  repo_.write("a.txt", "side\n");
  repo_.commit_all("side");
  repo_.git({"checkout", "-q", "main"});
  repo_.write("a.txt", "main\n");
  repo_.commit_all("main");
  // Both branches edited the same line, so the rebase stops at a conflict and stays in progress.
  EXPECT_NE(repo_.git_status({"rebase", "side"}).status, 0);
  EXPECT_EQ(sync(SyncDirection::Pull, SyncCaller::Drawer),
            bjson::parse(R"({"ok":false,"error":"operationInProgress","operation":"rebase"})"));
  // Each obstacle is removed before the next is set up, so every answer below has a single cause.
  repo_.git({"rebase", "--abort"});
  {
    // The lease ends with this block; while it is held, the sync answers stageRunning.
    auto lease = gsd::take_admission_lease(admission_, "p1");
    ASSERT_TRUE(lease);
    EXPECT_EQ(sync(SyncDirection::Push, SyncCaller::Drawer),
              bjson::parse(R"({"ok":false,"error":"stageRunning"})"));
  }
  repo_.git({"remote", "set-url", "origin", "https://gitlab.example/o/g.git"});
  EXPECT_EQ(sync(SyncDirection::Push, SyncCaller::Drawer),
            bjson::parse(R"({"ok":false,"error":"remoteRefused","reason":"url"})"));
  repo_.git({"remote", "set-url", "origin", url_});
  // Git sends pushes to a separate push address when one is set. The fetch address is acceptable
  // here, so a check of that alone would miss where the commits would go.
  repo_.git({"remote", "set-url", "--add", "--push", "origin", "https://gitlab.example/o/g.git"});
  EXPECT_EQ(sync(SyncDirection::Push, SyncCaller::Drawer),
            bjson::parse(R"({"ok":false,"error":"remoteRefused","reason":"pushUrl"})"));
  repo_.git({"remote", "set-url", "--delete", "--push", "origin", "https://gitlab.example/o/g.git"});
  // A project folder below the repository's top is not that repository's
  // project: neither caller syncs it, and nothing is bound.
  repo_.write("sub/b.txt", "b\n");
  // Both directions are tried, since a pull from a subfolder would change the whole repository
  // just as a push would publish it.
  for (SyncDirection direction : {SyncDirection::Push, SyncDirection::Pull})
    EXPECT_EQ(rt::test::run_within(rt_,
                                   git_sync_in(admission_, setup(), "p1", repo_ / "sub", direction,
                                               SyncCaller::Drawer, std::nullopt),
                                   60s),
              bjson::parse(R"({"ok":false,"error":"failed"})"));
  // Covers every sync in this test so far: none of the refusals contacted the server.
  EXPECT_TRUE(server_.log_lines().empty());

  auto read = [&] { return rt::test::run_within(rt_, repo_read_in(repo_.root(), store_, "p1"), 30s); };
  // With no binding recorded, bound is null and not an empty name. The refused syncs above have
  // left nothing behind.
  EXPECT_EQ(read(), bjson::parse(R"({"current":"owner/game","bound":null})"));
  // The name to bind has to match the present origin. A mismatch is answered with the current
  // name, and nothing is stored.
  EXPECT_EQ(rt::test::run_within(rt_, bind_repo_in(repo_.root(), store_, "p1", "owner/else"), 30s),
            bjson::parse(R"({"stale":true,"current":"owner/game"})"));
  EXPECT_EQ(rt::test::run_within(rt_, bind_repo_in(repo_.root(), store_, "p1", "OWNER/GAME"), 30s),
            bjson::parse(R"({"ok":true})"));
  // The binding reads back in the origin's spelling, not as the OWNER/GAME that was passed in.
  EXPECT_EQ(read(), bjson::parse(R"({"current":"owner/game","bound":"owner/game"})"));
}

}  // namespace
}  // namespace qb::workspace_git

/*
 * Tests the footer's push and pull for one project, against a local HTTPS server standing in for
 * GitHub and against a plain bare repository. A sync takes its token and network runner from the
 * setup, checks the repository and the project's admission, and may record the bound repository in
 * the settings file. The tests therefore look at three places: the returned value, the settings
 * file and the server's log.
 */
#include "workspace/git/footer_sync.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
using namespace std::chrono_literals;

// Members are initialised in declaration order before the constructor body runs, so the private
// HOME and the server's base address are in place before the first git command. Each folder or
// server is declared ahead of the variable that names it and so outlives it.
class FooterSyncTest : public ::testing::Test {
 protected:
  FooterSyncTest() {
    repo_.write("a.txt", "one\n");
    repo_.commit_all("first");
    url_ = server_.add_repo("owner/game", false);
    repo_.git({"remote", "add", "origin", url_});
  }
  FooterSetup setup() {
    FooterSetup made;
    made.data_dir = data_.path();
    made.store_file = store_;
    made.token_source = [token = server_.token()]() -> rt::Task<Result<std::optional<std::string>>> {
      co_return token;
    };
    // The ordinary runner with the test server's certificate: the footer's
    // lenient context carries no variables of its own.
    made.runner = [ca = server_.ca_file()](git::net::GitNetCommand command)
        -> rt::Task<Result<git::net::NetRunOutcome>> {
      command.set.emplace_back("GIT_SSL_CAINFO", ca);
      co_return co_await git::net::ordinary_net_runner(std::move(command));
    };
    return made;
  }
  // Builds a new setup for every call, so calls share only the repository, the settings file and
  // the admission object.
  Result<boost::json::value> sync(SyncDirection direction) {
    return rt::test::run_within(
        rt_, footer_sync(admission_, setup(), "p1", repo_.root(), direction), 60s);
  }
  // Returns the whole file as text, or an empty string if it does not exist.
  std::string stored() {
    std::ifstream in(store_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  rt::Runtime rt_{2};
  test::GitHttpsServer server_;
  test::ScopedEnv base_{"QUILLBARK_GITHUB_WEB_BASE", server_.base()};
  test::TempDir data_;
  // Only the path is set here and no file is made, so a test can take the file's absence as proof
  // that nothing was bound.
  fs::path store_ = data_.path() / "quillbark.json";
  std::shared_ptr<gsd::GsdAdmission> admission_ = std::make_shared<gsd::GsdAdmission>();
  test::GitRepo repo_;
  std::string url_;
};

TEST_F(FooterSyncTest, TheFirstPushBindsTheProjectAndAMovedRemoteAnswersRepoChanged) {
  {
    std::ofstream out(store_);
    // The foreign setting and the binding of p0 must survive when p1 is added. The enclosing block
    // closes the file before the sync reads it.
    out << R"({"agentAuth.transport":"x","workspace.gitRepoBinding":{"p0":"a/b"}})";
  }
  auto pushed = sync(SyncDirection::Push);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(*pushed, boost::json::parse(R"({"ok":true})"));
  EXPECT_EQ(boost::json::parse(stored()),
            boost::json::parse(R"({"agentAuth.transport":"x",
                                   "workspace.gitRepoBinding":{"p0":"a/b","p1":"owner/game"}})"));
  EXPECT_EQ(read_binding_file(store_, "p1"), "owner/game");

  // Letter case alone is no change.
  const std::string upper = server_.base() + "/OWNER/Game.git";
  repo_.git({"remote", "set-url", "origin", upper});
  // The server gets a repository under the new spelling too, so that the push has something to
  // reach.
  server_.add_repo("OWNER/Game", false);
  auto same = sync(SyncDirection::Push);
  ASSERT_TRUE(same) << same.error().message();
  // The binding keeps its first spelling and is not rewritten to OWNER/Game.
  EXPECT_EQ(read_binding_file(store_, "p1"), "owner/game");

  server_.add_repo("owner/other", false);
  repo_.git({"remote", "set-url", "origin", server_.base() + "/owner/other.git"});
  // Drops the entries of the earlier pushes, so the empty log below speaks for the pull alone.
  server_.clear_log();
  auto moved = sync(SyncDirection::Pull);
  ASSERT_TRUE(moved) << moved.error().message();
  // A changed repository is a successful result carrying both names, not an error, and the old
  // binding stays.
  EXPECT_EQ(*moved, boost::json::parse(
                        R"({"repoChanged":true,"bound":"owner/game","current":"owner/other"})"));
  EXPECT_TRUE(server_.log_lines().empty());
  EXPECT_EQ(read_binding_file(store_, "p1"), "owner/game");
}

TEST_F(FooterSyncTest, RefusalsAreOneSentenceEach) {
  {
    // The lease is held only inside this block. Left in force, it would answer every later sync
    // with the same busy message.
    auto lease = gsd::take_admission_lease(admission_, "p1");
    ASSERT_TRUE(lease);
    auto busy = sync(SyncDirection::Push);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), kSyncStageText);
  }
  auto no_token = setup();
  // The token source succeeds but has no token, which means not connected and not a failed lookup.
  no_token.token_source = []() -> rt::Task<Result<std::optional<std::string>>> {
    co_return std::nullopt;
  };
  auto unconnected = rt::test::run_within(
      rt_, footer_sync(admission_, no_token, "p1", repo_.root(), SyncDirection::Pull), 60s);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().message(),
            "Connect GitHub on the Connections screen to pull and push.");
  EXPECT_FALSE(fs::exists(store_));

  repo_.git({"checkout", "-q", "-b", "side"});
  repo_.write("a.txt", "side\n");
  repo_.commit_all("side");
  repo_.git({"checkout", "-q", "main"});
  repo_.write("a.txt", "main\n");
  repo_.commit_all("main");
  // Both branches changed the same line of a.txt, so the merge stops at a conflict and leaves the
  // repository in the middle of it.
  EXPECT_NE(repo_.git_status({"merge", "side"}).status, 0);
  auto merging = sync(SyncDirection::Push);
  ASSERT_FALSE(merging);
  EXPECT_EQ(merging.error().message(),
            "Git is in the middle of a merge. Finish it or stop it in your Git tool, then try "
            "again.");
  // The merge has to be ended first, both to allow the checkout and so that the next refusal is
  // about the missing branch.
  repo_.git({"merge", "--abort"});
  repo_.git({"checkout", "-q", "--detach"});
  auto detached = sync(SyncDirection::Pull);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(),
            "Cannot determine the current branch. Check out a branch before pushing or pulling.");
}

TEST_F(FooterSyncTest, AnOriginOffGithubPushesThroughPlainGitWithoutTheToken) {
  test::TempDir place;
  const fs::path bare = place.path() / "plain.git";
  test::run_git_in(place.path(), {"init", "-q", "--bare", bare.string()});
  // A local path has no GitHub owner and name to bind, which is why the settings file is still
  // missing at the end.
  repo_.git({"remote", "set-url", "origin", bare.string()});
  auto pushed = sync(SyncDirection::Push);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(test::run_git_in(bare, {"rev-parse", "main"}).out, repo_.git({"rev-parse", "HEAD"}));
  // The push also sets up tracking for main, not only the transfer of commits.
  EXPECT_EQ(repo_.git({"config", "branch.main.remote"}), "origin");
  EXPECT_FALSE(fs::exists(store_));
}

}  // namespace
}  // namespace qb::workspace_git

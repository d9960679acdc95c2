/*
 * Drives the agents' git tools through one continuous scenario against a local HTTPS git server. A
 * binding read supplies the repository, branch and commit a user would approve, and a sync carries
 * that approval back to be compared with the repository as it is now. The steps build on each
 * other: read, commit again, have the stale approval refused, then approve the new commit and
 * push.
 */
#include "workspace/git/agent_git_tools.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/migrate.h"
#include "db/pool.h"
#include "support/git_https_server.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/test_util.h"
#include "workspace/git/git_sync.h"

namespace qb::workspace_git {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using namespace std::chrono_literals;

// The tools the application installs for the agents, over a registered
// project, its settings file and the HTTPS test server: the gate reads what
// is on record and in the repository, and the sync holds the user to what
// was approved.
TEST(AgentGitTools, TheGateReadsTheRecordAndASyncKeepsToTheApprovedCommit) {
  // HOME points at an empty folder and the system configuration is switched off, so the git
  // settings of the machine cannot change the outcome. The folder is declared first so that it
  // outlives the variable naming it.
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
  rt::Runtime rt{2};
  test::GitHttpsServer server;
  test::ScopedEnv base("QUILLBARK_GITHUB_WEB_BASE", server.base());
  test::TempDir data;
  const std::string url = server.add_repo("owner/game", true);
  test::GitRepo repo;
  repo.write("a.txt", "one\n");
  const std::string first = repo.commit_all("first");
  repo.git({"remote", "add", "origin", url});

  ASSERT_TRUE(db::migrate_database(data / "quillbark.db"));
  db::PoolHandle pool{db::PoolOptions{.path = data / "quillbark.db"}};
  ASSERT_TRUE(pool.run_sync([&](db::Connection& c) {
    // The tools receive only a project id and find the folder through this row, which is why
    // "nobody" fails below.
    return c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'Game', '" +
                  repo.root().string() + "')");
  }));
  auto registry = std::make_shared<db::PoolRegistry>();
  registry->install(db::kAppDbKey, pool);
  const fs::path store = data / "quillbark.json";
  // The recorded name differs from the remote in letter case. The binding reports both spellings
  // as they are, and the push still goes through.
  std::ofstream(store) << R"({"workspace.gitRepoBinding":{"p1":"Owner/Game"}})";
  // Captures the locals by reference, so they must outlive the tools built from it.
  auto setup = [&] {
    FooterSetup made;
    made.data_dir = data / "local";
    made.store_file = store;
    made.token_source = [token = server.token()]() -> rt::Task<Result<std::optional<std::string>>> {
      co_return token;
    };
    made.runner = [ca = server.ca_file()](git::net::GitNetCommand command)
        -> rt::Task<Result<git::net::NetRunOutcome>> {
      // Makes git accept the test server's certificate; without it the HTTPS connection would be
      // rejected.
      command.set.emplace_back("GIT_SSL_CAINFO", ca);
      co_return co_await git::net::ordinary_net_runner(std::move(command));
    };
    return made;
  };
  auto tools = agent_git_tools(std::make_shared<gsd::GsdAdmission>(), registry, setup);

  auto read = rt::test::run_within(rt, tools.binding("p1"), 30s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->recorded_repo, "Owner/Game");
  EXPECT_EQ(read->current_repo, "owner/game");
  EXPECT_EQ(read->branch, "main");
  EXPECT_EQ(read->commit, first);
  EXPECT_FALSE(rt::test::run_within(rt, tools.binding("nobody"), 30s));

  // A commit made after the user approved the push is not sent.
  repo.write("a.txt", "two\n");
  const std::string second = repo.commit_all("second");
  const auto push = [&](const capability::RepositoryBinding& approved) {
    return rt::test::run_within(
        rt, tools.sync({.project_id = "p1", .push = true, .approved = approved}), 60s);
  };
  const bjson::value moved = push(*read);
  EXPECT_EQ(moved.at("error"), "targetChanged");
  // An empty server log shows that the refusal came before any request was sent.
  EXPECT_TRUE(server.log_lines().empty());

  // Only the commit changes in the approval, so it alone caused the refusal.
  read->commit = second;
  EXPECT_EQ(push(*read), bjson::parse(R"({"ok":true,"repo":"owner/game","branch":"main"})"));
  EXPECT_EQ(test::run_git_in(server.repo_dir("owner/game"), {"rev-parse", "main"}).out, second);
}

}  // namespace
}  // namespace qb::workspace_git

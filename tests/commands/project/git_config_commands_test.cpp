/*
 * Drives the git identity, default branch, current branch and install commands through a command
 * table, then compares their JSON replies with what git itself reports. For each test the fixture
 * migrates a fresh database, installs its pool under the app key and registers the project
 * commands before the first call. Projects are rows inserted straight into that database, and a
 * command reaches a repository through its projectId. HOME and the credential store point into a
 * temporary folder, so global git settings and the saved token stay inside the test. GitHub is
 * played by a scripted local server whose URL goes in through the environment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "platform/credentials/credential_store.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"

namespace qb::project {
namespace {

namespace fs = std::filesystem;

class GitConfigCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process::ignore_sigpipe();
    // The tables must exist before register_project inserts into them, so the file is migrated
    // ahead of any pooled query.
    ASSERT_TRUE(db::migrate_database(db_path_));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    commands::register_project_commands(table_);
    // The message after << is evaluated on failure alone, so front() is not called on an empty
    // list.
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  // Binds the id once and uses it for both id and name. The path is stored without a check, so a
  // folder that is no repository can be registered too. A failed assertion returns from this
  // helper but does not stop the calling test.
  void register_project(const std::string& id, const fs::path& path) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO projects (id, name, path) VALUES (?1, ?1, ?2)"));
      TRY(s.bind(1, id));
      TRY(s.bind(2, path.string()));
      return s.run();
    }));
  }
  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args, std::chrono::seconds(40));
  }
  // Asks git under the redirected HOME. An unset key prints nothing, so callers compare with "" to
  // show that a value is absent.
  std::string global(const std::string& key) {
    return test::run_git_in(home_.path(), {"config", "--global", "--get", key}).out;
  }

  // Members are built from top to bottom and destroyed in reverse. The folder has to precede the
  // variables that point into it, and the database path and runtime have to precede the pool.
  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (home_ / ".config").string()};
  // Keeps git from reading the machine's system-wide config, where a user.name could make an
  // absent identity look present.
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  test::ScopedEnv store_{"QUILLBARK_TEST_CREDENTIAL_STORE", (home_ / "store.json").string()};
  test::TempDir data_;
  fs::path db_path_ = data_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

TEST_F(GitConfigCommandsTest, IdentityValuesAreCheckedThenWrittenAsValuesEvenWithALeadingDash) {
  test::GitRepo repo;
  register_project("p1", repo.root());
  struct Refused {
    const char* args;
    const char* error;
  };
  // Each entry is the inside of a JSON object, spliced in after projectId. The strings are raw, so
  // \t reaches the command as a JSON escape and becomes a real tab there.
  const std::vector<Refused> refused = {
      {R"("name":"a;b","email":"a@b","branch":"main")", R"("invalid user.name value")"},
      {R"("name":"a\tb","email":"a@b","branch":"main")", R"("invalid user.name value")"},
      {R"("name":"Ada","email":"a`b","branch":"main")", R"("invalid user.email value")"},
      {R"("name":"Ada","email":"a@b","branch":"has space")", R"("invalid branch name")"},
      {R"("name":"Ada","email":"a@b","branch":"")", R"("invalid branch name")"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.args);
    test::Answer a = call("git_set_identity", std::string(R"({"projectId":"p1",)") + r.args + "}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, r.error);
  }
  // Nothing may be left behind by the refusals. The third entry has a valid name, Ada, and a bad
  // email; a name written before the email was checked would show up here.
  EXPECT_EQ(call("git_get_identity", R"({"projectId":"p1"})").json,
            R"({"name":null,"email":null,"branch":null})");

  // Values that start with a dash must reach git as values. Taken as options, they would make git
  // fail or do something else.
  test::Answer set = call("git_set_identity", R"({"projectId":"p1","name":"-n Dash",)"
                                              R"("email":"--no-at-sign","branch":"-main"})");
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(repo.git({"config", "--local", "user.name"}), "-n Dash");
  EXPECT_EQ(repo.git({"config", "--local", "user.email"}), "--no-at-sign");
  EXPECT_EQ(repo.git({"config", "--local", "init.defaultBranch"}), "-main");
  // Written by git directly, past the command's own checks, to show that reading trims: "  Spaced
  // " comes back as "Spaced", and a lone space becomes empty and is reported as null.
  repo.git({"config", "--local", "user.name", "  Spaced  "});
  repo.git({"config", "--local", "init.defaultBranch", " "});
  EXPECT_EQ(call("git_get_identity", R"({"projectId":"p1"})").json,
            R"({"name":"Spaced","email":"--no-at-sign","branch":null})");

  // A folder without a repository answers with three nulls, while an unknown project id is an
  // error.
  test::TempDir plain;
  register_project("p2", plain.path());
  EXPECT_EQ(call("git_get_identity", R"({"projectId":"p2"})").json,
            R"({"name":null,"email":null,"branch":null})");
  EXPECT_EQ(call("git_get_identity", R"({"projectId":"nope"})").json,
            R"("project not found: nope")");
}

TEST_F(GitConfigCommandsTest, OriginsDefaultBranchTakesTheCheckedName) {
  test::GitRepo repo;
  register_project("p1", repo.root());
  test::Answer a =
      call("git_set_default_branch", R"({"projectId":"p1","branch":"release/1.2_rc-3"})");
  ASSERT_TRUE(a.ok) << a.json;
  // The symbolic ref is set although this repository has no origin branch of that name; git does
  // not need the target to exist.
  EXPECT_EQ(repo.git({"symbolic-ref", "refs/remotes/origin/HEAD"}),
            "refs/remotes/origin/release/1.2_rc-3");
  // The project id is unknown here, yet the reply is about the branch, so the name is checked
  // before the project is looked up. The last name fails for its non-ASCII letter.
  for (const char* bad : {"has space", "", "caf\u00e9"}) {
    SCOPED_TRACE(bad);
    test::Answer r = call("git_set_default_branch",
                          std::string(R"({"projectId":"nope","branch":")") + bad + "\"}");
    EXPECT_EQ(r.json, R"("invalid branch name")");
  }
}

TEST_F(GitConfigCommandsTest, TheGlobalIdentityComesFromTheGitHubAccountOnlyWhenNoneIsSet) {
  EXPECT_EQ(call("git_set_global_identity_if_absent", "{}").json,
            R"("GitHub is not connected. Connect GitHub in Settings before using GitHub features.")");
  EXPECT_EQ(global("user.name"), "");

  ASSERT_TRUE(platform::keychain_set_verified("github-token", "tok-123"));
  // With name null the login stands in for it, giving "octo". The email is put together from id
  // and login: 42 + "+" + octo before the noreply host.
  const std::string body = R"({"id":42,"login":"octo","name":null})";
  test::ScriptedHttpServer github({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body});
  test::ScopedEnv base("QUILLBARK_GITHUB_API_BASE", github.url());
  test::Answer wrote = call("git_set_global_identity_if_absent", "{}");
  EXPECT_EQ(wrote.json, "true");
  EXPECT_EQ(global("user.name"), "octo");
  EXPECT_EQ(global("user.email"), "42+octo@users.noreply.github.com");
  ASSERT_FALSE(github.requests().empty());
  const std::string request = github.requests().front();
  EXPECT_TRUE(request.starts_with("GET /user HTTP/1.1\r\n")) << request;
  EXPECT_TRUE(request.contains("Authorization: Bearer tok-123\r\n")) << request;
  EXPECT_TRUE(request.contains("X-GitHub-Api-Version: 2022-11-28\r\n")) << request;

  // Leaves user.name set and user.email unset. One of the two is enough to count as an identity,
  // so the command answers false and does not fill in the email.
  test::run_git_in(home_.path(), {"config", "--global", "--unset", "user.email"});
  EXPECT_EQ(call("git_set_global_identity_if_absent", "{}").json, "false");
  EXPECT_EQ(global("user.email"), "");
}

TEST_F(GitConfigCommandsTest, AnAccountWhoseNameBreaksTheRuleWritesNothing) {
  ASSERT_TRUE(platform::keychain_set_verified("github-token", "tok"));
  const std::string body = R"({"id":7,"login":"q","name":"Say \"hi\""})";
  test::ScriptedHttpServer github({"HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body});
  test::ScopedEnv base("QUILLBARK_GITHUB_API_BASE", github.url());
  EXPECT_EQ(call("git_set_global_identity_if_absent", "{}").json, R"("invalid user.name value")");
  EXPECT_EQ(global("user.name"), "");

  // This call relies on the refusal above having written nothing. Had a user.name been stored, the
  // command would answer false without getting as far as the 401.
  const std::string denied = R"({"message":"Bad credentials"})";
  test::ScriptedHttpServer rejecting({"HTTP/1.1 401 Unauthorized\r\nContent-Length: " +
                                      std::to_string(denied.size()) +
                                      "\r\nConnection: close\r\n\r\n" + denied});
  test::ScopedEnv base2("QUILLBARK_GITHUB_API_BASE", rejecting.url());
  EXPECT_EQ(call("git_set_global_identity_if_absent", "{}").json,
            R"("GitHub rejected the saved token (401). It may have been revoked. Reconnect GitHub in Settings.")");
}

TEST_F(GitConfigCommandsTest, TheCurrentBranchIsReadWholeAndNullWhenThereIsNone) {
  test::GitRepo repo;
  // Points HEAD at a branch that has no commit yet. The reply must keep the slash in the name and
  // must not depend on a commit existing.
  repo.git({"symbolic-ref", "HEAD", "refs/heads/feature/jump-fix"});
  register_project("p1", repo.root());
  EXPECT_EQ(call("project_current_branch", R"({"projectId":"p1"})").json,
            R"("feature/jump-fix")");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(call("project_current_branch", R"({"projectId":"p1"})").json, "null");
  // An unknown project resolves with null here, unlike git_get_identity, which reports an error.
  test::Answer unknown = call("project_current_branch", R"({"projectId":"nope"})");
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.json, "null");
}

TEST_F(GitConfigCommandsTest, GitIsDetectedAndLinuxInstallsAreLeftToThePackageManager) {
  test::TempDir bin;
  // PATH is narrowed to this one folder, so detection has to find the executable placed in it. The
  // block ends the override before the later calls.
  const fs::path fake = bin / "git";
  { std::ofstream(fake) << "#!/bin/sh\n"; }
  fs::permissions(fake, fs::perms::owner_all);
  {
    test::ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(call("git_detect", "{}").json, R"({"present":true,"availableViaWinget":false})");
  }
  test::Answer install = call("git_install_via_winget", "{}");
  EXPECT_EQ(install.json, "false");
  test::TempDir log_dir;
  test::ScopedEnv opener("QUILLBARK_TEST_OPENER_LOG", (log_dir / "opened").string());
  EXPECT_EQ(call("git_open_download_page", "{}").json, "null");
  std::ifstream opened(log_dir / "opened");
  std::string line;
  std::getline(opened, line);
  EXPECT_EQ(line, "open https://git-scm.com/download/linux");
}

}  // namespace
}  // namespace qb::project

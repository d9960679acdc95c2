/*
 * Covers the path from an account's name to a commit identity stored in a repository. Display
 * names are trimmed and checked, with the login as fallback; the writer checks name and email
 * again before running git. Real repositories and a temporary home directory keep git's
 * configuration under the tests' control. The last cases show how git failures become messages and
 * that without an account there is no identity.
 */
#include "projects/git_identity.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::project {
namespace {

TEST(GitIdentity, SafeConfigValues) {
  // Quotes, separators, line breaks and non-ASCII letters are refused, and so is the empty value;
  // spaces, dots and @ are allowed.
  const std::pair<std::string_view, bool> cases[] = {{"Ada Lovelace", true},
                                                     {"ada@users.noreply.github.com", true},
                                                     {"", false},
                                                     {"a;b", false},
                                                     {"a\"b", false},
                                                     {"a|b", false},
                                                     {"a`b", false},
                                                     {"Zoë", false},
                                                     {"a\nb", false}};
  for (auto [value, safe] : cases) EXPECT_EQ(is_safe_git_config_value(value), safe) << value;
}

TEST(GitIdentity, TheAccountsNameIsUsedOnlyWhenItIsASafeValue) {
  // Trimming comes before the check, so "  Ada  " gives "Ada" and blanks alone give the login. An
  // unsafe name is dropped whole: "Ada; rm" becomes "ada", not a shortened "Ada".
  const std::pair<std::optional<std::string>, std::string_view> cases[] = {
      {"Ada Lovelace", "Ada Lovelace"}, {"  Ada  ", "Ada"},   {std::nullopt, "ada"},
      {"", "ada"},                      {"   ", "ada"},       {"Ada; rm", "ada"},
      {"Zoë", "ada"},                   {"a|b", "ada"}};
  for (const auto& [display, want] : cases)
    EXPECT_EQ(identity_name(display, "ada"), want) << display.value_or("<none>");
}

TEST(GitIdentity, WritesTheRepositorysOwnIdentityOnlyWhenItHasNoName) {
  rt::Runtime runtime{2};
  test::TempDir home;
  // The global write below goes to the configuration under HOME, so HOME must point to the
  // temporary directory first. GIT_CONFIG_GLOBAL would override that location and is therefore
  // cleared.
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv global_env("GIT_CONFIG_GLOBAL", std::nullopt);
  test::GitRepo repo;
  // A name set only for the user does not count.
  test::run_git_in(repo.root(), {"config", "--global", "user.name", "Global"});

  auto bad = rt::block_on(write_repo_local_identity(repo.root(), {"ada", "a;b", "a@x.org"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid user.name value");
  // The name is valid here and just the email fails. The next call still finds no local name and
  // reports Written, so both values are checked before either is stored.
  bad = rt::block_on(write_repo_local_identity(repo.root(), {"ada", "Ada", "<a@x.org>"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid user.email value");

  auto wrote = rt::block_on(write_repo_local_identity(repo.root(), {"ada", "Ada", "a@x.org"}));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, IdentityWrite::Written);
  EXPECT_EQ(repo.git({"config", "--local", "user.name"}), "Ada");
  EXPECT_EQ(repo.git({"config", "--local", "user.email"}), "a@x.org");

  // A local name already exists, so the call succeeds without writing and Ada stays.
  wrote = rt::block_on(write_repo_local_identity(repo.root(), {"bob", "Bob", "b@x.org"}));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, IdentityWrite::NotWritten);
  EXPECT_EQ(repo.git({"config", "--local", "user.name"}), "Ada");
}

TEST(GitIdentity, AFailingGitRunNamesItsArgumentsOrGivesGitsOwnWords) {
  rt::Runtime runtime{2};
  test::TempDir plain;
  // Git explains this failure on its error output, and those words become the message.
  auto quiet = rt::block_on(run_git_args(plain.path(), {"rev-parse", "--is-inside-work-tree"}));
  ASSERT_FALSE(quiet);
  EXPECT_NE(quiet.error().message().find("not a git repository"), std::string::npos)
      << quiet.error().message();
  test::GitRepo repo;
  // Comparing an empty input with a non-empty file makes git exit with 1, and --quiet suppresses
  // any output. With no words from git, the message is built from the arguments and the exit
  // status.
  auto silent = rt::block_on(run_git_args(repo.root(), {"diff", "--quiet", "--exit-code", "--no-index",
                                                         "/dev/null", (repo / ".git/HEAD").string()}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(),
            "git [\"diff\", \"--quiet\", \"--exit-code\", \"--no-index\", \"/dev/null\", \"" +
                (repo / ".git/HEAD").string() + "\"] exited with status exit code: 1");
}

TEST(GitIdentity, NoConnectedAccountGivesNoIdentity) {
  rt::Runtime runtime{2};
  test::TempDir dir;
  // The store path names a file that is not created in the fresh directory, so no account can be
  // found there.
  test::ScopedEnv store("QUILLBARK_TEST_CREDENTIAL_STORE", (dir / "store.json").string());
  EXPECT_FALSE(rt::block_on(resolve_github_git_identity()));
}

}  // namespace
}  // namespace qb::project

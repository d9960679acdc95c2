/*
 * Tests the steps around a git network call, from plain rules to runs of real git. The first tests
 * cover text and values only: failure classes, remote URLs, names and the stored binding. The
 * fixture tests then let prepare_scratch_repo build a repository under the data folder's git-net,
 * inspect or alter it with git, and pass it to screen_scratch_config. Tests whose result depends
 * on which host counts as GitHub set or clear kGithubWebBaseVar before they call the code.
 */
#include "util/git_cmd/git_net.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/git_cmd/github_remote.h"
#include "util/rt/test_util.h"

namespace qb::git::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Authentication markers win over a rejection: the row with both texts is Auth even for a push.
// Without the push flag "Updates were rejected" is only Other. Matching respects letter case, so
// the all-lowercase "authentication failed" is Other as well.
TEST(GitNetClassify, MarkersDecideInOrderAndRejectionsOnlyForAPush) {
  struct Case {
    std::string_view err;
    bool push;
    FailureClass want;
  };
  const Case cases[] = {
      {"fatal: Authentication failed for 'https://x'", false, FailureClass::Auth},
      {"fatal: could not read Username for 'https://github.com'", true, FailureClass::Auth},
      {"fatal: could not read Password for 'https://x-access-token@github.com'", false,
       FailureClass::Auth},
      {"remote: Invalid username or password.", true, FailureClass::Auth},
      {"fatal: ... terminal prompts disabled", false, FailureClass::Auth},
      {"The requested URL returned error: 401", false, FailureClass::Auth},
      {"The requested URL returned error: 403", true, FailureClass::Auth},
      {"remote: Repository not found.", false, FailureClass::Auth},
      {" ! [rejected] main -> main (non-fast-forward)", true, FailureClass::Rejected},
      {" ! [rejected] main -> main (fetch first)", true, FailureClass::Rejected},
      {"error: failed to push some refs\nhint: Updates were rejected", true,
       FailureClass::Rejected},
      {"hint: Updates were rejected", false, FailureClass::Other},
      {"Updates were rejected ... Authentication failed", true, FailureClass::Auth},
      {"The requested URL returned error: 500", true, FailureClass::Other},
      {"authentication failed", false, FailureClass::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_git_failure(c.err, c.push), c.want) << c.err << " push=" << c.push;
}

TEST(GitNetRemote, GithubWebUrlsGiveOwnerAndNameAndEverythingElseIsNotGithub) {
  // Cleared so that the table runs against the built-in github.com, whatever the caller's
  // environment holds.
  test::ScopedEnv base(kGithubWebBaseVar.data(), std::nullopt);
  struct Case {
    std::string_view url;
    EnvMode mode;
    std::optional<std::string> name;  // none: not GitHub (or local, below)
    bool local = false;
  };
  // One ".git" ending is dropped, so "g.git.git" leaves "g.git" and is refused. The host must
  // match as a whole, not as a prefix, and the scheme must be https. An absolute path counts as
  // local only in Custom mode; a file URL or a relative path does not count even there.
  const Case cases[] = {
      {"https://github.com/Owner/Game", EnvMode::Lenient, "Owner/Game"},
      {"https://github.com/Owner/Game.git", EnvMode::Lenient, "Owner/Game"},
      {"https://github.com/o/g.git.git", EnvMode::Lenient, std::nullopt},
      {"https://github.com/o/g/extra", EnvMode::Lenient, std::nullopt},
      {"https://github.com//g", EnvMode::Lenient, std::nullopt},
      {"https://github.com/.o/g", EnvMode::Lenient, std::nullopt},
      {"https://github.com/o/.g", EnvMode::Lenient, std::nullopt},
      {"https://github.com/o", EnvMode::Lenient, std::nullopt},
      {"https://github.com/o/g h", EnvMode::Lenient, std::nullopt},
      {"git@github.com:o/g.git", EnvMode::Lenient, std::nullopt},
      {"ssh://git@github.com/o/g.git", EnvMode::Lenient, std::nullopt},
      {"https://gitlab.com/o/g", EnvMode::Lenient, std::nullopt},
      {"https://github.com.evil.example/o/g", EnvMode::Lenient, std::nullopt},
      {"http://github.com/o/g", EnvMode::Lenient, std::nullopt},
      {"/srv/repos/g.git", EnvMode::Lenient, std::nullopt},
      {"/srv/repos/g.git", EnvMode::Strict, std::nullopt},
      {"/srv/repos/g.git", EnvMode::Custom, std::nullopt, true},
      {"file:///srv/repos/g.git", EnvMode::Custom, std::nullopt},
      {"relative/g.git", EnvMode::Custom, std::nullopt},
  };
  for (const auto& c : cases) {
    ParsedRemote got = parse_github_remote(c.url, c.mode);
    if (c.name) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.url;
      EXPECT_EQ(std::get<std::string>(got), *c.name);
    } else if (c.local) {
      EXPECT_TRUE(std::holds_alternative<LocalRemote>(got)) << c.url;
    } else {
      EXPECT_TRUE(std::holds_alternative<NotGithub>(got)) << c.url;
    }
  }
  test::ScopedEnv other(kGithubWebBaseVar.data(), "https://127.0.0.1:8443/");
  EXPECT_EQ(std::get<std::string>(parse_github_remote("https://127.0.0.1:8443/a/b.git",
                                                      EnvMode::Strict)),
            "a/b");
  EXPECT_EQ(github_host(), "127.0.0.1:8443");
}

TEST(GitNetRemote, FullNameAndBranchRules) {
  // Blanks around either half are trimmed, while a blank inside a name is an error.
  EXPECT_EQ(*check_full_name(" owner / game "), (std::pair<std::string, std::string>{"owner", "game"}));
  EXPECT_EQ(check_full_name("owner").error().message(),
            "repository full name must be in the form owner/repo");
  EXPECT_EQ(check_full_name("/game").error().message(),
            "repository full name must be in the form owner/repo");
  // A second slash is reported as a bad character in a name, not as a wrong form.
  EXPECT_EQ(check_full_name("owner/ga/me").error().message(),
            "repository owner/name contains disallowed characters");
  EXPECT_EQ(check_full_name("own er/game").error().message(),
            "repository owner/name contains disallowed characters");

  // Slashes, dots, dashes and underscores are fine inside a name.
  for (std::string_view ok : {"main", "feature/a-b_c.1", "v1.2", "A/B/C"})
    EXPECT_TRUE(is_pushable_branch_name(ok)) << ok;
  // A leading dash would read as an option on git's command line, and a colon separates source
  // from destination in a refspec.
  for (std::string_view bad : {"", "-f", "a..b", "a b", "a~1", "a:b", "ä"})
    EXPECT_FALSE(is_pushable_branch_name(bad)) << bad;
}

TEST(GitNetRemote, BindingModesAndTheStoredValue) {
  GithubOrigin origin{.url = "u", .full_name = "Owner/Game"};
  struct Case {
    BindingMode mode;
    std::optional<std::string> bound;
    int want;  // 0 pass, 1 unbound, 2 changed
    bool store;
  };
  // Names are compared without regard to case, so "OWNER/GAME" passes for "Owner/Game" and is not
  // stored again. BindWhenUnbound stores only if nothing was bound, and Rebind replaces even a
  // different name.
  const Case cases[] = {
      {BindingMode::RequireBound, std::nullopt, 1, false},
      {BindingMode::RequireBound, "owner/game", 0, false},
      {BindingMode::RequireBound, "owner/other", 2, false},
      {BindingMode::BindWhenUnbound, std::nullopt, 0, true},
      {BindingMode::BindWhenUnbound, "OWNER/GAME", 0, false},
      {BindingMode::BindWhenUnbound, "owner/other", 2, false},
      {BindingMode::Rebind, std::nullopt, 0, true},
      {BindingMode::Rebind, "owner/other", 0, true},
  };
  for (const auto& c : cases) {
    GitNetContext context{.binding_mode = c.mode, .bound_repo = c.bound};
    BindingCheck got = check_binding(context, origin);
    // The wanted number is the index of the alternative in the BindingCheck variant, so reordering
    // its types changes what this table means.
    EXPECT_EQ(static_cast<int>(got.index()), c.want) << c.bound.value_or("-");
    if (auto* pass = std::get_if<BindingPass>(&got)) {
      EXPECT_EQ(pass->store, c.store);
    }
    // Both names are handed back, the current one in the spelling of the remote.
    if (auto* changed = std::get_if<BindingChanged>(&got)) {
      EXPECT_EQ(changed->bound, *c.bound);
      EXPECT_EQ(changed->current, "Owner/Game");
    }
  }
  // An origin without a full name passes even when a binding is required and none is stored.
  GitNetContext require{.binding_mode = BindingMode::RequireBound};
  EXPECT_TRUE(std::holds_alternative<BindingPass>(check_binding(require, GithubOrigin{.url = "/x"})));

  namespace json = boost::json;
  // Null, a list or a value that is not text all read as "no binding" instead of raising an error.
  EXPECT_FALSE(read_repo_binding(json::value(nullptr), "p1"));
  EXPECT_FALSE(read_repo_binding(json::parse(R"(["p1"])"), "p1"));
  EXPECT_FALSE(read_repo_binding(json::parse(R"({"p1": 3})"), "p1"));
  EXPECT_EQ(*read_repo_binding(json::parse(R"({"p1": "a/b"})"), "p1"), "a/b");
  // Adding a binding keeps those of other projects. A stored value that is not an object, such as
  // [1], is replaced by a new object.
  EXPECT_EQ(with_repo_binding(json::parse(R"({"p0": "x/y"})"), "p1", "a/b"),
            json::parse(R"({"p0": "x/y", "p1": "a/b"})"));
  EXPECT_EQ(with_repo_binding(json::parse("[1]"), "p1", "a/b"), json::parse(R"({"p1": "a/b"})"));
}

// Gives each test a home folder and a data folder of its own, so that neither the user's git
// settings nor earlier scratch folders play a part.
class GitNetScratchTest : public ::testing::Test {
 protected:
  // Each call makes a new context over the same data folder, so calls within one test find each
  // other's files.
  NetContextPtr context(EnvMode mode) {
    auto made = std::make_shared<GitNetContext>();
    made->data_dir = data_.path();
    made->mode = mode;
    made->runner = ordinary_net_runner;
    return made;
  }
  // home_ must come before home_env_, which reads its path. The runtime is last, so it is
  // destroyed before the folders are removed.
  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::TempDir data_;
  rt::Runtime rt_{2};
};

TEST_F(GitNetScratchTest, TheScratchRepositoryBorrowsTheObjectsAndCarriesItsOwnConfiguration) {
  test::GitRepo repo;
  repo.write("a.txt", "a\n");
  const std::string head = repo.commit_all("first");
  test::ScopedEnv base(kGithubWebBaseVar.data(), std::nullopt);
  auto made = rt::test::run_within(
      rt_,
      prepare_scratch_repo(repo.root(), "https://github.com/o/g.git",
                           HaveRefs{{"refs/qb-have/head", head}}, context(EnvMode::Strict)),
      60s);
  ASSERT_TRUE(made) << made.error().message();
  ScratchRepo scratch = std::move(*made);
  const fs::path folder = scratch.folder();
  EXPECT_EQ(folder.parent_path(), data_.path() / "git-net");
  // Only the owner may enter the folder; group and others get no permission bits at all.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // Git takes its global options only before the subcommand, so the git directory goes in front of
  // the arguments.
  auto in_scratch = [&](std::vector<std::string> args) {
    args.insert(args.begin(), scratch.git_dir_arg());
    return test::run_git_in(folder, std::move(args));
  };
  // The ref was passed in through HaveRefs. That the commit can also be read, with nothing
  // fetched, shows that the project's objects are reachable from here.
  EXPECT_EQ(in_scratch({"rev-parse", "refs/qb-have/head"}).out, head);
  EXPECT_EQ(in_scratch({"cat-file", "-t", head}).out, "commit");
  EXPECT_FALSE(fs::exists(scratch.git_dir() / "shallow"));
  EXPECT_FALSE(fs::exists(scratch.git_dir() / "hooks"));
  // Reading the file by name lists just what it holds itself, with no values mixed in from the
  // global configuration.
  const std::string config =
      test::run_git_in(folder, {"config", "--file", (scratch.git_dir() / "config").string(),
                                "--list"})
          .out;
  // Git lists section and key names in lower case, hence "sslverify". The empty credential.helper
  // clears helpers set in wider configuration, and protocol.allow=never leaves https as the
  // transport that is opened again.
  for (std::string_view line :
       {"credential.helper=", "credential.https://github.com.username=x-access-token",
        "http.https://github.com/o/g.git.sslverify=true", "http.sslverify=true",
        "protocol.allow=never", "protocol.https.allow=always", "core.fsmonitor=false"})
    EXPECT_NE(config.find(line), std::string::npos) << line << "\n" << config;
  EXPECT_EQ(config.find("protocol.file.allow"), std::string::npos);

  // The screen has to accept exactly what prepare_scratch_repo writes; the refusals are tested
  // further down by changing one setting at a time.
  const ScreenResult screened = rt::test::run_within(
      rt_,
      screen_scratch_config(scratch.git_dir_arg(), folder, "https://github.com/o/g.git",
                            context(EnvMode::Strict)),
      60s);
  EXPECT_EQ(screened, ScreenResult::Passed);
  scratch.remove();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(GitNetScratchTest, ALocalRemoteGetsNoTlsKeysAndAShallowSha256ProjectKeepsItsForm) {
  test::GitRepo origin;
  origin.write("a.txt", "1\n");
  origin.commit_all("one");
  // The second commit gives the history something to cut off; with a single commit a depth of 1
  // would leave out nothing and the clone would not be shallow.
  origin.write("a.txt", "2\n");
  origin.commit_all("two");
  test::TempDir place;
  const fs::path clone = place.path() / "clone";
  // The remote is written as a file URL because git ignores --depth when it clones from a plain
  // path.
  ASSERT_EQ(test::run_git_in(place.path(), {"clone", "-q", "--depth", "1",
                                            "file://" + origin.root().string(), clone.string()})
                .status,
            0);
  auto made = rt::test::run_within(
      rt_, prepare_scratch_repo(clone, origin.root().string(), HaveRefs{}, context(EnvMode::Custom)),
      60s);
  ASSERT_TRUE(made) << made.error().message();
  // The borrowed history ends early, so the scratch repository needs the same cut-off marks or git
  // would look for parents that are not there.
  EXPECT_TRUE(fs::exists(made->git_dir() / "shallow"));
  const std::string config =
      test::run_git_in(made->folder(), {"config", "--file", (made->git_dir() / "config").string(),
                                        "--list"})
          .out;
  // A plain path uses no TLS, so no such key is written, while the file transport has to be
  // opened.
  EXPECT_EQ(config.find("sslverify"), std::string::npos);
  EXPECT_NE(config.find("protocol.file.allow=always"), std::string::npos);

  // A repository holds ids of one hash kind, so the scratch repository must take over SHA-256 from
  // the project to be able to use its objects.
  test::TempDir sha_place;
  ASSERT_EQ(test::run_git_in(sha_place.path(), {"init", "-q", "--object-format=sha256", "p"}).status,
            0);
  auto sha = rt::test::run_within(
      rt_,
      prepare_scratch_repo(sha_place.path() / "p", origin.root().string(), HaveRefs{},
                           context(EnvMode::Custom)),
      60s);
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(test::run_git_in(sha->folder(), {sha->git_dir_arg(), "rev-parse", "--show-object-format"})
                .out,
            "sha256");

  // A folder that is no repository must give an error, not an empty scratch repository.
  test::TempDir no_repo;
  auto none = rt::test::run_within(
      rt_, prepare_scratch_repo(no_repo.path(), "/x", HaveRefs{}, context(EnvMode::Custom)), 60s);
  EXPECT_FALSE(none);
}

TEST_F(GitNetScratchTest, TheScreenRefusesRemotesRewritesIncludesAndWeakTls) {
  test::GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  test::ScopedEnv base(kGithubWebBaseVar.data(), std::nullopt);
  const std::string url = "https://github.com/o/g.git";
  test::TempDir elsewhere;
  // Points to a file that would switch certificate checks off, so an include can bring in settings
  // that the scratch configuration itself does not show.
  const std::string other_config = (elsewhere.path() / "extra").string();
  {
    std::ofstream out(other_config);
    out << "[http]\n\tsslVerify = false\n";
  }
  // The config list holds exactly two items, read below by index.
  struct Case {
    std::vector<std::string> config;  // key, value
    ScreenResult want;
  };
  const Case cases[] = {
      {{"remote.origin.url", "https://github.com/o/g.git"}, ScreenResult::Forbidden},
      {{"url.https://evil.example/.insteadOf", "https://github.com/"}, ScreenResult::Forbidden},
      {{"include.path", other_config}, ScreenResult::Forbidden},
      // The URL's own key outranks the general one; turning it off is refused.
      {{"http.sslVerify", "false"}, ScreenResult::Passed},
      {{"http.https://github.com/o/g.git.sslVerify", "false"}, ScreenResult::Forbidden},
      {{"http.https://github.com/.sslCAInfo", "/tmp/ca.pem"}, ScreenResult::Forbidden},
      {{"http.proxy", "http://127.0.0.1:1"}, ScreenResult::Forbidden},
      {{"core.autocrlf", "false"}, ScreenResult::Passed},
  };
  // Each case gets a fresh scratch repository, so a setting from one row cannot decide the next.
  for (const auto& c : cases) {
    auto made = rt::test::run_within(
        rt_, prepare_scratch_repo(repo.root(), url, HaveRefs{}, context(EnvMode::Strict)), 60s);
    ASSERT_TRUE(made);
    // Checked for success, because a setting that was never written would make a Passed row
    // meaningless.
    ASSERT_EQ(test::run_git_in(made->folder(), {made->git_dir_arg(), "config", c.config[0],
                                                c.config[1]})
                  .status,
              0);
    const ScreenResult got = rt::test::run_within(
        rt_, screen_scratch_config(made->git_dir_arg(), made->folder(), url, context(EnvMode::Strict)),
        60s);
    EXPECT_EQ(got, c.want) << c.config[0];
  }
}

// Wrong prompts have to be tried first: once the token file is gone a refusal proves nothing about
// the prompt.
TEST_F(GitNetScratchTest, TheAskpassAnswersOnlyTheExactPromptAndOnlyOnce) {
  test::ScopedEnv base(kGithubWebBaseVar.data(), "https://127.0.0.1:9");
  test::TempDir folder;
  const fs::path script = folder.path() / "askpass.sh";
  {
    std::ofstream out(script);
    out << askpass_script(folder.path());
  }
  // The script is started as a program of its own, so it needs the execute bit.
  fs::permissions(script, fs::perms::owner_all);
  {
    // Written without a line end, and the answer below is expected to be just as bare.
    std::ofstream out(folder.path() / "t");
    out << "tok";
  }
  EXPECT_EQ(askpass_prompt(), "Password for 'https://x-access-token@127.0.0.1:9': ");
  // The prompt is the script's single argument, as git passes it. A run that ends without an exit
  // code gives -1, which matches none of the expectations.
  auto ask = [&](std::string prompt) {
    process::Command command{.program = script.string(), .args = {std::move(prompt)}};
    auto run = rt::test::run_within(rt_, process::run_to_completion(std::move(command)), 30s);
    EXPECT_TRUE(run);
    return std::pair{run->status.code.value_or(-1), run->out};
  };
  EXPECT_EQ(ask("Username for 'https://127.0.0.1:9': ").first, 1);
  // Differs from the real prompt only by the missing blank at the end; the next one only by its
  // host.
  EXPECT_EQ(ask("Password for 'https://x-access-token@127.0.0.1:9':").first, 1);
  EXPECT_EQ(ask("Password for 'https://x-access-token@evil': ").first, 1);
  EXPECT_TRUE(fs::exists(folder.path() / "t"));
  // The right prompt prints the token and uses it up: the file is gone afterwards, so the same
  // question then exits with 1.
  EXPECT_EQ(ask(askpass_prompt()), (std::pair<int, std::string>{0, "tok"}));
  EXPECT_FALSE(fs::exists(folder.path() / "t"));
  EXPECT_EQ(ask(askpass_prompt()).first, 1);
}

TEST_F(GitNetScratchTest, TheSweepRemovesOnlyOldEntries) {
  const fs::path net = data_.path() / "git-net";
  fs::create_directories(net / "old" / "s.git");
  fs::create_directories(net / "young");
  // Done after the inner folder is made, since creating an entry sets the parent's time to now.
  // That inner folder also shows that the removal goes all the way down.
  fs::last_write_time(net / "old", fs::file_time_type::clock::now() - 300s);
  sweep_stale_git_net(data_.path(), kScratchMaxAge);
  EXPECT_FALSE(fs::exists(net / "old"));
  EXPECT_TRUE(fs::exists(net / "young"));
  test::TempDir missing;
  // A data folder that does not exist must be passed over without an exception.
  sweep_stale_git_net(missing.path() / "nothing", kScratchMaxAge);
}

TEST_F(GitNetScratchTest, TheIsolatedRunSeesNeitherTheUsersGlobalConfigurationNorItsVariables) {
  {
    // HOME points to this folder, so git takes the file as the user's global configuration.
    std::ofstream out(home_.path() / ".gitconfig");
    out << "[qbtest]\n\tmarker = global\n";
  }
  test::ScopedEnv secret("QB_TEST_SECRET_VAR", "x");
  test::ScopedEnv dir("GIT_DIR", "/nowhere");
  test::TempDir folder;
  { std::ofstream out(folder.path() / "empty-global"); }
  // Asking for a key that is not set makes git config exit with an error, so success tells whether
  // the global file was read.
  GitNetCommand command{.folder = folder.path(), .args = {"config", "--get", "qbtest.marker"}};
  auto run = rt::test::run_within(rt_, run_git_isolated(command), 30s);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->success);
  // The same command finds the marker in an ordinary run, so the failure above comes from the
  // isolation and not from the question.
  auto plain = rt::test::run_within(rt_, run_git_net(command), 30s);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->success) << plain->err;
  process::Command isolated = isolated_git_command(folder.path());
  // An entry without a value means that the child does not get the variable; a name with no entry
  // is not counted as removed.
  auto removed = [&](std::string_view name) {
    return std::ranges::any_of(isolated.env, [&](const auto& entry) {
      return entry.first == name && !entry.second;
    });
  };
  EXPECT_TRUE(removed("QB_TEST_SECRET_VAR"));
  EXPECT_TRUE(removed("GIT_DIR"));
  EXPECT_FALSE(removed("PATH"));
  EXPECT_FALSE(removed("HOME"));
}

}  // namespace
}  // namespace qb::git::net

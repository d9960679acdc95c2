/*
 * Runs the pull and push flows of a local repository against an HTTPS git server that the fixture
 * starts. The fixture builds a context with the token source, the certificate file, the runner and
 * the binding rule; a test changes the part it is about and hands the context to pull() or push().
 * Results are judged by the returned outcome, by refs and files on both sides, and by the server's
 * request log, which is cleared before the step whose traffic counts. The last test needs no
 * server and checks the sentences shown for failures.
 */
#include "history/git/net_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/git_https_server.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/test_util.h"

namespace qb::git::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = SyncFailure::Kind;

// Reads through stream buffer iterators, which skip no white space. A file that cannot be opened
// reads as empty.
std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under the folder, read whole, concatenated.
std::string tree_text(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  // The error_code forms end the walk on a failure instead of throwing, so a folder that does not
  // exist gives an empty string.
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) all += file_text(it->path());
  return all;
}

// Each test gets its own home folder, server, data folder and repository. The flows run on rt_,
// while the test thread waits in pull() or push().
class NetSyncTest : public ::testing::Test {
 protected:
  // Runs once the members are built. The commit gives main a HEAD, without which there would be
  // nothing to push.
  NetSyncTest() {
    repo_.write("a.txt", "one\n");
    repo_.commit_all("first");
  }

  // Makes a new context on each call, so a change made for one flow does not reach the next. It
  // comes back through a pointer to non-const because tests alter it before they pass it on.
  std::shared_ptr<GitNetContext> context() {
    auto made = std::make_shared<GitNetContext>();
    made->data_dir = data_.path();
    made->mode = EnvMode::Custom;
    // Lets git accept the test server's certificate without turning verification off.
    made->extra = {{"GIT_SSL_CAINFO", server_.ca_file()}};
    // The token is copied when the context is made. The captures of a coroutine lambda live in the
    // closure, not in the coroutine frame, so the closure must outlive the task; the context keeps
    // it.
    made->token_source = [token = token_]() -> rt::Task<Result<std::optional<std::string>>> {
      co_return token;
    };
    made->runner = ordinary_net_runner;
    // Accepts a repository the project is not yet bound to; a successful push then reports
    // store_binding.
    made->binding_mode = BindingMode::BindWhenUnbound;
    return made;
  }
  // Blocks until the flow ends, with 60 s as the limit for a flow that hangs.
  SyncOutcome pull(NetContextPtr ctx) {
    return rt::test::run_within(rt_, pull_flow(std::move(ctx), repo_.root()), 60s);
  }
  SyncOutcome push(NetContextPtr ctx) {
    return rt::test::run_within(rt_, push_flow(std::move(ctx), repo_.root()), 60s);
  }
  // A second clone of the server's repository that pushes a commit of its own.
  void commit_on_server(const std::string& url, std::string_view file) {
    // The clone goes away with this folder when the function returns; what remains is the commit
    // on the server.
    test::TempDir place;
    const fs::path other = place.path() / "other";
    test::ScopedEnv ca("GIT_SSL_CAINFO", server_.ca_file());
    // The empty credential.helper clears the list of helpers, so the login comes from the address
    // alone.
    const test::GitRun cloned = test::run_git_in(
        place.path(), {"-c", "credential.helper=", "clone", "-q", with_token(url), other.string()});
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    test::GitRepo clone(other);
    clone.write(file, "remote\n");
    clone.commit_all("remote side");
    // Names main on the server outright, whatever the clone's own branch is called.
    clone.git({"push", "-q", with_token(url), "HEAD:main"});
  }
  std::string with_token(const std::string& url) const {
    return "https://x-access-token:" + server_.token() + "@" + url.substr(8);
  }
  // Counts since the last clear_log(), so a test clears the log first to leave out its own
  // preparations.
  int authed_requests() const {
    int n = 0;
    for (const auto& line : server_.log_lines())
      if (line.find("auth=yes") != std::string::npos) ++n;
    return n;
  }
  // Looks where a token could stay after a flow: the repository's configuration, through a stored
  // address, and the data folder. The git-net folder must be empty or absent. For an absent one
  // is_empty() returns false and sets ec, which is why ec is tested second.
  void expect_no_token_left() {
    EXPECT_EQ(file_text(repo_ / ".git/config").find(server_.token()), std::string::npos);
    EXPECT_EQ(tree_text(data_.path()).find(server_.token()), std::string::npos);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(data_.path() / "git-net", ec) || ec);
  }

  // Members are built in this order, and the order matters. HOME and GIT_CONFIG_NOSYSTEM are set
  // before the server and the repository exist, so git does not pick up the developer's .gitconfig
  // or the system's file. base_ and token_ ask server_ for their values and must stay below it.
  // Destruction runs backwards, so the variables are put back after the server and the repository
  // are gone.
  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  rt::Runtime rt_{2};
  test::GitHttpsServer server_;
  test::ScopedEnv base_{"QUILLBARK_GITHUB_WEB_BASE", server_.base()};
  std::optional<std::string> token_ = server_.token();
  test::TempDir data_;
  test::GitRepo repo_;
};

TEST_F(NetSyncTest, APushWithoutUpstreamSetsItAndAPullFastForwards) {
  const std::string url = server_.add_repo("owner/game", false);
  repo_.git({"remote", "add", "origin", url});
  auto pushed = push(context());
  ASSERT_TRUE(pushed) << static_cast<int>(pushed.error().kind);
  EXPECT_TRUE(pushed->store_binding);
  EXPECT_EQ(pushed->full_name, "owner/game");
  // Asks the server's own repository, so the push is confirmed by what arrived and not by what the
  // flow reported.
  EXPECT_EQ(test::run_git_in(server_.repo_dir("owner/game"), {"rev-parse", "main"}).out,
            repo_.git({"rev-parse", "HEAD"}));
  EXPECT_EQ(repo_.git({"config", "branch.main.remote"}), "origin");
  EXPECT_EQ(repo_.git({"config", "branch.main.merge"}), "refs/heads/main");
  // The remote-tracking ref must move with the push, or the branch would still look unpushed
  // locally.
  EXPECT_EQ(repo_.git({"rev-parse", "refs/remotes/origin/main"}), repo_.git({"rev-parse", "HEAD"}));
  expect_no_token_left();

  // A public repository is fetched in one run without the token.
  commit_on_server(url, "b.txt");
  server_.clear_log();
  auto pulled = pull(context());
  ASSERT_TRUE(pulled) << static_cast<int>(pulled.error().kind);
  EXPECT_EQ(repo_.read("b.txt"), "remote\n");
  EXPECT_EQ(authed_requests(), 0);
  expect_no_token_left();
}

TEST_F(NetSyncTest, APrivatePullTakesASecondRunWithTheTokenAndARevokedOneIsAuthFailed) {
  // The second argument makes the repository private: a request without a login is answered with
  // 401.
  const std::string url = server_.add_repo("owner/secret", true);
  repo_.git({"remote", "add", "origin", url});
  ASSERT_TRUE(push(context()));
  commit_on_server(url, "c.txt");
  server_.clear_log();
  // Every network run, as the runner is handed it: the token reaches git
  // only through the askpass file, never as an argument or a variable.
  auto recorded = std::make_shared<std::vector<std::string>>();
  // Wraps the ordinary runner: each command is written down and then run as usual. The text must
  // be put together before the command is moved into the real runner.
  auto watched = context();
  watched->runner = [recorded](GitNetCommand command) -> rt::Task<Result<NetRunOutcome>> {
    std::string seen;
    for (const auto& arg : command.args) seen += arg + " ";
    for (const auto& [name, value] : command.set) seen += name + "=" + value + " ";
    recorded->push_back(seen);
    co_return co_await ordinary_net_runner(std::move(command));
  };
  test::LogCapture logs;
  auto pulled = pull(watched);
  ASSERT_TRUE(pulled) << static_cast<int>(pulled.error().kind);
  EXPECT_EQ(repo_.read("c.txt"), "remote\n");
  const auto lines = server_.log_lines();
  ASSERT_FALSE(lines.empty());
  // The first run goes without the token and is refused; that refusal leads to the second run,
  // which has it. Hence two recorded runs, and at least one request with a login.
  EXPECT_NE(lines.front().find("auth=no 401"), std::string::npos) << lines.front();
  EXPECT_GE(authed_requests(), 1);
  ASSERT_EQ(recorded->size(), 2u);
  for (const auto& run : *recorded) EXPECT_EQ(run.find(server_.token()), std::string::npos) << run;
  EXPECT_EQ(logs.text().find(server_.token()), std::string::npos);
  expect_no_token_left();

  // The server changes its token while token_ keeps the old value, so contexts made from here on
  // hand out one the server refuses.
  server_.set_token("rotated");
  auto revoked = pull(context());
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind, Kind::AuthFailed);
  auto revoked_push = push(context());
  ASSERT_FALSE(revoked_push);
  EXPECT_EQ(revoked_push.error().kind, Kind::AuthFailed);
  expect_no_token_left();
}

TEST_F(NetSyncTest, BothSidesWithNewCommitsAreDivergedEitherWay) {
  const std::string url = server_.add_repo("owner/game", false);
  repo_.git({"remote", "add", "origin", url});
  ASSERT_TRUE(push(context()));
  commit_on_server(url, "b.txt");
  repo_.write("a.txt", "local\n");
  // Kept to show that neither refused flow moved the local branch.
  const std::string local = repo_.commit_all("local side");
  auto pushed = push(context());
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind, Kind::Diverged);
  auto pulled = pull(context());
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, Kind::Diverged);
  EXPECT_EQ(repo_.git({"rev-parse", "HEAD"}), local);
  // The pull did fetch before it gave up: the tracking ref holds the server's new commit, although
  // HEAD stayed.
  EXPECT_EQ(repo_.git({"rev-parse", "refs/remotes/origin/main"}),
            test::run_git_in(server_.repo_dir("owner/game"), {"rev-parse", "main"}).out);
}

TEST_F(NetSyncTest, APrePushHookSeesTheCommitAndItsRefusalSendsNothing) {
  const std::string url = server_.add_repo("owner/game", false);
  repo_.git({"remote", "add", "origin", url});
  const fs::path seen = home_.path() / "seen";
  // The hook saves its standard input, prints 200 lines, writes one padded line to stderr and
  // refuses with exit code 1.
  repo_.write(".git/hooks/pre-push",
              "#!/bin/sh\ncat > '" + seen.string() +
                  "'\ni=0\nwhile [ $i -lt 200 ]; do echo \"out $i\"; i=$((i+1)); done\n"
                  "echo '  err last  ' >&2\nexit 1\n");
  fs::permissions(repo_ / ".git/hooks/pre-push", fs::perms::owner_all);
  server_.clear_log();
  auto pushed = push(context());
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind, Kind::HookDeclined);
  // Ten lines are kept from both streams together: "out 191" to "out 199" are nine, and the stderr
  // line, trimmed of its spaces, is the tenth.
  std::vector<std::string> tail;
  for (int i = 191; i < 200; ++i) tail.push_back("out " + std::to_string(i));
  tail.emplace_back("err last");
  EXPECT_EQ(pushed.error().hook_tail, tail);
  const std::string head = repo_.git({"rev-parse", "HEAD"});
  // Git gives a pre-push hook the local ref and commit, then the remote ref and commit. Main does
  // not exist on the server yet, so the last is all zeros, as long as a commit id of this
  // repository.
  EXPECT_EQ(file_text(seen), "refs/heads/main " + head + " refs/heads/main " +
                                 std::string(head.size(), '0') + "\n");
  // Not one request was made, so the hook ran before any contact with the server.
  EXPECT_TRUE(server_.log_lines().empty());

  // A hook past its limit is ended and counts as declined.
  repo_.write(".git/hooks/pre-push", "#!/bin/sh\nexec sleep 30\n");
  auto slow = context();
  // One second against a sleep of thirty. Because of exec the sleep takes the place of the shell,
  // so ending the hook's process leaves no child running.
  slow->hook_limit = 1s;
  auto timed = push(slow);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, Kind::HookDeclined);
  EXPECT_TRUE(server_.log_lines().empty());
}

// The hook run is the one git would run: from core.hooksPath when that is
// set (a plain file there that is not executable counts as no hook), with the
// remote's name and address as its arguments; an accepting hook lets the push
// through.
TEST_F(NetSyncTest, TheHookIsFoundWhereGitLooksAndAnAcceptingOneLetsThePushThrough) {
  const std::string url = server_.add_repo("owner/game", false);
  repo_.git({"remote", "add", "origin", url});
  const fs::path seen = home_.path() / "seen";
  // A declining hook in the default place must not be the one that runs.
  repo_.write(".git/hooks/pre-push", "#!/bin/sh\nexit 1\n");
  fs::permissions(repo_ / ".git/hooks/pre-push", fs::perms::owner_all);
  repo_.write("hooks/pre-push", "#!/bin/sh\nexit 1\n");
  fs::permissions(repo_ / "hooks/pre-push", fs::perms::owner_read | fs::perms::owner_write);
  repo_.git({"config", "core.hooksPath", "hooks"});
  server_.clear_log();
  // Both hook files would refuse if run, so a push that succeeds shows that neither was.
  ASSERT_TRUE(push(context()));  // not executable: no hook

  repo_.write("a.txt", "two\n");
  repo_.commit_all("second");
  // Writes the two arguments, each followed by a bar, then appends standard input, so one file
  // shows all that the hook was given.
  repo_.write("hooks/pre-push", "#!/bin/sh\nprintf '%s|%s|' \"$1\" \"$2\" > '" + seen.string() +
                                    "'\ncat >> '" + seen.string() + "'\n");
  fs::permissions(repo_ / "hooks/pre-push", fs::perms::owner_all);
  // The push above put this commit on the server, so the hook must see it as the remote side in
  // place of zeros.
  const std::string before = repo_.git({"rev-parse", "HEAD~1"});
  const std::string head = repo_.git({"rev-parse", "HEAD"});
  auto pushed = push(context());
  ASSERT_TRUE(pushed) << static_cast<int>(pushed.error().kind);
  EXPECT_EQ(file_text(seen),
            "origin|" + url + "|refs/heads/main " + head + " refs/heads/main " + before + "\n");
  EXPECT_EQ(test::run_git_in(server_.repo_dir("owner/game"), {"rev-parse", "main"}).out, head);
}

TEST_F(NetSyncTest, TheProjectsOwnCredentialHelperRewritesAndTlsSettingsTakeNoPart) {
  const std::string url = server_.add_repo("owner/game", false);
  repo_.git({"remote", "add", "origin", url});
  const fs::path marker = home_.path() / "helper-ran";
  // The "!" makes git run the value as a shell command, and the final "#" comments out the action
  // word git appends. If the helper were asked, the marker file would exist.
  repo_.git({"config", "credential.helper", "!touch '" + marker.string() + "'; echo password=bad #"});
  repo_.git({"config", "http.sslVerify", "false"});
  auto pushed = push(context());
  ASSERT_TRUE(pushed) << static_cast<int>(pushed.error().kind);
  EXPECT_FALSE(fs::exists(marker));

  // A rewrite of the GitHub address sends the origin elsewhere: not GitHub.
  repo_.git({"config", "url.https://evil.example/.insteadOf", server_.base() + "/"});
  server_.clear_log();
  // The address stored for origin has not changed; git swaps its beginning when it resolves it.
  // The refusal therefore has to come from the resolved address.
  auto rewritten = push(context());
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().kind, Kind::NotGithubRemote);
  EXPECT_TRUE(server_.log_lines().empty());
}

TEST_F(NetSyncTest, RefusalsComeBeforeAnyNetworkRun) {
  const std::string url = server_.add_repo("owner/game", false);
  repo_.git({"remote", "add", "origin", url});
  // Cleared once here and checked once at the end, so none of the cases between may reach the
  // server.
  server_.clear_log();
  auto bound = [&](BindingMode mode, std::optional<std::string> name) {
    auto made = context();
    made->binding_mode = mode;
    made->bound_repo = std::move(name);
    return made;
  };
  auto unbound = push(bound(BindingMode::RequireBound, std::nullopt));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().kind, Kind::RepoUnbound);
  EXPECT_EQ(unbound.error().current, "owner/game");
  // The lenient mode covers a project with no binding. One bound to another repository is still
  // refused.
  auto changed = pull(bound(BindingMode::BindWhenUnbound, "owner/other"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, Kind::RepoChanged);
  EXPECT_EQ(changed.error().bound, "owner/other");
  auto no_token = context();
  // A successful answer without a token, which means not connected, as opposed to a token source
  // that failed.
  no_token->token_source = []() -> rt::Task<Result<std::optional<std::string>>> {
    co_return std::nullopt;
  };
  EXPECT_EQ(push(no_token).error().kind, Kind::NoGithub);
  auto moved = context();
  moved->expected_branch = "main";
  // The branch matches, so the refusal is down to the commit: forty times "a" is not HEAD.
  moved->expected_head = std::string(40, 'a');
  EXPECT_EQ(push(moved).error().kind, Kind::TargetChanged);
  auto other_branch = context();
  other_branch->expected_branch = "dev";
  EXPECT_EQ(pull(other_branch).error().kind, Kind::TargetChanged);
  auto strict = context();
  strict->mode = EnvMode::Strict;
  repo_.git({"remote", "set-url", "origin", "https://gitlab.example/o/g.git"});
  EXPECT_EQ(pull(strict).error().kind, Kind::NotGithubRemote);
  // Put back so that the cases below are refused for the state of the repository and not for its
  // address.
  repo_.git({"remote", "set-url", "origin", url});

  repo_.git({"checkout", "-q", "-b", "side"});
  repo_.write("a.txt", "side\n");
  repo_.commit_all("side");
  repo_.git({"checkout", "-q", "main"});
  repo_.write("a.txt", "main\n");
  repo_.commit_all("main");
  // Both branches changed a.txt from the same parent, so the cherry-pick stops on a conflict. It
  // has to fail here, or no operation would be in progress.
  EXPECT_NE(repo_.git_status({"cherry-pick", "side"}).status, 0);
  auto picking = push(context());
  ASSERT_FALSE(picking);
  EXPECT_EQ(picking.error().kind, Kind::OperationInProgress);
  EXPECT_EQ(picking.error().operation, "cherryPick");
  repo_.git({"cherry-pick", "--abort"});
  // A rebase leaves HEAD detached: no branch to pull or push.
  EXPECT_NE(repo_.git_status({"rebase", "side"}).status, 0);
  EXPECT_EQ(pull(context()).error().kind, Kind::NoBranch);
  repo_.git({"rebase", "--abort"});
  // Detached with no operation under way, so the missing branch alone is enough for the refusal.
  repo_.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(pull(context()).error().kind, Kind::NoBranch);
  EXPECT_TRUE(server_.log_lines().empty());
}

TEST(SyncFailureText, EachKindHasItsSentence) {
  // One expected sentence names github.com, so a base address from the surrounding environment
  // must not apply here.
  test::ScopedEnv base("QUILLBARK_GITHUB_WEB_BASE", std::nullopt);
  const std::string push_generic =
      "Quillbark could not push this branch. If the remote has new commits, pull first, then push "
      "again.";
  const std::string pull_generic =
      "Quillbark could not pull. Check Not saved yet to see the state of your files, then try again.";
  struct Case {
    SyncFailure failure;
    std::string_view direction;
    std::string want;
  };
  // Two entries show the fallbacks. An operation without wording of its own, such as "bisect",
  // becomes "a Git operation". The direction is matched by its exact spelling: "Pull" with a
  // capital gets the push sentence.
  const Case cases[] = {
      {{.kind = Kind::NoGithub}, "push", "Connect GitHub on the Connections screen to pull and push."},
      {{.kind = Kind::AuthFailed}, "pull",
       "GitHub connection failed. Your token may have expired or been revoked. Reconnect GitHub on "
       "the Connections screen and try again."},
      {{.kind = Kind::NotGithubRemote}, "push",
       "Quillbark sends your GitHub connection only to github.com. The Git settings of this project "
       "point somewhere else, so Quillbark did not pull or push."},
      {{.kind = Kind::RepoChanged, .bound = "a/b", .current = "c/d"}, "push",
       "Quillbark pulls and pushes this project with a/b. Its Git settings now point to c/d, so "
       "Pull and Push wait until you choose c/d."},
      {{.kind = Kind::RepoUnbound, .current = "c/d"}, "pull", pull_generic},
      {{.kind = Kind::OperationInProgress, .operation = "merge"}, "push",
       "Git is in the middle of a merge. Finish it or stop it in your Git tool, then try again."},
      {{.kind = Kind::OperationInProgress, .operation = "cherryPick"}, "push",
       "Git is in the middle of a cherry-pick. Finish it or stop it in your Git tool, then try "
       "again."},
      {{.kind = Kind::OperationInProgress, .operation = "bisect"}, "push",
       "Git is in the middle of a Git operation. Finish it or stop it in your Git tool, then try "
       "again."},
      {{.kind = Kind::Diverged}, "pull",
       "Your branch and the remote both have new commits. Quillbark does not merge them."},
      {{.kind = Kind::HookDeclined}, "push",
       "A git hook stopped the push. Nothing was pushed. Run git push in a terminal to see what the "
       "hook reports."},
      {{.kind = Kind::TargetChanged}, "Pull", push_generic},
      {{.kind = Kind::Failed}, "push", push_generic},
      {{.kind = Kind::Failed}, "pull", pull_generic},
      {{.kind = Kind::NoBranch}, "pull",
       "Cannot determine the current branch. Check out a branch before pushing or pulling."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sync_failure_message(c.failure, c.direction), c.want) << c.want;
}

}  // namespace
}  // namespace qb::git::net

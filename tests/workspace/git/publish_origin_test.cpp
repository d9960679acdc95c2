/*
 * Publishes real folders to a local HTTPS Git server and then asks git, in the folder and in the
 * server's repository, what happened. The fixture supplies a network context that accepts the
 * server's certificate, a temporary HOME and a store file in which the project is bound to its
 * remote. Success is followed through a first publish and a second one to another remote; refusals
 * are checked by their text and by the absence of a .git folder and of server log lines. The rule
 * for credential file names is also tested alone, without the fixture.
 */
#include "workspace/git/publish_origin.h"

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
#include "workspace/git/footer_sync.h"

namespace qb::workspace_git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// The order of the members matters, since they are built from top to bottom: home_ exists before
// HOME points to it, server_ before base_ asks for its address, and data_ before store_ is derived
// from it. The environment members put git on a temporary HOME and switch off the system
// configuration, so the identity of the person running the tests does not leak in.
class PublishOriginTest : public ::testing::Test {
 protected:
  PublishSetup setup() {
    PublishSetup made;
    made.context = std::make_shared<git::net::GitNetContext>();
    made.context->data_dir = data_.path();
    made.context->mode = git::net::EnvMode::Custom;
    // Git checks the server's certificate against this file; without it the HTTPS connection would
    // fail, as the system's store does not know the test authority.
    made.context->extra = {{"GIT_SSL_CAINFO", server_.ca_file()}};
    // The coroutine reads the token from the closure, not from its own frame, so the closure kept
    // in token_source has to live until the task ends.
    made.context->token_source = [token = server_.token()]()
        -> rt::Task<Result<std::optional<std::string>>> { co_return token; };
    made.context->runner = git::net::ordinary_net_runner;
    made.store_file = store_;
    return made;
  }
  Result<boost::json::value> publish(const fs::path& folder, std::string url,
                                     std::string branch = "main") {
    return rt::test::run_within(rt_,
                                publish_origin_in(admission_, setup(), "p1", folder, std::move(url),
                                                  std::move(branch)),
                                60s);
  }
  // Gives back the output alone, without the exit status, so a failed command shows up as a text
  // that does not match.
  std::string git(const fs::path& folder, std::vector<std::string> args) {
    return test::run_git_in(folder, std::move(args)).out;
  }

  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  rt::Runtime rt_{2};
  test::GitHttpsServer server_;
  test::ScopedEnv base_{"QUILLBARK_GITHUB_WEB_BASE", server_.base()};
  test::TempDir data_;
  test::TempDir place_;
  fs::path store_ = data_.path() / "quillbark.json";
  std::shared_ptr<gsd::GsdAdmission> admission_ = std::make_shared<gsd::GsdAdmission>();
};

TEST_F(PublishOriginTest, APlainFolderGetsAFirstCommitWithoutItsCredentialFilesAndIsPushed) {
  const std::string url = server_.add_repo("owner/game", false);
  const fs::path folder = place_.path() / "game";
  put(folder / "game.js", "play()\n");
  put(folder / ".env", "SECRET=1\n");
  put(folder / "keys/site.key", "k\n");
  auto done = publish(folder, url);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->is_null());
  // The format prints the subject, and --name-only adds the paths of the commit. The two
  // credential files are missing from the list although they lay in the folder beside game.js.
  EXPECT_EQ(git(folder, {"show", "--name-only", "--format=%s", "HEAD"}), "Initial commit\n\ngame.js");
  // The temporary HOME supplies no name, so the one read here was set by publishing.
  EXPECT_EQ(git(folder, {"config", "user.name"}), "Quillbark");
  EXPECT_EQ(git(folder, {"remote", "get-url", "origin"}), url);
  const std::string head = git(folder, {"rev-parse", "HEAD"});
  // Equal hashes show that the server's main holds the very commit made in the folder.
  EXPECT_EQ(test::run_git_in(server_.repo_dir("owner/game"), {"rev-parse", "main"}).out, head);
  EXPECT_EQ(git(folder, {"config", "branch.main.remote"}), "origin");
  // The binding keeps the owner/name form of the remote, not the URL; the second publish below
  // replaces it.
  EXPECT_EQ(read_binding_file(store_, "p1"), "owner/game");

  // Again: the remote is set again, no commit is made, the branch is pushed.
  const std::string moved = server_.add_repo("owner/moved", false);
  auto again = publish(folder, moved);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(git(folder, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(folder, {"remote", "get-url", "origin"}), moved);
  EXPECT_EQ(test::run_git_in(server_.repo_dir("owner/moved"), {"rev-parse", "main"}).out, head);
  EXPECT_EQ(read_binding_file(store_, "p1"), "owner/moved");
}

TEST_F(PublishOriginTest, RefusalsComeBeforeTheFolderChanges) {
  const std::string url = server_.add_repo("owner/game", false);
  const fs::path folder = place_.path() / "plain";
  put(folder / "a.txt", "a\n");
  struct Case {
    std::string url;
    std::string branch;
    std::string text;
  };
  // A bad URL is paired with a good branch and a bad branch with the working URL, so a row can
  // fail for one reason only and its text tells which check answered.
  const Case cases[] = {
      {"https://x-access-token:t@127.0.0.1/o/g.git", "main",
       "the publish remote URL must not contain credentials"},
      {"https://someone@127.0.0.1/o/g.git", "main",
       "the publish remote URL must not contain credentials"},
      {"http://127.0.0.1/o/g.git", "main", "url must use https"},
      {"https://127.0.0.1/o/g%20h.git", "main", "url path contains disallowed characters"},
      {"not a url", "main", "invalid url"},
      {url, "-x", "invalid branch name: -x"},
      {url, "a..b", "invalid branch name: a..b"},
      {url, "a b", "invalid branch name: a b"},
  };
  for (const auto& c : cases) {
    auto refused = publish(folder, c.url, c.branch);
    ASSERT_FALSE(refused) << c.url;
    EXPECT_EQ(refused.error().message(), c.text);
  }
  {
    // Holds the admission of p1 while publishing the same project, which then answers at once with
    // the busy text. The lease is bound to this block, so the later calls do not meet it.
    auto lease = gsd::take_admission_lease(admission_, "p1");
    auto busy = publish(folder, url);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), kSyncStageText);
  }
  // These lines cover all the refusals so far: the folder has not become a repository and the
  // server has not been contacted.
  EXPECT_FALSE(fs::exists(folder / ".git"));
  EXPECT_TRUE(server_.log_lines().empty());

  // Inside another repository: that repository is left alone.
  test::GitRepo parent;
  // The project folder has no .git of its own, but git run there would find the parent's. Going on
  // would set the remote and commit in a repository that the user did not choose.
  put(parent.root() / "project/a.txt", "a\n");
  auto inside = publish(parent.root() / "project", url);
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error().message().find("inside another Git repository"), std::string::npos);
  // A status other than zero means that the parent still has no origin.
  EXPECT_NE(parent.git_status({"remote", "get-url", "origin"}).status, 0);

  // A credential file already tracked is named, and nothing is pushed; a
  // name that git would quote is read as it is.
  for (const char* file : {".env.local", "caf\u00e9/site.pem"}) {
    SCOPED_TRACE(file);
    test::GitRepo tracked;
    tracked.write(file, "X=1\n");
    tracked.commit_all("first");
    auto named = publish(tracked.root(), url);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message(),
              "Quillbark does not publish this project because " + std::string(file) +
                  " is already in its history and looks like a credential file. Remove it from "
                  "the repository, then publish again.");
    EXPECT_TRUE(server_.log_lines().empty());
  }
}

TEST(CredentialFilePath, NamesThatMustNotBePublished) {
  // The match ignores case and looks at folders as well as the last name, as .env/readme.md shows.
  // In the second list, keys.txt and src/key.js pass because key has to be the extension, and
  // my.env passes because the name has to start with .env.
  for (std::string_view bad : {".env", ".ENV.production", "config/.env.local", "site.KEY", "a/b.pem",
                               ".credentials.json", "x/auth.json", "oauth_creds.json", ".ssh/id_rsa",
                               ".env/readme.md"})
    EXPECT_TRUE(is_credential_file_path(bad)) << bad;
  for (std::string_view ok : {"env.js", "keys.txt", "src/key.js", "docs/env.md", "my.env", "auth.js"})
    EXPECT_FALSE(is_credential_file_path(ok)) << ok;
}

}  // namespace
}  // namespace qb::workspace_git

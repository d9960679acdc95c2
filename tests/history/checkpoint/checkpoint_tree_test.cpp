#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "history/checkpoint/checkpoint_git.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process/job.h"
#include "util/rt/test_util.h"

namespace qb::time_machine {
namespace {

namespace fs = std::filesystem;
using rt::test::run_within;
using namespace std::chrono_literals;

// The index kept per project must give exactly the tree that a throwaway copy
// of the repository's index gives, whatever the user did in between.
TEST(CheckpointTree, TheKeptIndexGivesTheSameTreesAsAThrowawayIndex) {
  process::ignore_sigpipe();
  rt::Runtime rt{2};
  test::GitRepo repo;
  test::TempDir data;
  CheckpointContext ctx{.root = data / "checkpoints"};
  const fs::path excludes = data / "user-excludes";
  repo.write(".gitignore", "*.log\n");
  repo.write("src/a.c", "a");
  repo.write("src/b.c", "b");
  repo.write("img/logo.bin", std::string("\0\x01\x02\xff", 4));
  repo.commit_all("start");

  auto touch_all = [&] {
    for (const auto& e : fs::recursive_directory_iterator(repo.root())) {
      if (e.is_regular_file() && !e.path().string().contains("/.git/"))
        fs::last_write_time(e.path(), fs::last_write_time(e.path()) + std::chrono::hours(1));
    }
  };
  struct Step {
    const char* what;
    std::function<void()> act;
  } steps[] = {
      {"untracked files", [&] { repo.write("gen/cache.txt", "cache"); }},
      {"more untracked files", [&] { repo.write("extra/x.txt", "x"); }},
      {"a new .gitignore beside one ignores it",
       [&] { repo.write("extra/.gitignore", "x.txt\n"); }},
      {"the repository's exclude file ignores another",
       [&] { repo.write(".git/info/exclude", "gen/cache.txt\n"); }},
      {"an excludes file of the user's, empty",
       [&] {
         std::ofstream(excludes) << "";
         repo.git({"config", "core.excludesFile", excludes.string()});
         repo.write("tmp/y.txt", "y");
       }},
      {"the excludes file now ignores a checkpointed file",
       [&] { std::ofstream(excludes) << "tmp/\n"; }},
      {"every file touched", touch_all},
      {"a checkpointed folder is ignored now", [&] { repo.write(".gitignore", "*.log\ngen/\n"); }},
      {"an ignored file is added by force",
       [&] {
         repo.write("debug.log", "log");
         repo.git({"add", "-f", "debug.log"});
       }},
      {"the forced file deleted", [&] { fs::remove(repo / "debug.log"); }},
      {"and back", [&] { repo.write("debug.log", "log again"); }},
      {"a tracked file leaves the index",
       [&] {
         repo.write("src/b.c", "b2");
         repo.git({"rm", "-q", "--cached", "src/b.c"});
       }},
      {"deleted and binary files",
       [&] {
         fs::remove(repo / "src/a.c");
         repo.write("img/logo.bin", std::string("\0\x03\x02\xff\x00", 5));
       }},
      {"an intent-to-add entry",
       [&] {
         repo.write("later.txt", "later");
         repo.git({"add", "-N", "later.txt"});
       }},
      {"a commit of everything", [&] { repo.commit_all("more"); }},
      {"a file marked assume-unchanged",
       [&] {
         repo.git({"update-index", "--assume-unchanged", "src/b.c"});
         repo.write("src/b.c", "b3");
       }},
      {"the mark taken back",
       [&] {
         repo.git({"update-index", "--no-assume-unchanged", "src/b.c"});
       }},
      {"long paths",
       [&] {
         repo.write(
             std::string(200, 'n') + "/" + std::string(200, 'm') + "/" + std::string(200, 'f'),
             "long");
         repo.write("src/late.c", "late");
         repo.git({"add", "src/late.c"});
       }},
      {"a merge conflict",
       [&] {
         repo.git({"checkout", "-q", "-b", "side"});
         repo.write("src/b.c", "side");
         repo.commit_all("side");
         repo.git({"checkout", "-q", "main"});
         repo.write("src/b.c", "main");
         repo.commit_all("main");
         repo.git_status({"merge", "-q", "side"});
       }},
  };
  for (const auto& step : steps) {
    step.act();
    auto plain = run_within(rt, checkpoint_tree(ctx, repo.root()), std::chrono::seconds(30));
    auto kept =
        run_within(rt, checkpoint_tree_kept(ctx, repo.root(), "p1"), std::chrono::seconds(30));
    ASSERT_TRUE(plain) << step.what << ": " << plain.error().message();
    ASSERT_TRUE(kept) << step.what << ": " << kept.error().message();
    EXPECT_EQ(*kept, *plain) << step.what;
  }
  // Only the kept index stays; the throwaway ones are gone.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(ctx.root / ".index"))
    left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("project-p1-")) << left[0];
}

// Entries that `add -A` keeps as the index holds them, without reading the
// working folder: a submodule that is not checked out, and a file whose dates
// still match after the user staged it with a line-end conversion of their own.
TEST(CheckpointTree, TheKeptIndexFollowsWhatOnlyTheRepositorysIndexKnows) {
  process::ignore_sigpipe();
  rt::Runtime rt{2};
  test::GitRepo repo;
  test::TempDir data;
  CheckpointContext ctx{.root = data / "checkpoints"};
  repo.write("a.txt", "a");
  std::string first = repo.commit_all("start");
  repo.write("a.txt", "a2");
  std::string second = repo.commit_all("more");

  struct Step {
    const char* what;
    std::function<void()> act;
  } steps[] = {
      {"a submodule that is not checked out",
       [&] {
         fs::create_directories(repo / "sub");
         repo.git({"update-index", "--add", "--cacheinfo", "160000," + first + ",sub"});
       }},
      {"its recorded commit moves",
       [&] {
         repo.git({"update-index", "--cacheinfo", "160000," + second + ",sub"});
       }},
      {"a CRLF file, untracked", [&] { repo.write("dos.txt", "one\r\ntwo\r\n"); }},
      {"the file staged with core.autocrlf=input",
       [&] {
         repo.git({"config", "core.autocrlf", "input"});
         repo.git({"add", "dos.txt"});
       }},
  };
  for (const auto& step : steps) {
    step.act();
    auto plain = run_within(rt, checkpoint_tree(ctx, repo.root()), std::chrono::seconds(30));
    auto kept =
        run_within(rt, checkpoint_tree_kept(ctx, repo.root(), "p1"), std::chrono::seconds(30));
    ASSERT_TRUE(plain) << step.what << ": " << plain.error().message();
    ASSERT_TRUE(kept) << step.what << ": " << kept.error().message();
    EXPECT_EQ(*kept, *plain) << step.what;
  }
}

// With every file dated well before the index, `add -A` leaves a kept index
// it has nothing to add to as it was, and the checkpoint goes on from what it
// knew of that index: an ignored file that only the repository's index holds
// must still be taken when it comes back, and left out once that index drops
// it.
TEST(CheckpointTree, AKeptIndexGitLeftAsItWasStillTakesAnIgnoredFileThatCameBack) {
  process::ignore_sigpipe();
  rt::Runtime rt{2};
  test::GitRepo repo;
  test::TempDir data;
  CheckpointContext ctx{.root = data / "checkpoints"};
  repo.write(".gitignore", "*.log\n");
  repo.write("a.txt", "a");
  repo.write("debug.log", "log");
  repo.git({"add", "-f", "debug.log"});
  repo.commit_all("start");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  auto age = [&] {
    for (const char* name : {".gitignore", "a.txt", "debug.log"})
      if (fs::exists(repo / name)) fs::last_write_time(repo / name, long_ago);
  };
  fs::remove(repo / "debug.log");
  age();

  struct Step {
    const char* what;
    std::function<void()> act;
  } steps[] = {
      {"the forced file gone", [] {}},
      {"nothing changed", [] {}},
      {"the forced file back, dated long ago",
       [&] {
         repo.write("debug.log", "log again");
         age();
       }},
      // The kept index holds it still: the correction drops it.
      {"the forced file leaves the repository's index, kept on disk",
       [&] { repo.git({"rm", "-q", "--cached", "debug.log"}); }},
      {"nothing changed after the correction", [] {}},
      // Only the repository's index holds it now: the kept index must take it.
      {"the forced file added by force again", [&] { repo.git({"add", "-f", "debug.log"}); }},
  };
  for (const auto& step : steps) {
    step.act();
    auto plain = run_within(rt, checkpoint_tree(ctx, repo.root()), std::chrono::seconds(30));
    auto kept =
        run_within(rt, checkpoint_tree_kept(ctx, repo.root(), "p1"), std::chrono::seconds(30));
    ASSERT_TRUE(plain) << step.what << ": " << plain.error().message();
    ASSERT_TRUE(kept) << step.what << ": " << kept.error().message();
    EXPECT_EQ(*kept, *plain) << step.what;
  }
}

// The caller's project id may be gone before the tree is awaited: the kept
// index is named for it all the same.
TEST(CheckpointTree, TheKeptIndexIsNamedForAProjectIdTheCallerNoLongerHolds) {
  process::ignore_sigpipe();
  rt::Runtime rt{2};
  test::GitRepo repo;
  test::TempDir data;
  CheckpointContext ctx{.root = data / "checkpoints"};
  repo.write("a.txt", "a");
  repo.commit_all("start");
  const std::string project_id = "a-project-id-longer-than-a-short-string";
  auto tree = [&] {
    std::string id = project_id;
    return checkpoint_tree_kept(ctx, repo.root(), id);
  }();
  auto kept = run_within(rt, std::move(tree));
  ASSERT_TRUE(kept) << kept.error().message();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(ctx.root / ".index"))
    left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("project-" + project_id + "-")) << left[0];
}

// A file rewritten with the same size in the clock tick in which the index was
// written keeps the dates the index holds for it; git finds the change only
// because the file is not older than the index file. The repository's own
// status sees it, and so must both ways of building a checkpoint's tree.
TEST(CheckpointTree, AFileChangedInTheTickOfTheIndexWriteIsTakenWithItsNewContents) {
  process::ignore_sigpipe();
  rt::Runtime rt{2};
  test::GitRepo repo;
  test::TempDir data;
  // The change time cannot be set back by hand; here only the dates decide.
  repo.git({"config", "core.trustctime", "false"});
  const auto tick = fs::file_time_type::clock::now() - std::chrono::hours(1);
  repo.write("a.txt", "old");
  fs::last_write_time(repo / "a.txt", tick);
  repo.commit_all("start");
  repo.write("a.txt", "new");
  fs::last_write_time(repo / "a.txt", tick);
  fs::last_write_time(repo / ".git/index", tick);
  ASSERT_EQ(repo.git({"--no-optional-locks", "status", "--porcelain"}), " M a.txt");

  CheckpointContext plain_ctx{.root = data / "plain"};
  CheckpointContext kept_ctx{.root = data / "kept"};
  auto plain = run_within(rt, checkpoint_tree(plain_ctx, repo.root()));
  auto kept = run_within(rt, checkpoint_tree_kept(kept_ctx, repo.root(), "p1"));
  ASSERT_TRUE(plain && kept);
  EXPECT_EQ(repo.git({"cat-file", "-p", *plain + ":a.txt"}), "new");
  EXPECT_EQ(repo.git({"cat-file", "-p", *kept + ":a.txt"}), "new");
}

// A tree given up half-way, its task cancelled while git works, leaves no
// private index behind.
TEST(CheckpointTree, ACancelledTreeLeavesNoPrivateIndex) {
  process::ignore_sigpipe();
  rt::Runtime rt{2};
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  test::ScopedEnv x("XDG_CONFIG_HOME", (home / "config").string());
  test::ScopedEnv n("GIT_CONFIG_NOSYSTEM", "1");
  // Filters of the user's own configuration still run in checkpoints.
  // Shorter than the wait below: a cancel that reaches git late still ends.
  std::ofstream(home / ".gitconfig") << "[filter \"slow\"]\n\tclean = exec sleep 8\n";
  test::GitRepo repo;
  test::TempDir data;
  CheckpointContext ctx{.root = data / "checkpoints"};
  repo.write("a.txt", "a");
  repo.commit_all("start");
  repo.write(".gitattributes", "*.txt filter=slow\n");
  repo.write("a.txt", "b");

  const auto started = std::chrono::steady_clock::now();
  auto given_up = run_within(rt, rt::with_timeout(checkpoint_tree(ctx, repo.root()), 1s), 20s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(given_up);
  // Well under the filter's 8 s: the cancel stopped git rather than waiting it out.
  EXPECT_LT(elapsed, 6s) << "the cancelled tree took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                         << " ms";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(ctx.root / ".index"))
    left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(CheckpointTree, AProjectFolderInsideALargerRepositoryFollowsTheRestOfItsIndex) {
  process::ignore_sigpipe();
  rt::Runtime rt{2};
  test::GitRepo repo;
  test::TempDir data;
  CheckpointContext ctx{.root = data / "checkpoints"};
  repo.write("game/main.c", "a");
  repo.write("other/notes.txt", "n");
  repo.commit_all("start");
  for (const char* staged : {"one", "two"}) {
    repo.write("other/notes.txt", staged);
    repo.git({"add", "other/notes.txt"});
    repo.write("game/main.c", staged);
    auto plain = run_within(rt, checkpoint_tree(ctx, repo / "game"));
    auto kept = run_within(rt, checkpoint_tree_kept(ctx, repo / "game", "p1"));
    ASSERT_TRUE(plain && kept);
    EXPECT_EQ(*kept, *plain) << staged;
    EXPECT_EQ(repo.git({"cat-file", "-p", *kept + ":other/notes.txt"}), staged);
  }
}

// The same when the repository's .git sits in the project folder but its
// configuration puts the working tree above it.
TEST(CheckpointTree, AWorkingTreeMovedUpByTheConfigurationFollowsTheRestOfItsIndex) {
  process::ignore_sigpipe();
  rt::Runtime rt{2};
  test::TempDir outer;
  test::TempDir data;
  CheckpointContext ctx{.root = data / "checkpoints"};
  test::GitRepo repo(outer / "game");
  repo.git({"config", "core.worktree", outer.path().string()});
  repo.write("main.c", "a");
  repo.write("../other/notes.txt", "n");
  repo.commit_all("start");
  for (const char* staged : {"one", "two"}) {
    repo.write("../other/notes.txt", staged);
    repo.git({"add", "../other/notes.txt"});
    repo.write("main.c", staged);
    auto plain = run_within(rt, checkpoint_tree(ctx, repo.root()));
    auto kept = run_within(rt, checkpoint_tree_kept(ctx, repo.root(), "p1"));
    ASSERT_TRUE(plain && kept);
    EXPECT_EQ(*kept, *plain) << staged;
  }
}

}  // namespace
}  // namespace qb::time_machine

/*
 * Imports histories into a throwaway repository, asks for the log of one plan id, and checks which
 * commits come back, in what order, and whether the answer is marked as cut short. A read ends as
 * a log, as a refusal with a code and a sentence, or as the news that the folder is no repository.
 * Two bounds shape a log: 50 rows and a scan of 2000 candidates, and going past either sets
 * `incomplete`. The last test swaps the git program through PATH.
 */
#include "util/git_cmd/scoped_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/git_history.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::git {
namespace {

// Waits for the asynchronous read on the calling thread, with the default scan settings, so the
// tests can treat it as a plain call.
ScopedLogRead scoped_log_read(const std::filesystem::path& folder, const std::string& id) {
  return rt::block_on(scoped_log(folder, id, ScanSettings{}));
}

std::vector<std::string> scoped_subjects(const ScopedLog& log) {
  std::vector<std::string> out;
  for (const RoundCommit& c : log.commits) out.push_back(c.subject);
  return out;
}

class ScopedLogTest : public ::testing::Test {
 protected:
  rt::Runtime runtime_{2};
  test::GitRepo repo_;
};

TEST_F(ScopedLogTest, OnlyCommitsWhoseOwnSubjectScopeIsThePlanAreListedNewestFirst) {
  std::vector<test::HistoryCommit> commits;
  for (int i = 0; i < 10; ++i) {
    // Each commit is one second younger than the one before, which gives "newest first" a single
    // right answer.
    test::HistoryCommit c{.time = 1700000000 + i};
    c.subject = "chore: step " + std::to_string(i);
    if (i == 2 || i == 5 || i == 8) c.subject = "feat(158-04): part " + std::to_string(i);
    if (i == 3) c.subject = "Feat(158-04): capitalised type";
    if (i == 4) {
      // Holds the wanted id in its body only. The subject names another plan, and the subject
      // decides.
      c.subject = "fix(158-05): other plan";
      c.body = "follows up (158-04)";
    }
    // Begins like the wanted id but is a different one: ids are compared whole, not by prefix.
    if (i == 6) c.subject = "feat(158-04a): a longer id";
    commits.push_back(c);
  }
  test::import_history(repo_.root(), commits);
  auto read = scoped_log_read(repo_.root(), "158-04");
  ASSERT_TRUE(std::holds_alternative<ScopedLog>(read));
  const auto& log = std::get<ScopedLog>(read);
  EXPECT_EQ(scoped_subjects(log), (std::vector<std::string>{"feat(158-04): part 8",
                                                        "feat(158-04): part 5",
                                                        "feat(158-04): part 2"}));
  EXPECT_FALSE(log.incomplete);
  const RoundCommit& newest = log.commits.front();
  // Step 9 is HEAD, so part 8 is one commit behind it.
  EXPECT_EQ(newest.sha, repo_.git({"rev-parse", "HEAD~1"}));
  EXPECT_EQ(newest.short_sha, repo_.git({"rev-parse", "--short", "HEAD~1"}));
  EXPECT_EQ(newest.author, "Importer");
  // 1700000000 is 22:13:20 UTC on that day, and part 8 was made 8 seconds later.
  EXPECT_EQ(newest.date, "2023-11-14T22:13:28+00:00");
}

TEST_F(ScopedLogTest, SixtyMatchesGiveFiftyRowsAndIncomplete) {
  // All 60 subjects match, so the cap on rows cuts this list, not the scan limit.
  std::vector<test::HistoryCommit> commits(60, {.subject = "feat(2-1): work"});
  test::import_history(repo_.root(), commits);
  auto read = scoped_log_read(repo_.root(), "2-1");
  ASSERT_TRUE(std::holds_alternative<ScopedLog>(read));
  EXPECT_EQ(std::get<ScopedLog>(read).commits.size(), 50u);
  EXPECT_TRUE(std::get<ScopedLog>(read).incomplete);
}

// 2000 candidates (message holds "(9-9)", subject scope another plan) fill
// the scan; the probe behind them decides `incomplete`.
TEST_F(ScopedLogTest, TheProbeBehindTheScanLimitDecidesIncomplete) {
  std::vector<test::HistoryCommit> commits(2000, {.subject = "fix(9-8): near", .body = "see (9-9)"});
  // The first commit is the oldest, so the scan meets its only match as candidate 2000, the last
  // one it still reads. Nothing lies behind it, so the log is complete.
  commits.front().subject = "feat(9-9): the one";
  test::import_history(repo_.root(), commits);
  auto read = scoped_log_read(repo_.root(), "9-9");
  ASSERT_TRUE(std::holds_alternative<ScopedLog>(read));
  EXPECT_EQ(std::get<ScopedLog>(read).commits.size(), 1u);
  EXPECT_FALSE(std::get<ScopedLog>(read).incomplete);

  // One more candidate, newest: the oldest (the match) now lies past the scan.
  test::import_history(repo_.root(), {{.subject = "fix(9-8): newer", .body = "(9-9)"}});
  // With 2001 candidates the scan fills up on the 2000 newest and finds no match. An empty list
  // therefore proves nothing by itself; `incomplete` tells the caller that older commits were not
  // looked at.
  read = scoped_log_read(repo_.root(), "9-9");
  ASSERT_TRUE(std::holds_alternative<ScopedLog>(read));
  EXPECT_TRUE(std::get<ScopedLog>(read).commits.empty());
  EXPECT_TRUE(std::get<ScopedLog>(read).incomplete);
}

TEST_F(ScopedLogTest, EmptyRepositoryInvalidIdsAndNoRepository) {
  // A repository without commits gives an empty, complete log, not a refusal.
  auto empty = scoped_log_read(repo_.root(), "1-1");
  ASSERT_TRUE(std::holds_alternative<ScopedLog>(empty));
  EXPECT_TRUE(std::get<ScopedLog>(empty).commits.empty());
  EXPECT_FALSE(std::get<ScopedLog>(empty).incomplete);

  // One id lacks the part behind the hyphen, one is 62 + 3 = 65 bytes long, and one carries a
  // parenthesis of its own.
  for (const std::string& id : std::vector<std::string>{"158", std::string(62, '1') + "-22", "1-1)"}) {
    auto read = scoped_log_read(repo_.root(), id);
    ASSERT_TRUE(std::holds_alternative<GitRefusal>(read)) << id;
    EXPECT_EQ(std::get<GitRefusal>(read),
              (GitRefusal{"invalid-scope", "This plan id cannot be read from git."}));
  }
  test::TempDir plain;
  EXPECT_TRUE(std::holds_alternative<NotARepo>(scoped_log_read(plain.path(), "1-1")));
}


// git missing and a line that breaks the log grammar both read as "git-failed".
TEST_F(ScopedLogTest, NoGitAndABrokenLineAreGitFailed) {
  const GitRefusal failed{"git-failed", "Git could not read this project's history."};
  {
    test::TempDir empty;
    // With only an empty folder in PATH no git can be found. The block ends this override before
    // the loop below sets its own.
    test::ScopedEnv path{"PATH", empty.path().string()};
    auto read = scoped_log_read(repo_.root(), "1-1");
    ASSERT_TRUE(std::holds_alternative<GitRefusal>(read));
    EXPECT_EQ(std::get<GitRefusal>(read), failed);
  }
  const std::string hash(40, 'a');
  // A good line has five pieces with tabs between them: full hash, short hash, author, date and
  // subject. Each line here breaks one rule, and the last two carry a matching subject, so passing
  // over the bad line and returning a log would fail the test.
  const std::string lines[] = {
      hash + "\taaaaaaa\tAnn\t2024-01-01T00:00:00+00:00",                // four pieces
      std::string(39, 'a') + "\taaaaaaa\tAnn\tdate\tfeat(1-1): x",       // short full hash
      hash + "\tnot-hex\tAnn\tdate\tfeat(1-1): x",                       // short id not hex
  };
  for (const std::string& line : lines) {
    test::TempDir fake;
    {
      std::ofstream script(fake / "git");
      script << "#!/bin/sh\nprintf '%s\\n' '" << line << "'\n";
    }
    std::filesystem::permissions(fake / "git", std::filesystem::perms::owner_all);
    test::ScopedEnv path{"PATH", fake.path().string() + ":/usr/bin:/bin"};
    auto read = scoped_log_read(repo_.root(), "1-1");
    ASSERT_TRUE(std::holds_alternative<GitRefusal>(read)) << line;
    EXPECT_EQ(std::get<GitRefusal>(read), failed) << line;
  }
}

}  // namespace
}  // namespace qb::git

/*
 * Checks that the kit's question about file history is answered from a preloaded walk of the git
 * log, and that the walk is kept between runs. The fixture imports a long history into a real
 * repository, runs init manager under Node, and reads a statistics file with the walks made, the
 * answers given and git's own output. A separate test has a project whose git configuration names
 * a program, and checks that the walk does not start it.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "gsd/router/node_router.h"
#include "router_env.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using test::RouterEnv;

// A fast-import stream: the planning files first, then one commit per step on
// src/f.txt; a SUMMARY moves by rename at 1000 and another changes at 1500.
std::string history_stream(int commits) {
  std::ostringstream s;
  // The size counts the text alone; the line end written after it is the optional one that
  // fast-import allows after a data block.
  const auto data = [&](const std::string& text) {
    s << "data " << text.size() << "\n" << text << "\n";
  };
  for (int i = 1; i <= commits; ++i) {
    // Commit times grow by one second per commit, so a time identifies its commit: number 1500 has
    // 1700001500.
    s << "commit refs/heads/main\nmark :" << i << "\ncommitter T <t@t> " << 1700000000 + i
      << " +0000\n";
    data("c" + std::to_string(i));
    // The first commit has no parent; each later one names the mark of the one before, which gives
    // a single straight line.
    if (i > 1) s << "from :" << i - 1 << "\n";
    const auto file = [&](const std::string& path, const std::string& text) {
      s << "M 100644 inline " << path << "\n";
      data(text);
    };
    if (i == 1) {
      file(".planning/ROADMAP.md", "# Roadmap\n\n## Phase 1: One\n");
      file(".planning/STATE.md", "# State\n");
      file(".planning/phases/01-one/01-01-PLAN.md", "plan 1\n");
      file(".planning/phases/01-one/01-02-PLAN.md", "plan 2\n");
      file(".planning/phases/01-one/01-01-SUMMARY.md", "summary 1\n");
      file(".planning/phases/01-one/01-00-SUMMARY.md", "summary 2, under its old name\n");
      file(".planning/phases/01-one/01-VERIFICATION.md", "status: passed\n");
    }
    if (i == 1000)
      s << "R .planning/phases/01-one/01-00-SUMMARY.md .planning/phases/01-one/01-02-SUMMARY.md\n";
    if (i == 1500) file(".planning/phases/01-one/01-01-SUMMARY.md", "summary 1, revised\n");
    // Every commit changes this file, so most of the history has nothing to do with the planning
    // files.
    file("src/f.txt", std::to_string(i) + "\n");
  }
  return s.str();
}

// Per path, the newest commit time a git log answer gives: what the kit reads.
std::map<std::string, std::string> newest_times(std::string_view text) {
  // The log lists the newest commit first and emplace keeps an existing entry, so a path holds the
  // first time seen for it and older ones are ignored.
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(text)};
  std::string time;
  for (std::string line; std::getline(in, line);) {
    // Without this, an empty line would pass the digit test below, since all_of is true for an
    // empty range, and would wipe the current time.
    if (line.empty()) continue;
    if (std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
      time = line;
    else
      out.emplace(line, time);
  }
  return out;
}

class HistoryPreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = test::test_node("node24");
    // A skip in SetUp also keeps the test body from running, so the rest can rely on this Node.
    if (!node) GTEST_SKIP() << "the pinned test Node node24 is not installed";
    env_.use_node(*node);
    const fs::path project = env_.project();
    const fs::path stream = env_.root() / "history.fi";
    test::write_file(stream, history_stream(2000));
    // fast-import writes objects and the branch but no working files, so the hard reset is needed
    // to put the planning files on disk.
    ASSERT_EQ(test::sh("cd '" + project.string() +
                       "' && git init -q -b main && git fast-import "
                       "--quiet < '" +
                       stream.string() + "' && git reset -q --hard main"),
              0);
  }

  // Runs init manager and answers what the kit's execGit saw.
  bj::object run() {
    const fs::path stats = env_.root() / "stats.json";
    // Removes the last run's numbers, so they cannot be read as this run's.
    fs::remove(stats);
    // Has to be in place before the runner starts, and is undone when this function returns.
    qb::test::ScopedEnv set("GSD_FIXTURE_STATS", stats.string());
    // Each run makes a new runner, so anything a later run reuses cannot have been held in the
    // runner object.
    auto answer = NodeRouterRunner(env_.kit()).init_manager(env_.project(), "claude");
    // An ASSERT needs a function that returns void, so the answer is tested again before it is
    // used.
    EXPECT_TRUE(answer) << answer.error();
    if (answer) {
      EXPECT_EQ(answer->phases.at(0).verification_status, "passed");
    }
    auto v = bj::parse(test::read_file(stats));
    return v.as_object();
  }

  // Compares newest times per path and not the raw texts, so the two may differ in older entries.
  // The size check keeps two empty results from passing as equal.
  void expect_answers_match_git(const bj::object& seen) {
    const bj::array& answers = seen.at("answers").as_array();
    const bj::array& real = seen.at("real").as_array();
    ASSERT_EQ(answers.size(), 1u);
    const auto answered = newest_times(answers[0].as_string());
    EXPECT_EQ(answered, newest_times(real[0].as_string()));
    EXPECT_EQ(answered.size(), 2u);
  }

  RouterEnv env_;
};

// Three runs in a fixed order: the first fills the store, the second finds HEAD unchanged, and the
// third finds one new commit. Each relies on what the run before left on disk.
TEST_F(HistoryPreloadTest, AnswersFromOneWalkKeptPerHeadAndWalksOnlyNewCommits) {
  bj::object first = run();
  const bj::object& stats = first.at("stats").as_object();
  EXPECT_EQ(stats.at("fullWalks").as_int64(), 1);
  EXPECT_EQ(stats.at("incrementalWalks").as_int64(), 0);
  EXPECT_EQ(stats.at("answered").as_int64(), 1);
  expect_answers_match_git(first);
  EXPECT_FALSE(fs::is_empty(env_.data() / "gsd" / "history"));

  bj::object second = run();
  // No walk of either kind, but one answer: it came from what the first run stored.
  EXPECT_EQ(second.at("stats").as_object().at("fullWalks").as_int64(), 0);
  EXPECT_EQ(second.at("stats").as_object().at("incrementalWalks").as_int64(), 0);
  EXPECT_EQ(second.at("stats").as_object().at("answered").as_int64(), 1);
  expect_answers_match_git(second);

  // The identity is passed on the command line, so the commit does not depend on the machine's git
  // settings.
  ASSERT_EQ(test::sh("cd '" + env_.project().string() +
                     "' && echo more >> .planning/phases/01-one/01-02-SUMMARY.md && git -c "
                     "user.name=t -c user.email=t@t commit -qam next"),
            0);
  bj::object third = run();
  EXPECT_EQ(third.at("stats").as_object().at("fullWalks").as_int64(), 0);
  // The new commit is walked on top of the stored result, so the full count stays at 0.
  EXPECT_EQ(third.at("stats").as_object().at("incrementalWalks").as_int64(), 1);
  expect_answers_match_git(third);
}

// The preload walks the user's project, whose own configuration may name a
// program for git to run (here one that checks a commit's signature while
// the log is read): the walk runs none.
TEST(HistoryPreloadGit, RunsNoProgramTheProjectsConfigurationNames) {
  auto node = test::test_node("node24");
  if (!node) GTEST_SKIP() << "the pinned test Node node24 is not installed";
  RouterEnv env;
  env.use_node(*node);
  env.planning("ROADMAP.md", "# Roadmap\n\n## Phase 1: One\n");
  env.planning("STATE.md", "# State\n");
  env.planning("phases/01-one/01-01-PLAN.md", "plan\n");
  env.planning("phases/01-one/01-01-SUMMARY.md", "summary\n");
  env.planning("phases/01-one/01-VERIFICATION.md", "status: passed\n");
  const fs::path mark = env.root() / "ran";
  const fs::path program = env.root() / "mark.sh";
  // The script leaves a file behind as proof that it ran, then fails.
  test::write_file(program, "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 1\n");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path signed_body = env.root() / "signed-commit";
  const std::string in_project = "cd '" + env.project().string() + "' && ";
  // Makes an ordinary commit, then writes a second commit object by hand with a signature header,
  // so no signing key is needed. It reuses the current tree, has the first commit as parent, and
  // HEAD is moved to it. With log.showSignature on, git log then calls the configured gpg.program
  // for that commit.
  ASSERT_EQ(test::sh(in_project +
                     "git init -q -b main && git add -A && git -c user.name=t -c user.email=t@t "
                     "commit -qm one && { printf 'tree %s\\nparent %s\\n' \"$(git write-tree)\" "
                     "\"$(git rev-parse HEAD)\"; printf 'author A <a@x> 1 +0000\\ncommitter A "
                     "<a@x> 1 +0000\\ngpgsig -----BEGIN PGP SIGNATURE-----\\n \\n iQ==\\n "
                     "-----END PGP SIGNATURE-----\\n\\nsigned\\n'; } > '" +
                     signed_body.string() +
                     "' && git update-ref HEAD \"$(git hash-object -t commit -w '" +
                     signed_body.string() +
                     "')\" && git config log.showSignature true && git config gpg.program '" +
                     program.string() + "'"),
            0);
  // The plant fires for the walk's own git command run plainly.
  test::sh(in_project +
           "git log --first-parent --format=%ct --name-status HEAD -- >/dev/null 2>&1");
  // Proves that the setup works; otherwise the last check would pass even if the script could not
  // run at all.
  ASSERT_TRUE(fs::exists(mark)) << "the planted program does not run for a plain walk";
  // Cleared so that the mark can only come from the runner's own git calls.
  fs::remove(mark);

  auto answer = NodeRouterRunner(env.kit()).init_manager(env.project(), "claude");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->phases.at(0).verification_status, "passed");
  // Stored history shows that a walk took place, so a missing mark cannot be explained by a walk
  // that was skipped.
  EXPECT_FALSE(fs::is_empty(env.data() / "gsd" / "history")) << "the preload did not walk";
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace qb::gsd

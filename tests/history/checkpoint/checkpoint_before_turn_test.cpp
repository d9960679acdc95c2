/*
 * Makes checkpoints of real temporary git repositories and checks the outcome through git itself
 * and through the record readers. A checkpoint commits the working folder, gives the commit a
 * numbered ref under its project, and writes a turn record and a checkpoint record below the data
 * folder. finish_session_turn later moves the session's latest turn from Started to Finished. The
 * fixture redirects the data folder to a temporary one and clears what is pending for session s1,
 * so the tests do not depend on each other. Several tests put shell scripts in git's way that log
 * their runs, to prove which programs a checkpoint starts.
 */
#include "history/checkpoint/checkpoint_before_turn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/command/refusal.h"
#include "history/checkpoint/checkpoint_git.h"
#include "history/checkpoint/records.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process/job.h"
#include "util/rt/test_util.h"

namespace qb::time_machine {
namespace {

namespace fs = std::filesystem;
using rt::test::run_within;
using test::ScopedEnv;

// A refusal reads head, reason, tail. The tests spell out only the reason, so a change of wording
// is made here once.
const std::string kBlockedHead =
    "Quillbark could not make a restore point before this AI turn, so the turn did not start. ";
const std::string kBlockedTail =
    " If this folder has no git history yet, run git init and make one commit, then send again.";

// A final newline adds no empty element: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A missing folder counts as empty. Subfolders are listed as entries too, and the sort is needed
// because directory iteration has no fixed order.
std::vector<std::string> files_of(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out.push_back(fs::relative(e.path(), folder).string());
  std::ranges::sort(out);
  return out;
}

class CheckpointBeforeTurnTest : public ::testing::Test {
 protected:
  // Writing to a child process that has already exited would otherwise end the whole test program
  // with SIGPIPE.
  void SetUp() override { process::ignore_sigpipe(); }
  // The pending finishes are process-wide: a turn one test leaves pending must
  // not be found by the next one.
  void TearDown() override { (void)take_pending_turn_finish("s1"); }

  rt::Runtime rt_{2};
  test::TempDir data_;
  // Members are built in the order they are declared, so data_ must stand above this line and
  // above root_, which both read its path.
  ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  fs::path root_ = data_ / "Quillbark" / "checkpoints";
  test::GitRepo repo_;

  // The default text opens with a blank line and an indented one, so a record's first line shows
  // both skipping and trimming.
  Result<TurnCheckpoint> checkpoint(
      std::optional<std::string> project = "p1", std::string session = "s1",
      std::string text = "\n  Make the hero jump higher  \nthen test") {
    // The 40 seconds lie well above the 15-second limit of a single git run, so that limit can
    // strike first.
    return run_within(rt_,
                      checkpoint_before_turn(std::move(project), repo_.root(), std::move(session),
                                             std::move(text)),
                      std::chrono::seconds(40));
  }
  // With -r git lists files by their full path and gives folders no line of their own.
  std::vector<std::string> tree_files(const std::string& commit) {
    return lines(repo_.git({"ls-tree", "-r", "--name-only", commit}));
  }
  // The git helper drops the final newline, so a file written as "x\n" compares equal to "x".
  std::string blob(const std::string& commit, const std::string& path) {
    return repo_.git({"show", commit + ":" + path});
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on with its next
  // statement.
  void expect_blocked(const Result<TurnCheckpoint>& made, const std::string& reason) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), kBlockedHead + reason + kBlockedTail);
    // The code goes out before the sentence, without a blank between them.
    EXPECT_EQ(made.error().code(), ErrorCode::CheckpointFailed);
    EXPECT_EQ(cmd::refusal_text(made.error()),
              "quillbark:checkpoint-failed:" + kBlockedHead + reason + kBlockedTail);
  }
};

TEST_F(CheckpointBeforeTurnTest, TheCheckpointHoldsTheWorkingFolderAndLeavesTheUserStateAlone) {
  // The files below stand for the states a working folder can mix: changed, untracked, ignored,
  // staged, deleted, and staged but gone from disk.
  repo_.write(".gitignore", "build/\n");
  repo_.write("src/main.c", "int main() {}\n");
  repo_.write("gone.txt", "to be deleted\n");
  // The length is given because the bytes contain NULs: built from the literal alone, the string
  // would end after 8 bytes instead of 12.
  repo_.write("art/hero.png", std::string("\x89PNG\r\n\x1a\n\0\0\xff\xfe", 12));
  std::string head = repo_.commit_all("start");

  repo_.write("src/main.c", "int main() { return 1; }\n");
  repo_.write("notes/new.txt", "untracked\n");
  repo_.write("build/out.bin", "ignored\n");
  repo_.write("staged.txt", "staged\n");
  repo_.git({"add", "staged.txt"});
  // This file lives on in the user's index but not on disk. The checkpoint must leave it out,
  // while the index must keep it.
  repo_.write("brief.txt", "added then removed\n");
  repo_.git({"add", "brief.txt"});
  fs::remove(repo_ / "brief.txt");
  fs::remove(repo_ / "gone.txt");
  repo_.write("art/sound.ogg", std::string("OggS\0\x02\xff\x00\x01", 9));
  // Taken before the checkpoint and compared afterwards: staging the folder through the user's own
  // index would change both outputs.
  std::string status_before = repo_.git({"status", "--porcelain"});
  std::string staged_before = repo_.git({"diff", "--cached", "--name-status"});

  auto made = checkpoint();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->project_id, "p1");
  EXPECT_EQ(made->refname, "refs/quillbark/checkpoints/p1/1");
  EXPECT_EQ(repo_.git({"rev-parse", made->refname}), made->checkpoint_sha);

  // gone.txt and brief.txt are missing because they are not on disk, and build/out.bin because it
  // is ignored. Untracked and staged files are both in.
  EXPECT_EQ(tree_files(made->checkpoint_sha),
            (std::vector<std::string>{".gitignore", "art/hero.png", "art/sound.ogg",
                                      "notes/new.txt", "src/main.c", "staged.txt"}));
  EXPECT_EQ(blob(made->checkpoint_sha, "src/main.c"), "int main() { return 1; }");
  EXPECT_EQ(blob(made->checkpoint_sha, "art/hero.png"), repo_.read("art/hero.png"));
  // The checkpoint hangs below the user's commit, yet HEAD and the branch stay where they were, as
  // the checks further down show. Only the checkpoint's own ref leads to it.
  EXPECT_EQ(repo_.git({"rev-parse", made->checkpoint_sha + "^"}), head);
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%an <%ae>|%cn|%s", made->checkpoint_sha}),
            "Quillbark <checkpoint@quillbark.invalid>|Quillbark|quillbark checkpoint before an AI "
            "turn (project p1)");

  EXPECT_EQ(repo_.git({"rev-parse", "HEAD"}), head);
  EXPECT_EQ(repo_.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), status_before);
  EXPECT_EQ(repo_.git({"diff", "--cached", "--name-status"}), staged_before);

  auto turn = read_turn_record(root_, "p1", 1);
  // The reader returns a result around an optional: the first test says the read worked, the
  // second that there is a record.
  ASSERT_TRUE(turn && *turn);
  EXPECT_EQ((*turn)->session_id, "s1");
  EXPECT_EQ((*turn)->first_line, "Make the hero jump higher");
  EXPECT_EQ((*turn)->checkpoint_sha, made->checkpoint_sha);
  EXPECT_EQ((*turn)->started_at, made->started_at);
  EXPECT_EQ((*turn)->state, RecordState::Started);
  auto record = read_checkpoint_record(root_, "p1", 1);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->refname, made->refname);

  // No private index file is left behind; only the kept one of the project.
  auto index_files = files_of(root_ / ".index");
  ASSERT_EQ(index_files.size(), 1u);
  EXPECT_TRUE(index_files[0].starts_with("project-p1-")) << index_files[0];

  // Until this call the record stays Started, which is how an interrupted turn can be told from
  // one that ended.
  run_within(rt_, finish_session_turn("s1"));
  turn = read_turn_record(root_, "p1", 1);
  ASSERT_TRUE(turn && *turn);
  EXPECT_EQ((*turn)->state, RecordState::Finished);
}

TEST_F(CheckpointBeforeTurnTest, ACleanTreeCheckpointsHeadsTreeAndLineEndsAreKeptAsTheyAre) {
  repo_.write("dos.txt", "one\r\ntwo\r\n");
  std::string head = repo_.commit_all("start");
  // Set after the commit, so HEAD already holds dos.txt with its CRLF. With this setting a plain
  // git add would store new-dos.txt with LF alone.
  repo_.git({"config", "core.autocrlf", "true"});
  repo_.write("new-dos.txt", "three\r\n");

  auto made = checkpoint();
  ASSERT_TRUE(made) << made.error().message();
  // The file ends in "\r\n"; the helper takes off the "\n", and the "\r" that remains proves the
  // bytes were stored unchanged.
  EXPECT_EQ(repo_.git({"cat-file", "-p", made->checkpoint_sha + ":new-dos.txt"}), "three\r");

  fs::remove(repo_ / "new-dos.txt");
  auto clean = checkpoint();
  ASSERT_TRUE(clean);
  // An unchanged folder still gets a checkpoint and a number of its own.
  EXPECT_EQ(clean->refname, "refs/quillbark/checkpoints/p1/2");
  // Trees are compared rather than commits, because the checkpoint is a new commit over the same
  // content.
  EXPECT_EQ(repo_.git({"rev-parse", clean->checkpoint_sha + "^{tree}"}),
            repo_.git({"rev-parse", head + "^{tree}"}));
}

TEST_F(CheckpointBeforeTurnTest, AMachineWithoutAGitIdentityStillCheckpoints) {
  repo_.write("a.txt", "a");
  repo_.commit_all("start");
  test::TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv x("XDG_CONFIG_HOME", (home / "config").string());
  ScopedEnv n("GIT_CONFIG_NOSYSTEM", "1");
  // Git falls back to EMAIL when no other address is set, so it has to go along with the four
  // identity variables.
  ScopedEnv e("EMAIL", std::nullopt);
  ScopedEnv an("GIT_AUTHOR_NAME", std::nullopt);
  ScopedEnv ae("GIT_AUTHOR_EMAIL", std::nullopt);
  ScopedEnv cn("GIT_COMMITTER_NAME", std::nullopt);
  ScopedEnv ce("GIT_COMMITTER_EMAIL", std::nullopt);
  // useConfigOnly forbids git to make up an identity from the user and host names, so the commit
  // succeeds only if the checkpoint brings its own. Writing the whole file also drops settings
  // stored there before.
  repo_.write(".git/config",
              "[core]\n\trepositoryformatversion = 0\n\tbare = false\n"
              "[user]\n\tuseConfigOnly = true\n");
  repo_.write("b.txt", "b");

  auto made = checkpoint();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(tree_files(made->checkpoint_sha), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// An identity exported in the studio's environment outranks every git
// setting; checkpoints are still the studio's own commits.
TEST_F(CheckpointBeforeTurnTest, AnIdentityInTheEnvironmentDoesNotSignTheCheckpoint) {
  repo_.write("a.txt", "a");
  repo_.commit_all("start");
  ScopedEnv an("GIT_AUTHOR_NAME", "Someone");
  ScopedEnv ae("GIT_AUTHOR_EMAIL", "someone@example.invalid");
  ScopedEnv cn("GIT_COMMITTER_NAME", "Someone");
  ScopedEnv ce("GIT_COMMITTER_EMAIL", "someone@example.invalid");
  auto made = checkpoint();
  ASSERT_TRUE(made) << made.error().message();
  // Git takes author and committer from separate variables, so both are compared.
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%an <%ae>|%cn <%ce>", made->checkpoint_sha}),
            "Quillbark <checkpoint@quillbark.invalid>|Quillbark <checkpoint@quillbark.invalid>");
}

TEST_F(CheckpointBeforeTurnTest, AFailedCheckpointBlocksTheTurnAndWritesNothing) {
  // The repository has no commit in these three cases. That the first two give their own reason
  // shows that the project is checked before HEAD is.
  struct Case {
    std::optional<std::string> project;
    std::string reason;
  } cases[] = {
      {std::nullopt, "This chat is not linked to a Quillbark project."},
      {"../escape", "The project id cannot name a restore point."},
      {"p1", "This folder has no git commit yet."},
  };
  for (const auto& c : cases) expect_blocked(checkpoint(c.project), c.reason);

  // Without .git the reason changes from a missing commit to a missing repository.
  fs::remove_all(repo_ / ".git");
  expect_blocked(checkpoint(), "This folder is not a git repository.");
  // A refused turn leaves nothing to finish later, and not even the root of the records is
  // created.
  EXPECT_FALSE(take_pending_turn_finish("s1"));
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(CheckpointBeforeTurnTest, AnUnwritableRecordFolderBlocksTheTurnButKeepsTheRef) {
  repo_.write("a.txt", "a");
  repo_.commit_all("start");
  // A plain file named p1 stops the folder of that name from being created, even for a root user,
  // whom missing permissions would not hold back.
  fs::create_directories(root_);
  { std::ofstream(root_ / "p1") << "a file where the record folder goes"; }
  auto made = checkpoint();
  ASSERT_FALSE(made);
  const std::string& text = made.error().message();
  // Only the beginning is compared, since the system's own error text follows the colon.
  EXPECT_TRUE(text.starts_with(kBlockedHead + "Quillbark could not write the turn record (create " +
                               (root_ / "p1").string() + ": "))
      << text;
  // The ref is named before the records are written, so it outlives the failed write.
  EXPECT_EQ(repo_.git({"for-each-ref", "--format=%(refname)", "refs/quillbark/"}),
            "refs/quillbark/checkpoints/p1/1");
}

TEST_F(CheckpointBeforeTurnTest, OnlyTheTwentyNewestCheckpointsAndTheirRecordsStay) {
  repo_.write("a.txt", "a");
  std::string head = repo_.commit_all("start");
  // With twenty refs in place the new checkpoint becomes number 21, which pushes out number 1 and
  // its two records. Number 2 is now the oldest and keeps its own.
  for (int n = 1; n <= 20; ++n)
    repo_.git({"update-ref", "refs/quillbark/checkpoints/p1/" + std::to_string(n), head});
  fs::create_directories(root_ / "p1");
  for (auto name : {"turn-1.json", "checkpoint-1.json", "turn-2.json", "checkpoint-2.json"})
    std::ofstream(root_ / "p1" / name) << "{}";
  // Left-overs of interrupted writes: another process's goes, ours stays.
  std::ofstream(root_ / "p1" / "turn-2.json.1.3.tmp") << "x";
  std::ofstream(root_ / "p1" / "stray.tmp") << "x";
  // The name carries the id of the process that writes it. A file with our own id may belong to a
  // write still under way, so it must not be cleaned up.
  std::string ours = "turn-2.json." + std::to_string(::getpid()) + ".9.tmp";
  std::ofstream(root_ / "p1" / ours) << "x";

  auto made = checkpoint();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->refname, "refs/quillbark/checkpoints/p1/21");
  auto refs =
      lines(repo_.git({"for-each-ref", "--format=%(refname)", "refs/quillbark/checkpoints/p1/"}));
  EXPECT_EQ(refs.size(), 20u);
  EXPECT_EQ(std::ranges::count(refs, "refs/quillbark/checkpoints/p1/1"), 0);
  // In this order '.' sorts before the digits: turn-2.json comes first, then the temporary file
  // that extends its name, then turn-21.json.
  EXPECT_EQ(files_of(root_ / "p1"),
            (std::vector<std::string>{"checkpoint-2.json", "checkpoint-21.json", "turn-2.json",
                                      ours, "turn-21.json"}));
}

TEST_F(CheckpointBeforeTurnTest, ASecondTurnOfTheSessionLeavesTheFirstStarted) {
  repo_.write("a.txt", "a");
  repo_.commit_all("start");
  ASSERT_TRUE(checkpoint("p1", "s1", "first"));
  // A session has one pending finish, and the second checkpoint takes the place of the first
  // one's. Finishing therefore closes turn 2 and leaves turn 1 as it was.
  ASSERT_TRUE(checkpoint("p1", "s1", "second"));
  run_within(rt_, finish_session_turn("s1"));
  auto first = read_turn_record(root_, "p1", 1);
  auto second = read_turn_record(root_, "p1", 2);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->state, RecordState::Started);
  EXPECT_EQ((*second)->state, RecordState::Finished);
  EXPECT_EQ((*second)->first_line, "second");
}

// A project folder may arrive with a .git folder of its own making (copied,
// unpacked, or changed during an earlier turn): the checkpoint runs none of the
// programs its configuration names.
TEST_F(CheckpointBeforeTurnTest, TheRepositorysHooksMonitorAndFiltersNeverRun) {
  repo_.write("a.txt", "a");
  repo_.commit_all("start");
  test::TempDir outside;
  const fs::path marker = outside / "ran";
  // Each script adds its name to the marker file and then passes its input through. As a filter it
  // would leave the content unchanged, so only the marker can give it away.
  auto script = [&](const std::string& name) {
    fs::path path = outside / name;
    std::ofstream(path) << "#!/bin/sh\necho " << name << " >> '" << marker.string() << "'\ncat\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  // Git runs post-index-change after writing an index and reference-transaction when it updates a
  // ref, and a checkpoint does both.
  fs::create_directories(repo_ / ".git/hooks");
  for (auto hook : {"post-index-change", "reference-transaction"})
    fs::copy_file(script(hook), repo_ / ".git/hooks" / hook);
  // Found again when a file the configuration includes gains a driver.
  repo_.git({"config", "include.path", "later.cfg"});
  // From here to the checkpoint the test itself runs nothing but git config. An ordinary add or
  // commit would set off these scripts and create the marker.
  repo_.git({"config", "core.fsmonitor", script("fsmonitor")});
  repo_.git({"config", "filter.tidy.clean", script("clean")});
  // A required filter that cannot run makes git add fail, so blanking its command alone would
  // block the checkpoint.
  repo_.git({"config", "filter.tidy.required", "true"});
  // The equals sign in the driver's name matters because git -c splits its argument at the first
  // one, so an override passed that way would set a different key.
  repo_.git({"config", "filter.odd=name.clean", script("odd-clean")});
  repo_.write(".gitattributes", "*.txt filter=tidy\n*.md filter=odd=name\n");
  repo_.write("b.txt", "b");
  repo_.write("c.md", "c");

  auto made = checkpoint();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(fs::exists(marker)) << repo_.read(marker);
  EXPECT_EQ(blob(made->checkpoint_sha, "b.txt"), "b");
  EXPECT_EQ(blob(made->checkpoint_sha, "c.md"), "c");
  // The repository is known by now, and the second checkpoint must hold back the programs just as
  // the first did.
  ASSERT_TRUE(checkpoint());
  EXPECT_FALSE(fs::exists(marker));

  // include.path is relative to .git/config, and git ignores an included file that does not exist.
  // Creating it now adds a driver while .git/config itself stays unchanged.
  std::ofstream(repo_ / ".git/later.cfg")
      << "[filter \"late\"]\n\tclean = " << script("late-clean") << "\n\trequired = true\n";
  repo_.write(".gitattributes", "*.txt filter=tidy\n*.md filter=odd=name\n*.dat filter=late\n");
  repo_.write("d.dat", "d");
  auto later = checkpoint();
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_FALSE(fs::exists(marker)) << repo_.read(marker);
  EXPECT_EQ(blob(later->checkpoint_sha, "d.dat"), "d");
}

// Once the repository is known, a checkpoint runs what bare git needs and no
// more: add, write-tree, commit-tree, and one update-ref that names the
// checkpoint and prunes the oldest. HEAD and the refs are read from the
// repository's files, packed ones included.
TEST_F(CheckpointBeforeTurnTest, ALaterCheckpointRunsFourGitProcesses) {
  repo_.write("a.txt", "a");
  std::string head = repo_.commit_all("start");
  for (int n = 1; n <= 20; ++n)
    repo_.git({"update-ref", "refs/quillbark/checkpoints/p1/" + std::to_string(n), head});
  // Packing removes the loose ref files, so the branch and the twenty numbers can be found only in
  // packed-refs.
  repo_.git({"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(repo_ / ".git/refs/heads/main"));

  std::string real_git;
  // The real git is looked up before the wrapper joins PATH; otherwise the wrapper would call
  // itself without end.
  for (std::string_view rest = std::getenv("PATH"); real_git.empty() && !rest.empty();) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) real_git = candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  ASSERT_FALSE(real_git.empty());
  test::TempDir bin;
  const fs::path log = bin / "calls";
  // The wrapper logs its arguments as one line and then becomes the real git, so output and exit
  // status are unaffected.
  std::ofstream(bin / "git") << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec '"
                             << real_git << "' \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  // The first checkpoint learns about the repository. Its calls are thrown away with the log, and
  // only the second one is counted.
  ASSERT_TRUE(checkpoint());
  repo_.write("a.txt", "changed by the shell");
  fs::remove(log);
  auto made = checkpoint();
  ASSERT_TRUE(made) << made.error().message();

  std::vector<std::string> commands;
  for (const auto& call : lines(repo_.read(log))) {
    std::stringstream words(call);
    std::string word;
    // Skips the options before the subcommand: in "-c a.b=c add -A" the loop passes "-c" and
    // "a.b=c" and stops at "add".
    while (words >> word && (word == "-c" || word.starts_with("-") || word.contains('=')))
      ;
    commands.push_back(word);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"add", "write-tree", "commit-tree", "update-ref"}));
  // The first checkpoint was number 21 and pruned 1; this one is 22 and prunes 2, so 3 to 22
  // remain.
  EXPECT_EQ(made->refname, "refs/quillbark/checkpoints/p1/22");
  EXPECT_EQ(blob(made->checkpoint_sha, "a.txt"), "changed by the shell");
  EXPECT_EQ(repo_.git({"rev-parse", made->checkpoint_sha + "^"}), head);
  auto refs =
      lines(repo_.git({"for-each-ref", "--format=%(refname)", "refs/quillbark/checkpoints/p1/"}));
  EXPECT_EQ(refs.size(), 20u);
  for (auto gone : {"refs/quillbark/checkpoints/p1/1", "refs/quillbark/checkpoints/p1/2"})
    EXPECT_EQ(std::ranges::count(refs, gone), 0) << gone;
}

// Adding asks a checked-out submodule whether it is dirty, with a git that
// reads the submodule's own configuration.
TEST_F(CheckpointBeforeTurnTest, ASubmodulesFiltersNeverRunEither) {
  test::GitRepo inner;
  inner.write("f.t", "one");
  inner.commit_all("inner");
  repo_.write("a.txt", "a");
  // Git refuses to clone a submodule from a local path by default; the setting allows it for this
  // one command.
  repo_.git(
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.root().string(), "sub"});
  repo_.commit_all("start");
  test::TempDir outside;
  const fs::path marker = outside / "ran";
  const fs::path script = outside / "clean";
  std::ofstream(script) << "#!/bin/sh\necho clean >> '" << marker.string() << "'\ncat\n";
  fs::permissions(script, fs::perms::owner_all);
  test::GitRepo sub(repo_ / "sub");
  sub.write(".gitattributes", "*.t filter=sub-tidy\n");
  sub.commit_all("attributes");
  // Records the submodule's new commit in the outer repository, so that only the submodule's
  // changed file is left to find.
  repo_.commit_all("moved");
  // The filter is set after the last commit of the test, which would otherwise run it and leave
  // the marker.
  sub.git({"config", "filter.sub-tidy.clean", script.string()});
  // The same size: only its contents tell whether it changed.
  sub.write("f.t", "two");

  auto made = checkpoint();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(fs::exists(marker));
}

// The match is exact: a capital letter, a trailing blank or an empty id still leads to a
// checkpoint.
TEST(CheckpointProviders, OnlyCodexSkipsTheCheckpoint) {
  EXPECT_TRUE(provider_skips_checkpoint("codex"));
  for (auto id : {"claude", "gemini", "Codex", "codex ", ""})
    EXPECT_FALSE(provider_skips_checkpoint(id)) << id;
}

}  // namespace
}  // namespace qb::time_machine

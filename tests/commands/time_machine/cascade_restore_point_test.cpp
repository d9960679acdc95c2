/*
 * Exercises undoing a card together with the cards that depend on it, and tagging restore points,
 * on a real git repository and a migrated database. The project row holds the repository's path
 * and the board, whose dependencies decide which cards are undone, while refs under
 * refs/quillbark/card-anchors tell which commit belongs to a card. Commands run through the
 * command table, and results are checked in the replies as well as in git's log, status and files.
 * A test must store the project row before it calls a command, and again after it swaps the
 * repository.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <any>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "gsd/admission_lease.h"
#include "history/checkpoint/background_pack.h"
#include "history/time_machine/cascade_undo.h"
#include "history/time_machine/restore_point.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::time_machine {
namespace {

namespace fs = std::filesystem;

// Members are built in the order they are declared, and the order counts: the data directory comes
// before the environment override and the database path that are made from it, and the path comes
// before the pool.
class CascadeRestorePointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a write to a pipe whose reader has gone would end the whole test process.
    process::ignore_sigpipe();
    ASSERT_TRUE(db::migrate_database(db_path_));
    // The commands are given the shell and not the fixture, so the pool and the admission object
    // reach them as managed state. Both are shared, which lets a test take a lease on the same
    // admission object.
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(admission_));
    commands::register_time_machine_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
    repo_->write("base.txt", "base\n");
    repo_->commit_all("base");
  }

  void project(const std::string& board) {
    // Replaces an existing row, so it can be called again. The path is the root of the repository
    // held at that moment, so a swapped repository needs a new call.
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT OR REPLACE INTO projects (id, name, path, "
                                 "course_phases_json) VALUES ('p1', 'p1', ?1, ?2)"));
      TRY(s.bind(1, repo_->root().string()));
      TRY(s.bind(2, board));
      return s.run();
    }));
  }
  // A commit of its own for each card, anchored.
  std::string anchored(const std::string& file, const std::vector<std::string>& cards) {
    repo_->write(file, file + "\n");
    const std::string sha = repo_->commit_all("work " + file);
    // A call makes a single commit, and each card listed gets its own ref to it. Listing several
    // cards therefore stands for several cards finished in one turn.
    for (const auto& c : cards) repo_->git({"update-ref", "refs/quillbark/card-anchors/" + c, sha});
    return sha;
  }
  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args, std::chrono::seconds(30));
  }
  // The error is decoded from its JSON string, so expected texts are written without quotes.
  // Anything but a string comes back raw and shows up in the failed comparison.
  std::string error_of(const std::string& name, const std::string& args) {
    test::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    return json::from_value<std::string>(json::parse(a.json).value()).value_or(a.json);
  }
  // Keeps the order of the reply, which the tests compare with the order of undoing. A reply that
  // is not an object becomes the only element, so a mismatch prints it.
  std::vector<std::string> reverted_ids(const std::string& json_text) {
    std::vector<std::string> out;
    auto v = json::parse(json_text);
    if (!v || !v->is_object()) return {json_text};
    for (const auto& c : v->as_object().at("reverted").as_array())
      out.emplace_back(c.as_object().at("card_id").as_string());
    return out;
  }
  // Newest commit first, as git log prints them.
  std::string subjects() { return repo_->git({"log", "--format=%s"}); }

  test::TempDir data_;
  test::ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  fs::path db_path_ = data_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<gsd::GsdAdmission> admission_ = std::make_shared<gsd::GsdAdmission>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
  // Held by pointer so that a test can put a fresh repository in its place between rounds.
  std::unique_ptr<test::GitRepo> repo_ = std::make_unique<test::GitRepo>();
};

// B waits on A, C on B across a phase border, and Z~1 on A, so undoing A reaches all three. The
// cards with a null or empty id must not disturb the reading of the board.
constexpr const char* kChain =
    R"([{"cards":[{"id":"A"},{"id":"B","dependsOn":["A"]}]},{"cards":[{"id":"C","dependsOn":["B"]},{"id":"Z~1","dependsOn":["A"]},{"id":null},{"id":""}]}])";

TEST_F(CascadeRestorePointTest, DependantsAreRevertedFirstAndTheRootLast) {
  project(kChain);
  anchored("a.txt", {"A"});
  anchored("b.txt", {"B"});
  // Z is not on the board but has an anchor. Read as a git revision, the ref name for Z~1 would
  // mean the parent of this commit, which is the work on b.txt.
  const std::string z = anchored("z.txt", {"Z"});
  anchored("c.txt", {"C"});
  test::Answer preview =
      call("time_machine_cascade_undo_preview", R"({"payload":{"project_id":"p1","card_id":"A"}})");
  ASSERT_TRUE(preview.ok) << preview.json;
  // "Z~1" never reads as the parent of Z's commit: it has no anchor of its own.
  EXPECT_NE(
      preview.json.find(
          R"({"card_id":"Z~1","commit_sha":null,"files":[],"skipped":true,"skip_reason":"no clean anchor)"),
      std::string::npos)
      << preview.json;
  // Each commit here belongs to one card, so there is no shared work to warn about.
  EXPECT_NE(preview.json.find(R"("confirmation":""})"), std::string::npos);

  test::Answer undo =
      call("time_machine_cascade_undo", R"({"payload":{"project_id":"p1","card_id":"A"}})");
  ASSERT_TRUE(undo.ok) << undo.json;
  // C depends on B and B on A, so the reverts run from the far end back to the root. The skipped
  // Z~1 is not among them.
  EXPECT_EQ(reverted_ids(undo.json), (std::vector<std::string>{"C", "B", "A"}));
  // Read from the bottom up, the reverts come after all the work, as C, B and A. The commit for
  // z.txt lies between those of B and C and is left alone.
  EXPECT_EQ(subjects(),
            "Revert \"work a.txt\"\nRevert \"work b.txt\"\nRevert \"work c.txt\"\nwork c.txt\nwork "
            "z.txt\nwork b.txt\nwork a.txt\nbase");
  EXPECT_TRUE(fs::exists((*repo_) / "z.txt"));
  EXPECT_FALSE(fs::exists((*repo_) / "a.txt"));
  EXPECT_EQ(repo_->git({"status", "--porcelain"}), "");
}

// A cascade undo that begins stops a background pack of the repository,
// here held on a pipe nobody reads as soon as it reads the repository's pack.
TEST_F(CascadeRestorePointTest, ACascadeUndoStopsABackgroundPackUnderWay) {
  project(kChain);
  // This packs the base commit, so the background job has a pack to read. Without one it would
  // have no pack access to trace and would not stop at the pipe.
  repo_->git({"repack", "-q"});
  anchored("a.txt", {"A"});
  const fs::path fifo = data_ / "pack-access";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Git opens the trace target for writing, and opening a named pipe that way blocks until a
  // reader comes. The job can therefore not finish by itself.
  CheckpointContext waiting{.root = data_ / "Quillbark" / "checkpoints",
                            .extra_env = {{"GIT_TRACE_PACK_ACCESS", fifo.string()}}};
  // The start is asserted, since otherwise the undo might have had nothing to stop.
  ASSERT_EQ(rt::test::run_within(runtime_, start_background_pack(waiting, repo_->root(), {}, 1),
                                 std::chrono::seconds(30)),
            PackStart::Started);
  test::Answer undo =
      call("time_machine_cascade_undo", R"({"payload":{"project_id":"p1","card_id":"A"}})");
  ASSERT_TRUE(undo.ok) << undo.json;
  // Nobody ever reads the pipe, so the job settling within the limit shows that it was stopped and
  // did not run to its end.
  rt::test::run_within(runtime_, background_pack_settled((*repo_) / ".git"),
                       std::chrono::seconds(40));
  EXPECT_FALSE(fs::exists((*repo_) / "a.txt"));
}

TEST_F(CascadeRestorePointTest, ACommitSharedByCardsIsRevertedOnceAndNamedInTheConfirmation) {
  // T depends on S, while U depends on nothing and is tied to them only by the shared commit.
  project(R"([{"cards":[{"id":"S"},{"id":"T","dependsOn":["S"]},{"id":"U"}]}])");
  anchored("s.txt", {"S", "T", "U"});
  test::Answer preview =
      call("time_machine_cascade_undo_preview", R"({"payload":{"project_id":"p1","card_id":"S"}})");
  ASSERT_TRUE(preview.ok) << preview.json;
  auto v = json::parse(preview.json);
  // Each card to be undone names the others in its commit: S names T and U, and T names S and U. U
  // gets no sentence of its own, as it is not part of the cascade.
  EXPECT_EQ(std::string(v->as_object().at("confirmation").as_string()),
            "Undoing S also undoes work committed in the same turn: T, U. Undoing T also undoes "
            "work committed in the same turn: S, U. Quillbark commits once per turn, so cards "
            "finished in the same turn share one commit and are undone together.");
  test::Answer undo =
      call("time_machine_cascade_undo", R"({"payload":{"project_id":"p1","card_id":"S"}})");
  ASSERT_TRUE(undo.ok) << undo.json;
  // Both cards are reported as reverted, yet the log shows one revert: a second one of the same
  // commit would have nothing left to undo.
  EXPECT_EQ(reverted_ids(undo.json), (std::vector<std::string>{"T", "S"}));
  EXPECT_EQ(subjects(), "Revert \"work s.txt\"\nwork s.txt\nbase");
}

TEST_F(CascadeRestorePointTest, UnsafeStatesRefuseBeforeTheFirstRevert) {
  // An empty directory to serve as HOME, so that the git settings of whoever runs the test play no
  // part.
  test::TempDir home;
  struct Case {
    const char* name;
    std::function<std::any()> arrange;  // what it answers is held during the undo
    std::string text;                   // empty: the undo succeeds
  };
  const std::vector<Case> cases = {
      {"staged changes",
       [&] {
         repo_->write("base.txt", "staged\n");
         repo_->git({"add", "base.txt"});
         return std::any();
       },
       std::string(kCascadeStagedText)},
      {"merge in progress",
       [&] {
         repo_->git({"checkout", "-q", "-b", "side"});
         repo_->write("base.txt", "side\n");
         repo_->commit_all("side");
         // The dash returns to the branch that was checked out before, whatever git named it.
         repo_->git({"checkout", "-q", "-"});
         repo_->write("base.txt", "main\n");
         repo_->commit_all("main");
         // Both branches changed the same line of base.txt, so the merge stops at a conflict and
         // stays in progress. Its failure is what this case needs.
         EXPECT_NE(repo_->git_status({"merge", "side"}).status, 0);
         return std::any();
       },
       std::string(kCascadeOperationText)},
      {"lease held by a save",
       [&] {
         // std::any takes only copyable types, so the lease is wrapped in a shared pointer. It
         // lives as long as the round's held value and thus spans the undo.
         return std::any(
             std::make_shared<gsd::AdmissionLease>(*gsd::take_admission_lease(admission_, "p1")));
       },
       std::string(kCascadeBusyText)},
      {"no git identity",
       [&] {
         // With this setting git no longer guesses a name and address from the machine, so a
         // commit without a configured identity fails.
         repo_->git({"config", "user.useConfigOnly", "true"});
         return std::any();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs a new repository, as the one before may be left with staged changes or a
    // half-done merge. The project row is then written again for the new path.
    repo_ = std::make_unique<test::GitRepo>();
    repo_->write("base.txt", "base\n");
    repo_->commit_all("base");
    project(R"([{"cards":[{"id":"A"}]}])");
    anchored("a.txt", {"A"});
    // These overrides remove the home configuration, the system configuration and EMAIL as sources
    // of an identity. They last until the end of the round.
    test::ScopedEnv no_home("HOME", home.path().string());
    test::ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");
    test::ScopedEnv no_email("EMAIL", std::nullopt);
    std::any held = c.arrange();
    // Taken after the arrangement, because the merge case adds commits of its own.
    const std::string before = subjects();
    const std::string args = R"({"payload":{"project_id":"p1","card_id":"A"}})";
    if (c.text.empty()) {
      test::Answer a = call("time_machine_cascade_undo", args);
      ASSERT_TRUE(a.ok) << a.json;
      // The undo succeeds without a configured identity, and its commit carries Quillbark as the
      // author.
      EXPECT_EQ(repo_->git({"log", "-1", "--format=%s|%an"}), "Revert \"work a.txt\"|Quillbark");
    } else {
      EXPECT_EQ(error_of("time_machine_cascade_undo", args), c.text);
      // The same log as before shows that the refusal came before any revert was committed.
      EXPECT_EQ(subjects(), before);
    }
  }
}

TEST_F(CascadeRestorePointTest, AConflictingRevertAbortsWithTheCardAndLeavesTheTreeClean) {
  project(R"([{"cards":[{"id":"A"}]}])");
  const std::string sha = anchored("a.txt", {"A"});
  // A later commit changes the file that A's commit added, so reverting that commit conflicts.
  repo_->write("a.txt", "changed later\n");
  repo_->commit_all("later");
  const std::string text =
      error_of("time_machine_cascade_undo", R"({"payload":{"project_id":"p1","card_id":"A"}})");
  // Only the start is compared, since what follows the colon is the detail of the failure.
  EXPECT_TRUE(text.starts_with("git revert " + sha +
                               " for card A failed (cascade aborted; already-reverted cards remain "
                               "reverted): "))
      << text;
  // The failed revert must be rolled back, leaving no conflict markers, no staged changes and no
  // extra commit.
  EXPECT_EQ(repo_->git({"status", "--porcelain"}), "");
  EXPECT_EQ(subjects(), "later\nwork a.txt\nbase");
  EXPECT_EQ(
      error_of("time_machine_cascade_undo", R"({"payload":{"project_id":"p1","card_id":"Q"}})"),
      "card Q is not present in the course board (cannot undo an unknown card)");
}

TEST(CardLabel, KeepsSafeCharactersAndCutsAt44) {
  // Unsafe characters are dropped, not replaced. If none are left, as with the slashes below, a
  // placeholder stands in.
  EXPECT_EQ(card_label("a/b#c"), "abc");
  EXPECT_EQ(card_label(std::string(50, 'x')), std::string(44, 'x'));
  EXPECT_EQ(card_label("///"), "(unnamed card)");
}

TEST_F(CascadeRestorePointTest, RestorePointsTagTheWholeTreeAndMoveNothing) {
  project("[]");
  // One changed tracked file and one untracked file: the restore point must hold both, although
  // neither is staged or committed.
  repo_->write("base.txt", "dirty\n");
  repo_->write("untracked.txt", "new\n");
  const std::string head = repo_->git({"rev-parse", "HEAD"});
  const std::string status = repo_->git({"status", "--porcelain"});
  CheckpointContext ctx{.root = data_ / "Quillbark" / "checkpoints"};
  std::tm local{};
  // The year counts from 1900 and the month from 0, so 2 is March, and -1 lets mktime work out
  // daylight saving. The time is built as local time because the tag name shows local time, here
  // 09:30:05.
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 9;
  local.tm_min = 30;
  local.tm_sec = 5;
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  auto first = rt::test::run_within(runtime_, create_restore_point(ctx, "p1", repo_->root(), when),
                                    std::chrono::seconds(30));
  // The same instant again would give the same tag name, so the second restore point gets the
  // suffix -2 instead of failing or moving the first tag.
  auto second = rt::test::run_within(runtime_, create_restore_point(ctx, "p1", repo_->root(), when),
                                     std::chrono::seconds(30));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->name, "quillbark-restore-2026-03-14-093005");
  EXPECT_EQ(second->name, "quillbark-restore-2026-03-14-093005-2");
  EXPECT_EQ(repo_->git({std::string("show"), first->name + ":base.txt"}), "dirty");
  EXPECT_EQ(repo_->git({std::string("show"), first->name + ":untracked.txt"}), "new");
  // The tagged commit has the current HEAD as its parent, but the branch does not advance to it.
  EXPECT_EQ(repo_->git({std::string("rev-parse"), first->name + "^"}), head);
  EXPECT_EQ(repo_->git({"rev-parse", "HEAD"}), head);
  // An unchanged status shows that gathering the files left the real index and the working tree as
  // they were.
  EXPECT_EQ(repo_->git({"status", "--porcelain"}), status);

  // A tag made by hand with the same prefix is listed too, not only those the program created.
  repo_->git({"tag", "quillbark-restore-by-hand"});
  test::Answer list = call("project_restore_point_list", R"({"projectId":"p1"})");
  ASSERT_TRUE(list.ok) << list.json;
  auto v = json::parse(list.json);
  std::vector<std::string> names;
  for (const auto& p : v->as_object().at("points").as_array())
    names.emplace_back(p.as_object().at("name").as_string());
  // The expected order is descending by name: b sorts after the digit 2, and the name ending in -2
  // sorts after the shorter one it extends.
  EXPECT_EQ(names, (std::vector<std::string>{"quillbark-restore-by-hand",
                                             "quillbark-restore-2026-03-14-093005-2",
                                             "quillbark-restore-2026-03-14-093005"}));
  test::Answer made = call("project_restore_point_create", R"({"projectId":"p1"})");
  ASSERT_TRUE(made.ok) << made.json;
  EXPECT_EQ(error_of("project_restore_point_create", R"({"projectId":"nope"})"),
            "There is no project with this id.");
}

}  // namespace
}  // namespace qb::time_machine

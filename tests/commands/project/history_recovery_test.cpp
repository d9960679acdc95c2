/*
 * Runs the history recovery commands against a real git repository and a freshly migrated
 * database, and compares their JSON answers and git's own view of the result. Each fixture test
 * writes files, records their blob hashes in planning_ledger as the agent's evidence, then calls a
 * command through the table. The order matters: a hash must be taken while the file still has the
 * content the ledger is meant to vouch for. A last test checks the text of the commit message on
 * its own, without a fixture.
 */
#include "agents/history_recovery/history_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"

namespace qb::history_recovery {
namespace {

namespace fs = std::filesystem;

// Members are built from top to bottom and destroyed in reverse, and several depend on earlier
// ones: the environment overrides need their directories, the pool needs db_path_, and repo_ comes
// last so that its git commands already run under the overrides.
class HistoryRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process::ignore_sigpipe();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-built database.
    ASSERT_TRUE(db::migrate_database(db_path_));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    commands::register_project_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
    repo_.git({"config", "user.name", "Saver"});
    repo_.git({"config", "user.email", "saver@example.invalid"});
    // The commands find the repository through this row; ledger() and call() use the same "p1".
    exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', '" + repo_.root().string() +
         "')");
  }
  // The SQL is run as given, with values already pasted in, so they must not contain a single
  // quote. A failed assertion here returns from the helper but does not stop the calling test.
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
      return s.run();
    })) << sql;
  }
  void ledger(const std::string& type, const std::string& at, const std::string& payload) {
    exec("INSERT INTO planning_ledger (project_id, event_type, recorded_at, payload_json) VALUES "
         "('p1', '" + type + "', '" + at + "', '" + payload + "')");
  }
  // Gives git's blob hash of the file as it is on disk now; it needs neither staging nor a commit,
  // so it also works on an unborn branch.
  std::string hash_of(const std::string& rel) { return repo_.git({"hash-object", rel}); }
  test::Answer call(const std::string& name) {
    return test::call_command(table_, shell_, name, R"({"projectId":"p1"})",
                              std::chrono::seconds(40));
  }

  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  // Together with the temporary HOME this keeps the machine's system and per-user git settings out
  // of the results.
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  test::TempDir data_;
  test::ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  fs::path db_path_ = data_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
  test::GitRepo repo_;
};

TEST_F(HistoryRecoveryTest, OnlyWhatAnAgentRecordedIsCommittedAndTheUsersEditsStay) {
  repo_.write("kept.txt", "base\n");
  repo_.write("edited.txt", "base\n");
  const std::string head = repo_.commit_all("base");
  repo_.write("agent.txt", "agent wrote this\n");
  repo_.write("edited.txt", "agent wrote this too\n");
  // Both hashes are taken before the user's edit below, so the one for edited.txt describes
  // content that is no longer on disk when the command runs.
  const std::string agent_hash = hash_of("agent.txt");
  const std::string edited_hash = hash_of("edited.txt");
  ledger("run_started", "2026-01-01 10:00:00", "{}");
  // Older than the run: ignored, or kept.txt would count as evidence.
  ledger("files_changed", "2026-01-01 09:00:00",
         R"({"card_id":"old","files":[{"path":"kept.txt","hash":"x"}]})");
  // Card c1 has a wrong hash for agent.txt and a right one for edited.txt. The next entry, from
  // c2, supplies the matching hash for agent.txt, so one bad record must not rule a file out.
  ledger("files_changed", "2026-01-01 10:01:00",
         R"({"card_id":"c1","files":[{"path":"agent.txt","hash":"stale"},)"
         R"({"path":"edited.txt","hash":")" + edited_hash + R"("}]})");
  ledger("files_changed", "2026-01-01 10:02:00",
         R"({"card_id":"c2","files":[{"path":"agent.txt","hash":")" + agent_hash + R"("}]})");
  repo_.write("edited.txt", "then the user changed it\n");
  repo_.write("mine.txt", "the user's own\n");

  test::Answer preview = call("history_recovery_preview");
  ASSERT_TRUE(preview.ok) << preview.json;
  // Three changed paths, three outcomes: agent.txt matches c2's hash, edited.txt has a record but
  // fails its hash, and mine.txt has no record. The cards are listed newest first.
  EXPECT_EQ(preview.json,
            R"({"attributed":["agent.txt"],"remainder":["edited.txt","mine.txt"],)"
            R"("attributionAvailable":true,"rejectedByHash":1,"rejectedNoEvidence":1,)"
            R"("outstandingEntries":3,"cardIds":["c2","c1"]})");

  test::Answer commit = call("history_recovery_commit");
  ASSERT_TRUE(commit.ok) << commit.json;
  const std::string after = repo_.git({"rev-parse", "HEAD"});
  EXPECT_EQ(commit.json, R"({"committed":true,"headBefore":")" + head + R"(","headAfter":")" +
                             after +
                             R"(","committedEntries":1,"rejectedByHash":1,"rejectedNoEvidence":1,)"
                             R"("remainder":["edited.txt","mine.txt"],"attributionAvailable":true,)"
                             R"("refusal":null})");
  EXPECT_EQ(repo_.git({"show", "--name-only", "--format=", "HEAD"}), "agent.txt");
  // Card c1 is named although its hash for agent.txt did not match, while Entries counts the
  // single committed path.
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%B"}),
            "quillbark: recovered work that never reached history\n\nCards: c2, c1\nEntries: 1");
  // No line for agent.txt means the index was brought in step with the new commit; the user's two
  // files are neither staged nor altered.
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), " M edited.txt\n?? mine.txt");
}

TEST_F(HistoryRecoveryTest, ACleanTreeAndAnUnbornBranchAreRefusedWithTheirCodes) {
  repo_.write("new.txt", "agent\n");
  // The hash matches, so the refusal below comes from the missing HEAD and not from a lack of
  // evidence.
  ledger("files_changed", "2026-01-01 10:00:00",
         R"({"files":[{"path":"new.txt","hash":")" + hash_of("new.txt") + R"("}]})");
  test::Answer unborn = call("history_recovery_commit");
  EXPECT_TRUE(unborn.json.contains(R"("headBefore":null,"headAfter":null,"committedEntries":0)"))
      << unborn.json;
  EXPECT_TRUE(unborn.json.ends_with(R"("refusal":"no-head"})")) << unborn.json;

  // The ledger entry still matches new.txt, but a committed file is no longer a change, so nothing
  // is left to attribute and HEAD stays where it was.
  const std::string head = repo_.commit_all("now committed");
  EXPECT_EQ(call("history_recovery_commit").json,
            R"({"committed":false,"headBefore":")" + head + R"(","headAfter":")" + head +
                R"(","committedEntries":0,"rejectedByHash":0,"rejectedNoEvidence":0,)"
                R"("remainder":[],"attributionAvailable":true,"refusal":"nothing-attributed"})");
}

// With 25 cards the list stops at card-20 and the other 25 - 20 = 5 become a count. An empty list
// still gets a Cards line, with a placeholder.
TEST(RecoveryMessage, TwentyCardsAreListedAndTheRestCounted) {
  std::vector<std::string> cards;
  for (int i = 1; i <= 25; ++i) cards.push_back("card-" + std::to_string(i));
  const std::string message = recovery_message(cards, 3);
  EXPECT_TRUE(message.ends_with("card-19, card-20 (+5 more)\nEntries: 3\n")) << message;
  EXPECT_FALSE(message.contains("card-21"));
  EXPECT_EQ(recovery_message({}, 0),
            "quillbark: recovered work that never reached history\n\nCards: (none recorded)\n"
            "Entries: 0\n");
}

}  // namespace
}  // namespace qb::history_recovery

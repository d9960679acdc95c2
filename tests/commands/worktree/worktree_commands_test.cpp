/*
 * Calls the worktree and parallel lane commands by name through a command table and compares their
 * JSON answers with the disk. The fixture migrates a database, puts the pool registry, worktree
 * manager and lane registry into a test shell, and adds project p1 for a repository with one
 * commit. The test then follows one worktree from adding through listing to removal, so each step
 * uses what the step before it left.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "history/worktree/lane_leases.h"
#include "history/worktree/worktree_mgr.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/pool_sql.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::worktree {
namespace {

namespace fs = std::filesystem;

// Members are built from top to bottom and destroyed in reverse, so their order matters: the data
// folder comes before the override and the database path made from it, and the runtime and path
// come before the pool.
class WorktreeCommandsTest : public ::testing::Test {
 protected:
  // Migration has to come first, because the INSERT at the end needs the projects table. The
  // repository gets a commit so that HEAD names something a worktree can check out.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(mgr_));
    ASSERT_TRUE(shell_->managed.put(lanes_));
    commands::register_worktree_commands(table_);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
    repo_.write("a.txt", "one\n");
    repo_.commit_all("first");
    test::pool_exec(pool_, "INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', '" +
                               repo_.root().string() + "')");
  }
  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args, std::chrono::seconds(30));
  }
  // The kind and the path are pasted in without JSON escaping, so neither may contain a quote or a
  // backslash.
  std::string add_args(const std::string& kind) const {
    return R"({"projectId":"p1","projectPath":")" + repo_.root().string() + R"(","kind":")" +
           kind + R"(","branchOrSha":"HEAD"})";
  }

  test::TempDir data_;
  // Points the local data folder at the temporary one for the fixture's lifetime. The test later
  // finds its worktree under this folder.
  test::ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  fs::path db_path_ = data_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<WorktreeMgr> mgr_ = std::make_shared<WorktreeMgr>();
  std::shared_ptr<ParallelLaneRegistry> lanes_ = std::make_shared<ParallelLaneRegistry>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
  test::GitRepo repo_;
};

TEST_F(WorktreeCommandsTest, AddListRemoveAndLanesThroughTheTable) {
  auto added = call("worktree_add", add_args("user"));
  ASSERT_TRUE(added.ok) << added.json;
  // obj refers into view, while id and path are copied out because later calls build their
  // arguments from them.
  auto view = json::parse(added.json);
  ASSERT_TRUE(view && view->is_object());
  const auto& obj = view->as_object();
  const std::string id(obj.at("id").as_string());
  const std::string path(obj.at("path").as_string());
  EXPECT_EQ(obj.at("projectId").as_string(), "p1");
  EXPECT_EQ(obj.at("kind").as_string(), "user");
  EXPECT_EQ(obj.at("branchOrSha").as_string(), "HEAD");
  EXPECT_TRUE(obj.at("port").is_null());
  EXPECT_EQ(fs::path(path), data_ / "Quillbark" / "worktrees" / "p1" / id);
  // The committed file shows that the folder is a real checkout and not just an empty directory.
  EXPECT_TRUE(fs::exists(fs::path(path) / "a.txt"));

  auto listed = call("worktree_list", R"({"projectId":"p1"})");
  ASSERT_TRUE(listed.ok);
  // The single listed row must equal the answer of the add byte for byte, including the order of
  // its keys.
  EXPECT_EQ(listed.json, "[" + added.json + "]");

  struct Refusal {
    const char* name;
    std::string args;
    std::string text;
  };
  // A refusal is itself a JSON string, hence the escaped quotes inside the expected text.
  const Refusal refusals[] = {
      {"worktree_add", add_args("Peek"), "\"invalid WorktreeKind: Peek\""},
  };
  for (const auto& r : refusals) {
    auto a = call(r.name, r.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, r.text);
  }

  // The lane goes straight into the registry that the shell also holds, so the command must read
  // this same object. The missing worktree id comes out as null.
  lanes_->put({"p1::C-1", "p1", "C-1", "coder", "main", repo_.root().string(), std::nullopt, false});
  auto lanes = call("parallel_lanes_list", R"({"projectId":"p1"})");
  ASSERT_TRUE(lanes.ok);
  EXPECT_EQ(lanes.json, R"([{"laneKey":"p1::C-1","projectId":"p1","cardId":"C-1","seatKey":"coder","branch":"main","path":")" +
                            repo_.root().string() + R"(","worktreeId":null,"isolated":false}])");

  // Removal answers null, deletes the folder and drops the row, so the next list is empty.
  auto removed = call("worktree_remove", R"({"id":")" + id + R"(","projectPath":")" +
                                             repo_.root().string() + R"("})");
  ASSERT_TRUE(removed.ok) << removed.json;
  EXPECT_EQ(removed.json, "null");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(call("worktree_list", R"({"projectId":"p1"})").json, "[]");
  // An unknown id resolves with null.
  EXPECT_EQ(call("worktree_remove", R"({"id":"nope","projectPath":"/x"})").json, "null");
}

}  // namespace
}  // namespace qb::worktree

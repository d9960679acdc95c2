/*
 * Gives each test its own data folder, environment override, database, repository, worktree
 * manager and lane registry, since gtest builds a new fixture object per test. SetUp fills the
 * database and the repository, and the helpers then let tests run tasks to completion and plant
 * rows or files directly.
 */
#pragma once
// A project with a real repository, a migrated database and a private
// worktree root, for the worktree and lane tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "db/migrate.h"
#include "db/pool.h"
#include "history/worktree/lane_leases.h"
#include "history/worktree/worktree_mgr.h"
#include "support/git_repo.h"
#include "support/pool_sql.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::worktree {

class WorktreeFixture : public ::testing::Test {
 protected:
  // Migration comes first because the insert needs the projects table. The ignore rule keeps
  // node_modules out of git status in the main checkout.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    repo_.write("a.txt", "one\n");
    repo_.write(".gitignore", "node_modules/\n");
    repo_.commit_all("first");
    test::pool_exec(pool_, "INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', '" +
                               repo_.root().string() + "')");
  }

  // Drives a task on the fixture's runtime and blocks for its result, limited to 60 seconds so a
  // hung task cannot stall the suite.
  template <class T>
  T run(rt::Task<T> task) {
    return rt::test::run_within(runtime_, std::move(task), std::chrono::seconds(60));
  }

  // Adds a row only: no folder is created and the manager does not learn of it.
  void insert_row(const std::string& id, const std::string& kind, const std::string& path) {
    test::pool_exec(pool_,
                    "INSERT INTO worktree (id, project_id, kind, branch_or_sha, path) VALUES ('" +
                        id + "', 'p1', '" + kind + "', 'HEAD', '" + path + "')");
  }
  std::string rows() {
    return test::pool_text(pool_, "SELECT COUNT(*) FROM worktree WHERE project_id = 'p1'");
  }
  static void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Computes the path without creating it; tests that need the folder make it or let an add do so.
  std::filesystem::path root() const { return data_ / "Quillbark" / "worktrees"; }

  test::TempDir data_;
  // Declared after data_, whose path it uses, and before the runtime and the pool, so the override
  // is in place when they are built.
  test::ScopedEnv override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  std::filesystem::path db_path_ = data_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  test::GitRepo repo_;
  std::shared_ptr<WorktreeMgr> mgr_ = std::make_shared<WorktreeMgr>();
  std::shared_ptr<ParallelLaneRegistry> lanes_ = std::make_shared<ParallelLaneRegistry>();
};

}  // namespace qb::worktree

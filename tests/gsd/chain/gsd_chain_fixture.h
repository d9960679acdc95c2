/*
 * Lets chain code that waits and stores history run quickly and repeatably in a test. The fixture
 * migrates the file, adds the projects and installs the pool before a test body starts, and
 * make_registry() hands the registry the fake clock together with the store a test chooses. A wait
 * on that clock advances it at once and fires the actions that came due, so a test scripts events
 * by time without really waiting.
 */
#pragma once
// Shared by the chain tests: a chain registry over a real migrated database
// file (projects p1 and p2 registered), reached through the application's
// pool registry, and a clock the tests move by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "gsd/chain/history_store.h"
#include "gsd/chain/registry.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::gsd::test_support {

// Time moves only when a waiter sleeps; actions due by then run first.
class FakeClock : public std::enable_shared_from_this<FakeClock> {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::chrono::milliseconds elapsed() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }
  // Runs `action` once the clock has reached `at` after its start.
  void at(std::chrono::milliseconds when, std::function<void()> action) {
    // An action whose time has already passed is not run here. It waits for the next advance(),
    // even one of zero milliseconds.
    std::lock_guard lock(mutex_);
    due_.push_back({start_ + when, std::move(action)});
  }
  void advance(std::chrono::milliseconds d) {
    std::vector<std::function<void()>> run;
    {
      // Due actions are collected under the lock and run after it is released. The mutex is not
      // recursive, so an action that calls now() or at() would otherwise block on itself.
      std::lock_guard lock(mutex_);
      now_ += d;
      sleeps_.push_back(d);
      // Actions run in the order they were added, not by due time. With at(300) added before
      // at(100), an advance of 500 runs the 300 one first.
      for (auto it = due_.begin(); it != due_.end();) {
        if (it->first <= now_) {
          run.push_back(std::move(it->second));
          it = due_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The clock already shows the end of the sleep here: after a first sleep of 500 ms, an action
    // due at 100 sees 500.
    for (auto& action : run) action();
  }
  std::size_t sleep_count() {
    std::lock_guard lock(mutex_);
    return sleeps_.size();
  }

  // The clock must be owned by a shared_ptr, or shared_from_this() throws. Both functions hold a
  // reference, so the clock lives as long as the registry keeps them.
  ChainClock chain_clock() {
    auto self = shared_from_this();
    return ChainClock{[self] { return self->now(); },
                      [self](std::chrono::milliseconds d) { return sleep(self, d); }};
  }

 private:
  // Taking the pointer by value keeps the clock alive in the coroutine frame. The task ends
  // without a real delay, so a polling loop runs through its whole timeout at once.
  static rt::Task<void> sleep(std::shared_ptr<FakeClock> clock, std::chrono::milliseconds d) {
    clock->advance(d);
    co_return;
  }

  std::mutex mutex_;
  std::chrono::steady_clock::time_point start_{std::chrono::hours(1)};
  // Initialized from start_, so it has to stay declared after it.
  std::chrono::steady_clock::time_point now_{start_};
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> due_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

class ChainFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) {
      return c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" +
                    (dir_ / "one").string() + "'), ('p2', 'Two', '/tmp/two')");
    }));
    db_->install(db::kAppDbKey, pool_);
  }

  std::shared_ptr<ChainRegistry> make_registry(std::shared_ptr<StageHistoryStore> store) {
    auto registry =
        std::make_shared<ChainRegistry>(std::move(store), admission_, clock_->chain_clock());
    return registry;
  }

  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); }));
  }
  // Fails the test and returns -1 when the query fails or yields no value. A real COUNT is never
  // negative, so the caller's comparison fails too.
  std::int64_t count(const std::string& sql) {
    auto n = pool_.run_sync([&](db::Connection& c) { return c.query_int64(sql); });
    EXPECT_TRUE(n && *n) << sql;
    return n && *n ? **n : -1;
  }

  // The order of these members matters: path_ is built from dir_, pool_ from path_ and store_ from
  // db_. They are destroyed in reverse, so the pool is gone before the folder is.
  qb::test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> db_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<GsdAdmission> admission_ = std::make_shared<GsdAdmission>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<DbStageHistoryStore> store_ = std::make_shared<DbStageHistoryStore>(db_);
};

// Fills in what identifies a stage and leaves the phase name, chat and lanes for the test to set.
inline StageHistoryRow history_row(std::string project, std::string stage,
                                   std::int64_t started_at) {
  StageHistoryRow row;
  row.project_id = std::move(project);
  row.stage_id = std::move(stage);
  row.origin = StageOrigin::Chain;
  row.verb = "plan-phase";
  row.phase = "3";
  row.seat = "plan";
  row.command = "/gsd-plan-phase 3";
  row.agent_id = "claude";
  row.started_at = started_at;
  return row;
}

}  // namespace qb::gsd::test_support

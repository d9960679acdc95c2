/*
 * Gives board tests their own database and the calls to work on it. SetUp prepares the tables,
 * folders and rows, then registers the pool, so code that looks it up by key sees the same data
 * that set_board and board write and read directly. Events land in sink_ for the test to inspect,
 * and run turns an asynchronous call into a blocking one.
 */
#pragma once
// A migrated database with projects p1 and p2 (each with a real folder),
// reached through the application's pool registry, and a recording window.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::course::test_support {

class CourseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables must exist before the insert below.
    ASSERT_TRUE(db::migrate_database(db_path_));
    std::filesystem::create_directories(root("p1"));
    std::filesystem::create_directories(root("p2"));
    exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" + root("p1").string() +
         "'), ('p2', 'Two', '" + root("p2").string() + "')");
    registry_->install(db::kAppDbKey, pool_);
    events::attach_sink(sink_);
  }
  // Detached while sink_ is still alive, since members are destroyed after TearDown.
  void TearDown() override { events::detach_sink(sink_.get()); }

  std::filesystem::path root(const std::string& project) const { return dir_ / project; }

  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  // Stores the text as given, without parsing it, so a test can plant a malformed board.
  void set_board(const std::string& project, const std::string& text) {
    auto done = pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(auto s,
                       c.prepare("UPDATE projects SET course_phases_json = ?1 WHERE id = ?2"));
      TRY(s.bind(1, text));
      TRY(s.bind(2, project));
      return s.run();
    });
    ASSERT_TRUE(done);
  }
  std::string board(const std::string& project) {
    auto text = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(auto s, c.prepare("SELECT course_phases_json FROM projects WHERE id = ?1"));
      TRY(s.bind(1, project));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) return fail(ErrorKind::NotFound, "no project");
      return s.column_text(0);
    });
    // A failed read marks the test as failed and yields empty text, and the test goes on.
    EXPECT_TRUE(text);
    return text.value_or("");
  }
  std::int64_t count(const std::string& sql) {
    return pool_.run_sync([&](db::Connection& c) { return c.query_int64(sql); })
        .value()
        .value_or(-1);
  }

  template <class T>
  T run(rt::Task<T> task) {
    return rt::block_on(std::move(task));
  }

  // Declaration order matters: the path uses dir_ and the pool uses the path. Destruction runs in
  // reverse, so the pool is gone before dir_.
  test::TempDir dir_;
  std::filesystem::path db_path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<test::RecordingEventSink> sink_ = std::make_shared<test::RecordingEventSink>();
};

}  // namespace qb::course::test_support

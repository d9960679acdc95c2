/*
 * Lets a test call a command by name with JSON arguments and then inspect the answer, the stored
 * rows and the recorded events. Calls pass through the command table and the shell, while the SQL
 * helpers use the same pool directly to prepare and check rows. SetUp has to migrate the database
 * and fill the shell before a command runs, so a derived fixture with its own SetUp calls this one
 * first.
 */
#pragma once
// The projects area's commands, bound as the program binds them, in a real
// command table over a real migrated database reached through the pool
// registry, with the dispatcher map and a recording window.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "board/dispatcher_map.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/command_call.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::projects::test_support {

using namespace std::chrono_literals;

using test::Answer;
using test::OneReplySink;
using test::TestShell;

class ProjectsCommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    registry_->install(db::kAppDbKey, pool_);
    // The shell and the fixture share these objects, so a change a test makes through gate_ or
    // dispatch_ is what the commands see.
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(dispatch_));
    ASSERT_TRUE(shell_->managed.put(gate_));
    commands::register_projects_commands(table_);
    // The message is built only when the check fails, so front() is not reached on an empty list.
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
    events::attach_sink(sink_);
  }
  // The sink is attached through a free function, not through the shell, so it must be detached
  // here or it would stay attached after the test.
  void TearDown() override { events::detach_sink(sink_.get()); }

  Answer call(const std::string& name, std::string_view args) {
    return test::call_command(table_, shell_, name, args);
  }
  // The check is not fatal: on failure the error text is returned, and the test goes on to compare
  // it.
  std::string ok_of(const std::string& name, std::string_view args) {
    Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return a.json;
  }
  // A JSON string is unwrapped, so tests compare plain text. An error of another shape is returned
  // as its raw JSON.
  std::string error_of(const std::string& name, std::string_view args) {
    Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    auto text = json::parse(a.json);
    if (!text || !text->is_string()) return a.json;
    return std::string(text->as_string());
  }

  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  // Gives -1 when the query yields no value.
  std::int64_t count(const std::string& sql) {
    return pool_.run_sync([&](db::Connection& c) { return c.query_int64(sql); })
        .value()
        .value_or(-1);
  }
  // The first column of the first row as text ("<null>" for NULL, "<none>" for no row).
  std::string text(const std::string& sql) {
    // A failure to prepare or step leaves the lambda early. It is then reported as a test failure,
    // and the caller gets an empty string.
    auto got = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(auto s, c.prepare(sql));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) return std::string("<none>");
      if (s.column_is_null(0)) return std::string("<null>");
      return s.column_text(0);
    });
    EXPECT_TRUE(got) << sql;
    return got.value_or("");
  }

  // The path and the pool are built from the folder, so it comes first and outlives them.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<agents::DispatcherMap> dispatch_ = std::make_shared<agents::DispatcherMap>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<TestShell> shell_ = std::make_shared<TestShell>();
  std::shared_ptr<test::RecordingEventSink> sink_ = std::make_shared<test::RecordingEventSink>();
  cmd::CommandTable table_;
};

}  // namespace qb::projects::test_support

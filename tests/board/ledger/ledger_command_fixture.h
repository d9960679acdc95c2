/*
 * Gives each test its own database file, pool, registry, shell and command table, joined together
 * in SetUp. A call goes from the table through the shell's managed registry to the pool, and the
 * reply comes back as JSON, which the helpers decode as rows or as an error text. Rows inserted by
 * a test go straight through pool_, so seeding and counting still work after the registry has been
 * emptied or given another pool. A derived class that overrides SetUp must call this one before it
 * touches the database.
 */
#pragma once
// Shared by the ledger command tests: commands driven through a real command
// table, one reply each, on a migrated temporary database.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/ledger/planning_ledger.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/command_call.h"
#include "support/temp_dir.h"
#include "util/json/codec.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::ledger::test_support {

using namespace std::chrono_literals;

using test::Answer;
using test::OneReplySink;
using test::TestShell;

// One ledger row to seed. The actor is missing because insert() writes 'system' for each row.
struct Row {
  std::string id, project, type, recorded_at, payload;
};

// The ledger area's commands, bound as the program binds them, in a real
// command table over a real migrated database holding projects p1 and
// p2, reached through the application's pool registry.
class LedgerCommandFixture : public ::testing::Test {
 protected:
  // Further managed objects the commands under test need.
  virtual void register_state(ManagedState&) {}

  // The order matters: the schema must exist before the projects go in, and the managed objects
  // are in place before the commands are bound. The hook for further state is virtual and is
  // called here, not in a constructor, so a derived override is reached.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    ASSERT_TRUE(pool_.run_sync([](db::Connection& c) {
      return c.exec(
          "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one'), "
          "('p2', 'Two', '/tmp/two')");
    }));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    register_state(shell_->managed);
    commands::register_ledger_commands(table_);
    // The streamed front() is evaluated only when the assertion fails, which means that the list
    // is not empty.
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  Answer call(const std::string& name, std::string_view args) {
    return test::call_command(table_, shell_, name, args);
  }
  // A failed call is recorded as a test failure with the reply text. If the reply does not decode
  // as rows, the test goes on with an empty list.
  std::vector<LedgerRow> rows_of(const std::string& name, std::string_view args) {
    Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    auto rows = json::from_value<std::vector<LedgerRow>>(json::parse(a.json).value());
    EXPECT_TRUE(rows) << a.json;
    return rows.value_or(std::vector<LedgerRow>{});
  }
  // The mirror of rows_of: success is the failure here, and the error reply must be a JSON string.
  std::string error_of(const std::string& name, std::string_view args) {
    Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    auto text = json::from_value<std::string>(json::parse(a.json).value());
    EXPECT_TRUE(text) << a.json;
    return text.value_or("");
  }

  void insert(const std::vector<Row>& rows) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      // One transaction for the whole list: an error on any row returns early and none of them is
      // stored. Rows go in by vector order, which tests use to settle ties between equal times.
      ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(c));
      for (const Row& r : rows) {
        ASSIGN_OR_RETURN(db::Statement s,
                         c.prepare("INSERT INTO planning_ledger (id, project_id, event_type, "
                                   "actor, recorded_at, payload_json) VALUES (?1, ?2, ?3, "
                                   "'system', ?4, ?5)"));
        TRY(s.bind(1, r.id));
        TRY(s.bind(2, r.project));
        TRY(s.bind(3, r.type));
        TRY(s.bind(4, r.recorded_at));
        TRY(s.bind(5, r.payload));
        TRY(s.run());
      }
      return tx.commit();
    }));
  }
  std::int64_t count() {
    return **pool_.run_sync(
        [](db::Connection& c) { return c.query_int64("SELECT count(*) FROM planning_ledger"); });
  }

  static std::vector<std::string> ids(const std::vector<LedgerRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }

  // Members are built in this order and destroyed in reverse, so dir_ must come before path_, and
  // path_ before pool_, which opens that file.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<TestShell> shell_ = std::make_shared<TestShell>();
  cmd::CommandTable table_;
};

}  // namespace qb::ledger::test_support

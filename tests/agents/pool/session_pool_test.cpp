// The pool of open projects through the real command table over a migrated
// database: order of use, eviction of a soft-closed member first, the
// recently-closed list, the seed from the database and the stored times.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "board/dispatcher_map.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/command_call.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

// Each test calls the agents commands by name and reads their JSON replies, then checks the
// effects in the database or the dispatcher map. The commands reach the pool registry, the agent
// state and the dispatcher through the shell's managed state, so all three are put there during
// set-up.
class SessionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      // Seven projects are two more than the pool holds, which leaves candidates for eviction and
      // for the seed. The id also serves as name and path.
      for (const char* id : {"A", "B", "C", "D", "E", "F", "G"}) {
        ASSIGN_OR_RETURN(db::Statement s,
                         c.prepare("INSERT INTO projects (id, name, path) VALUES (?1, ?1, ?1)"));
        TRY(s.bind(1, id));
        TRY(s.run());
      }
      return {};
    }));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(agents_));
    ASSERT_TRUE(shell_->managed.put(dispatcher_));
    commands::register_agents_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  qb::test::Answer call(const std::string& name, const std::string& args = "{}") {
    auto a = qb::test::call_command(table_, shell_, name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return a;
  }
  // The members, most recently used first.
  std::vector<std::string> touch(std::string_view project) {
    return ids(call("pool_touch", fmt::format(R"({{"projectId":"{}"}})", project)).json);
  }
  static std::vector<std::string> ids(const std::string& reply) {
    std::vector<std::string> out;
    // The parsed reply is kept in a variable because the loop walks a reference into it.
    const auto parsed = json::parse(reply);
    for (const auto& row : parsed->as_array())
      out.emplace_back(row.as_object().at("projectId").as_string());
    return out;
  }
  void sql(std::string_view text) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(text); }));
  }
  std::int64_t number(std::string_view text) {
    // A query that yields no value gives -1, which the expected numbers in these tests cannot be
    // confused with.
    return pool_.run_sync([&](db::Connection& c) { return c.query_int64(text); })->value_or(-1);
  }

  qb::test::TempDir dir_;
  // The order of these members matters: path_ is built from dir_ and pool_ from path_. Destruction
  // runs the other way, so the pool goes before the directory.
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<AgentState> agents_ = std::make_shared<AgentState>();
  std::shared_ptr<DispatcherMap> dispatcher_ = std::make_shared<DispatcherMap>();
  std::shared_ptr<qb::test::TestShell> shell_ = std::make_shared<qb::test::TestShell>();
  cmd::CommandTable table_;
};

TEST_F(SessionPoolTest, ASixthProjectEvictsTheLeastRecentlyUsedAndDrainsItsPipeline) {
  for (auto p : {"A", "B", "C", "D", "E"}) touch(p);
  // Touching A again moves it to the front and leaves B as the oldest, so B is the one that F
  // pushes out below.
  EXPECT_EQ(touch("A"), (std::vector<std::string>{"A", "E", "D", "C", "B"}));
  // Creates a dispatcher entry for B, so that the check after the eviction can show it has been
  // removed.
  dispatcher_->with_entry("B", [](ActivePipeline& p) { p.max_lanes = 3; });
  EXPECT_EQ(touch("F"), (std::vector<std::string>{"F", "A", "E", "D", "C"}));
  EXPECT_FALSE(dispatcher_->holds("B"));
  EXPECT_GE(number("SELECT last_active_at FROM projects WHERE id = 'F'"), 1);
  const auto listed_reply = json::parse(call("pool_list").json);
  const auto& listed = listed_reply->as_array();
  ASSERT_EQ(listed.size(), 5u);
  const auto& row = listed[0].as_object();
  std::vector<std::string> keys;
  for (const auto& member : row) keys.emplace_back(member.key());
  // The order of the keys is compared as well, so moving a field in the reply fails this test.
  EXPECT_EQ(keys, (std::vector<std::string>{"projectId", "softClosed", "msSinceActive",
                                            "hasActiveSession", "lastActiveAtEpochSeconds"}));
  EXPECT_TRUE(row.at("lastActiveAtEpochSeconds").is_int64());
  EXPECT_EQ(row.at("hasActiveSession"), false);
}

TEST_F(SessionPoolTest, ASoftClosedMemberGoesFirstAndCanBeReopened) {
  for (auto p : {"A", "B", "C", "D", "E"}) touch(p);
  // After the touches the order is E, D, C, B, A. Closing C gives C, E, D, B, A, and closing E
  // gives E, C, D, B, A. F then evicts C although A was used longest ago, because soft-closed
  // members go first.
  call("pool_set_soft_closed", R"({"projectId":"C","softClosed":true})");
  call("pool_set_soft_closed", R"({"projectId":"E","softClosed":true})");
  EXPECT_EQ(number("SELECT soft_closed FROM projects WHERE id = 'C'"), 1);
  // Soft-closing promotes: C was closed before E, so C is the older of the two.
  EXPECT_EQ(touch("F"), (std::vector<std::string>{"F", "E", "D", "B", "A"}));
  // The list is popped from the newest closing to the oldest. C is still on it although it has
  // left the pool.
  EXPECT_EQ(call("pool_pop_recently_closed").json, "\"E\"");
  EXPECT_EQ(call("pool_pop_recently_closed").json, "\"C\"");
  EXPECT_EQ(call("pool_pop_recently_closed").json, "null");

  // Reopening a soft-closed project: it is touched again and marked open.
  call("pool_set_soft_closed", R"({"projectId":"E","softClosed":false})");
  EXPECT_EQ(touch("C").front(), "C");
  EXPECT_EQ(number("SELECT soft_closed FROM projects WHERE id = 'E'"), 0);
}

TEST_F(SessionPoolTest, TheRecentlyClosedListKeepsTwentyAndOutsidersAreNotAdded) {
  // These ids are neither in the pool nor in the projects table, yet closing them records them.
  // The 21st closing pushes out x0, so the pops run from x20 down to x1 and then give null.
  for (int i = 0; i < 21; ++i)
    call("pool_set_soft_closed", fmt::format(R"({{"projectId":"x{}","softClosed":true}})", i));
  EXPECT_TRUE(ids(call("pool_list").json).empty());
  for (int i = 20; i >= 1; --i)
    EXPECT_EQ(call("pool_pop_recently_closed").json, fmt::format("\"x{}\"", i));
  EXPECT_EQ(call("pool_pop_recently_closed").json, "null");
  call("pool_set_soft_closed", R"({"projectId":"A","softClosed":true})");
  // The flag is stored for A even though A is not a member of the pool.
  EXPECT_EQ(number("SELECT soft_closed FROM projects WHERE id = 'A'"), 1);
  EXPECT_EQ(call("pool_cancel_project_sessions", R"({"projectId":"A"})").json, "false");
  EXPECT_EQ(call("agents_with_live_session").json, "[]");
}

TEST_F(SessionPoolTest, TheSeedTakesTheFiveMostRecentOpenProjects) {
  // G falls to the ELSE branch and gets 0. Leaving out B as soft-closed and C as archived, exactly
  // five projects remain, and they are seeded in falling order of time: 70, 40, 30, 20, 0.
  sql("UPDATE projects SET last_active_at = CASE id WHEN 'A' THEN 70 WHEN 'B' THEN 60 WHEN 'C' "
      "THEN 50 WHEN 'D' THEN 40 WHEN 'E' THEN 30 WHEN 'F' THEN 20 ELSE 0 END");
  sql("UPDATE projects SET soft_closed = 1 WHERE id = 'B'");
  sql("UPDATE projects SET archived = 1 WHERE id = 'C'");
  const auto seeded_reply = json::parse(call("pool_seed_from_db").json);
  const auto& seeded = seeded_reply->as_array();
  EXPECT_EQ(ids(boost::json::serialize(seeded)),
            (std::vector<std::string>{"A", "D", "E", "F", "G"}));
  EXPECT_EQ(seeded[0].as_object().at("lastActiveAtEpochSeconds"), 70);
  // A stored time of 0 is reported as null, not as a number.
  EXPECT_TRUE(seeded[4].as_object().at("lastActiveAtEpochSeconds").is_null());
}

}  // namespace
}  // namespace qb::agents

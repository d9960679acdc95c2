/*
 * Checks which tool requests are granted without the user when a project is at the autonomous
 * level. A request goes in with an environment naming the session, the project and its folder; the
 * level comes from the database, and a grant goes out through the parked responder or the
 * session's program input. The answer is true only when a grant was delivered, and false leaves
 * the request to the user.
 */
#include "agents/guard/autonomous_answer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "agents/acp/permission_gate.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/rt/one_shot.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

// A project at the autonomous level in a real migrated database; requests
// arrive as the ACP gate parks them or as Claude's control requests.
class AutonomousAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    ASSERT_TRUE(db::migrate_database(db_path_));
    // Opened only after the migration, which is why pool_ is an optional.
    pool_.emplace(db::PoolOptions{.path = db_path_, .max_connections = 2});
    exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" + project_.string() + "')");
    exec("INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'autonomous')");
    registry_->install(db::kAppDbKey, *pool_);
    ASSERT_TRUE(app_->put(registry_));
    // The cache outlives a fixture, while each test uses the id p1 with a new temporary folder.
    // Without clearing it before and after, a test could meet the root of another.
    forget_project_roots_cache();
  }
  void TearDown() override { forget_project_roots_cache(); }
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_->run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  AutonomousAnswerEnv env(std::shared_ptr<SessionStdin> input = nullptr) {
    return AutonomousAnswerEnv{app_, agents_, std::move(input), "s1", "p1", project_.string(),
                               false};
  }
  static events::PermissionRequest ask(std::string id, std::string tool, std::string input) {
    events::PermissionRequest r;
    // Assignment runs from right to left: the id is moved into tool_use_id and copied from there,
    // so all three fields hold the same value.
    r.id = r.request_id = r.tool_use_id = std::move(id);
    r.tool = std::move(tool);
    r.input = boost::json::parse(input);
    return r;
  }

  rt::Runtime runtime_{2};
  test::TempDir dir_;
  fs::path db_path_ = dir_ / "quillbark.db";
  fs::path project_ = dir_ / "game";
  std::optional<db::PoolHandle> pool_;
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
  std::shared_ptr<AgentState> agents_ = std::make_shared<AgentState>();
};

TEST_F(AutonomousAnswerTest, AGrantReachesItsParkedRequestAndNothingElseIsAnswered) {
  // The sending halves are parked as the gate would park them; the test keeps the receiving half
  // to see what the agent would be told.
  auto [granted_tx, granted_rx] = rt::OneShot<std::uint8_t>::make();
  auto [held_tx, held_rx] = rt::OneShot<std::uint8_t>::make();
  park_acp_permission(*agents_, "acp-perm-1", "s1", std::move(granted_tx));
  park_acp_permission(*agents_, "acp-perm-2", "s1", std::move(held_tx));

  ASSERT_TRUE(rt::block_on(answer_autonomous_permission(
      env(), ask("acp-perm-1", "acp__tool_kind_execute",
                 R"({"rawInput":{"command":"touch in.txt"}})"))));
  // The command stays inside the project folder, so it is allowed, for this one time only.
  EXPECT_EQ(rt::block_on(granted_rx.wait()),
            std::optional<std::uint8_t>(static_cast<std::uint8_t>(AcpDecision::AllowOnce)));
  // A request that prompts is left parked for the user's answer.
  EXPECT_FALSE(rt::block_on(answer_autonomous_permission(
      env(), ask("acp-perm-2", "acp__tool_kind_execute",
                 R"({"rawInput":{"command":"touch ../x.txt"}})"))));
  // The path ../x.txt leaves the project folder. Being able to take the responder shows that
  // nobody has used it.
  EXPECT_TRUE(take_parked_acp_responder(*agents_, "acp-perm-2").has_value());
}

TEST_F(AutonomousAnswerTest, AGrantThatCannotBeDeliveredGoesToTheUser) {
  test::LogCapture log;
  // No program input at all, and one whose pipe is closed.
  EXPECT_FALSE(rt::block_on(answer_autonomous_permission(
      env(), ask("toolu_1", "Bash", R"({"command":"touch in.txt"})"))));
  EXPECT_FALSE(rt::block_on(answer_autonomous_permission(
      env(std::make_shared<SessionStdin>()), ask("toolu_2", "Bash", R"({"command":"touch in.txt"})"))));
  EXPECT_NE(log.text().find("an autonomous grant could not be delivered; the request goes to the user"),
            std::string::npos)
      << log.text();
  // Below the autonomous level nothing is decided here.
  exec("UPDATE project_state SET permission_level = 'careful' WHERE project_id = 'p1'");
  // Asks for the decision itself, because the answering call would say false both for no decision
  // and for a failed delivery.
  EXPECT_EQ(rt::block_on(autonomous_decision_for(
                env(), ask("toolu_3", "Bash", R"({"command":"touch in.txt"})"))),
            std::nullopt);
}

}  // namespace
}  // namespace qb::agents

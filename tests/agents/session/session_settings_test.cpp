// The session settings readers over a real migrated database.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/session_settings.h"
#include "core/managed_state.h"
#include "core/permission/permission_level.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

// Sets up a migrated database whose pool the readers find through app_. Tests write rows with
// exec, then run a reader to completion with block_on and compare its answer.
class SessionSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(app_->put(registry_));
  }
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  void add_project(const std::string& id, const std::string& path) {
    exec("INSERT INTO projects (id, path, name) VALUES ('" + id + "', '" + path + "', 'P')");
  }
  std::string level(const std::string& id) {
    return rt::block_on(fetch_permission_level(app_, id));
  }

  qb::test::TempDir dir_;
  // Stands between dir_, which it is built from, and pool_, which reads it: members are
  // initialised in the order they are declared.
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 2}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
};

// The hop is on by default, but just for a JSON object without the key. An object value has to say
// "enabled":true, so {"rounds":2} alone counts as off, and so do a string, an array at the top and
// text that is not JSON.
TEST(RequestHopEnabled, AnswersFromTheRulesText) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {"{}", true},
      {R"({"request_hop":false})", false},
      {R"({"request_hop":true})", true},
      {R"({"request_hop":{"rounds":2}})", false},
      {R"({"request_hop":{"enabled":true,"rounds":2}})", true},
      {R"({"request_hop":"yes"})", false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_hop_enabled(c.text), c.on) << c.text;
}

TEST(SoloSeat, FromTheStoredRoleOrder) {
  const char* config = R"({"coder":{"agent":"codex"}})";
  EXPECT_EQ(solo_seat_of(R"(["   "])", config), SoloSeatAnswer(NotSingleSeat{}));
  EXPECT_EQ(solo_seat_of(R"(["lead","coder"])", config), SoloSeatAnswer(NotSingleSeat{}));
  EXPECT_EQ(solo_seat_of(R"(["coder"])", config), SoloSeatAnswer(SingleSeat{"coder", "codex"}));
  // A blank name is no seat, as the first case shows, yet spaces around a real name are kept in
  // the answer. No config entry matches " lead ", so the agent is claude.
  EXPECT_EQ(solo_seat_of(R"([" lead "])", config), SoloSeatAnswer(SingleSeat{" lead ", "claude"}));
  auto bad = solo_seat_of(R"([1])", config);
  ASSERT_TRUE(std::holds_alternative<SoloSeatError>(bad));
  EXPECT_TRUE(std::get<SoloSeatError>(bad).text.starts_with(
      "projects.role_order_json is not a JSON array of strings: "));

  auto none = first_decisive_solo_seat({{"a", NoProjectRow{}}, {"b", NoProjectRow{}}});
  EXPECT_FALSE(none);
  // Missing rows are passed over and the first other answer wins, even an error: b is returned,
  // whatever c holds.
  auto first = first_decisive_solo_seat(
      {{"a", NoProjectRow{}}, {"b", SoloSeatError{"x"}}, {"c", NotSingleSeat{}}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "b");
}

TEST_F(SessionSettingsTest, DatabaseReadsOfRulesAndSeat) {
  add_project("p1", "/tmp/p1");
  exec(
      "UPDATE projects SET role_order_json = '[\"coder\"]', "
      "role_config_json = '{\"coder\":{\"agent\":\"gemini\"}}', "
      "handoff_rules_json = '{\"request_hop\":false}' WHERE id = 'p1'");
  auto rules = rt::block_on(fetch_handoff_rules_json(app_, "p1"));
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_FALSE(request_hop_enabled(*rules));
  // An unknown project is an error when the rules are read, but an ordinary NoProjectRow answer
  // when the seat is read below.
  auto missing = rt::block_on(fetch_handoff_rules_json(app_, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("SELECT projects.handoff_rules_json: "));

  EXPECT_EQ(rt::block_on(fetch_solo_seat(app_, "p1")),
            SoloSeatAnswer(SingleSeat{"coder", "gemini"}));
  EXPECT_EQ(rt::block_on(fetch_solo_seat(app_, "nope")), SoloSeatAnswer(NoProjectRow{}));
}

TEST_F(SessionSettingsTest, PermissionLevelFallsBackToCareful) {
  add_project("p1", "/tmp/p1");
  EXPECT_EQ(level("p1"), "careful");  // nothing stored
  // The default is stored as JSON text: the word balanced without quotes is ignored, while the
  // quoted form counts, even with spaces after it.
  exec("INSERT INTO tweaks (key, value) VALUES ('permissionLevelDefault', 'balanced')");
  EXPECT_EQ(level("p1"), "careful");  // a bare word is not a stored default
  exec("UPDATE tweaks SET value = '\"balanced\"  ' WHERE key = 'permissionLevelDefault'");
  EXPECT_EQ(level("p1"), "balanced");
  exec("INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'autonomous')");
  EXPECT_EQ(level("p1"), "autonomous");

  qb::test::LogCapture log("warn");
  // The project's own row still says autonomous, but with the default unreadable the answer drops
  // to careful, and a warning names the read that failed.
  exec("DROP TABLE tweaks");
  EXPECT_EQ(level("p1"), "careful");  // the project's own level was read, the default was not
  std::string text = log.text();
  EXPECT_NE(text.find(std::string(kPermissionReadFailedWarning)), std::string::npos) << text;
  EXPECT_NE(text.find("SELECT tweaks.permissionLevelDefault: "), std::string::npos) << text;
}

// The stored level applies when the identity has a row and the given path is that row's folder.
// Spaces around the path and a slash at its end make no difference. Without an identity the answer
// is careful even for the right path.
TEST_F(SessionSettingsTest, SessionLevelNeedsTheSameFolder) {
  add_project("p1", "/work/games/Kite");
  exec("INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'autonomous')");
  auto resolve = [&](std::optional<std::string> id, std::string path) {
    return rt::block_on(resolve_session_permission_level(app_, std::move(id), std::move(path)));
  };
  EXPECT_EQ(resolve(std::nullopt, "/work/games/Kite"), "careful");
  EXPECT_EQ(resolve("p1", "/work/games/Kite"), "autonomous");
  EXPECT_EQ(resolve("p1", " /work/games/Kite/ "), "autonomous");

  struct Case {
    std::optional<std::string> id;
    std::string path;
    std::string reason;
  } cases[] = {
      // Folders that differ only in letter case are different folders here.
      {"p1", "/work/games/kite", "path differs from the session's own project path"},
      {"p1", "/work/games/Other", "path differs from the session's own project path"},
      {"ghost", "/work/games/Kite", "no stored project row for the settings identity"},
  };
  qb::test::LogCapture log("warn");
  for (const auto& c : cases) EXPECT_EQ(resolve(c.id, c.path), "careful") << c.path;
  std::string text = log.text();
  EXPECT_NE(text.find("shell session autonomy level: "), std::string::npos) << text;
  for (const auto& c : cases) EXPECT_NE(text.find(c.reason), std::string::npos) << text;
}

}  // namespace
}  // namespace qb::agents

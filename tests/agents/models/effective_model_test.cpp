/*
 * These tests fix which agent, model and source a turn is reported to use. The first calls
 * resolve_turn_model directly with role config text, while the other two go through the
 * "agent_effective_model_preview" command, called via a command table and a test shell. The
 * command reads stored settings from a database pool that the test places in the shell's managed
 * state, and it still answers when no pool is there.
 */
#include "agents/models/effective_model.h"

#include <gtest/gtest.h>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "support/command_call.h"
#include "support/pool_sql.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

TEST(EffectiveModel, ThePreviewShowsWhatTheAdmissionRuns) {
  struct Case {
    std::string config;
    std::string role_key;
    EffectiveModelPreview preview;
  } cases[] = {
      {"{}", "coder", {"claude", std::nullopt, "none"}},
      {R"({"coder":{"agent":"codex","model":"gpt-5.5"}})",
       "coder",
       {"codex", "gpt-5.5", "seat_pin"}},
      {R"({"coder":{"agent":"codex","model":"opus"}})", "coder", {"codex", std::nullopt, "none"}},
      {R"({"reviewer":{"model":"sonnet"}})", "reviewer", {"claude", "sonnet", "seat_pin"}},
      {R"({"coder":{"model":"sonnet"}})", "designer", {"claude", std::nullopt, "none"}},
  };
  for (const auto& c : cases) {
    TurnModelInputs in;
    in.role_config = c.config;
    in.role_key = c.role_key;
    // The seat agent comes from a text search of the config: a case that mentions codex runs on a
    // codex seat, the rest on claude.
    in.seat_agent =
        c.config == "{}" || c.config.find("codex") == std::string::npos ? "claude" : "codex";
    // The probe reports every agent program as absent, so no case can depend on what is installed.
    // In the codex case pinned to "opus" the agent stays codex but the pin is dropped, leaving no
    // model and source "none".
    EXPECT_EQ(resolve_turn_model(in, [](std::string_view) { return false; }), c.preview)
        << c.config;
  }
}

// The shell gets no pool registry here, so the answer must come from defaults instead of failing.
// An unknown project is no error, but leaving out roleId is.
TEST(EffectiveModel, TheCommandAnswersWithoutAnyStoredProject) {
  rt::Runtime rt{2};
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  auto shell = std::make_shared<test::TestShell>();
  auto a = test::call_command(table, shell, "agent_effective_model_preview",
                              R"({"projectId":"nowhere","roleId":"designer"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"agent_id":"claude","model":null,"source":"none"})");
  EXPECT_FALSE(test::call_command(table, shell, "agent_effective_model_preview",
                                  R"({"projectId":"nowhere"})")
                   .ok);
}

// The preview answers with the admission's own resolution: each stored
// setting below names the rule that chose the model.
TEST(EffectiveModel, TheCommandNamesTheRuleTheStoredSettingsChoose) {
  test::TempDir dir;
  const auto path = dir / "quillbark.db";
  ASSERT_TRUE(db::migrate_database(path));
  rt::Runtime rt{2};
  db::PoolHandle pool{db::PoolOptions{.path = path, .max_connections = 2}};
  auto registry = std::make_shared<db::PoolRegistry>();
  registry->install(db::kAppDbKey, pool);
  auto shell = std::make_shared<test::TestShell>();
  ASSERT_TRUE(shell->managed.put(registry));
  test::pool_exec(pool, "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/x')");
  // The row must exist before the steps run: a later step sets model_strategy with an UPDATE,
  // which would match nothing and raise no error without it.
  test::pool_exec(pool, "INSERT INTO project_state (project_id) VALUES ('p1')");
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  // Steps accumulate, so their order matters. The tier pref's top model displaces the preferred
  // one; the cheap card changes nothing until the strategy becomes smart, when cheap is raised to
  // mid and gives claude-mid-1; the seat pin then beats them all.
  struct Step {
    std::string sql;
    std::string preview;
  } steps[] = {
      {"UPDATE projects SET preferred_model = 'claude-x-1'",
       R"({"agent_id":"claude","model":"claude-x-1","source":"project_preferred"})"},
      {R"(INSERT INTO tweaks (key, value) VALUES ('modelTierPrefs', '{"claude":{"top":"claude-top-1","mid":"claude-mid-1"}}'))",
       R"({"agent_id":"claude","model":"claude-top-1","source":"tier_pref"})"},
      // A coder's cheap card runs one tier up under smart.
      {R"(UPDATE projects SET course_phases_json = '[{"id":"p","cards":[{"id":"C-1","role":"coder","status":"doing","modelTier":"cheap"}]}]')",
       R"({"agent_id":"claude","model":"claude-top-1","source":"tier_pref"})"},
      {"UPDATE project_state SET model_strategy = 'smart'",
       R"({"agent_id":"claude","model":"claude-mid-1","source":"card_tier"})"},
      {R"(UPDATE projects SET role_config_json = '{"coder":{"model":"opus"}}')",
       R"({"agent_id":"claude","model":"opus","source":"seat_pin"})"},
  };
  for (const auto& step : steps) {
    test::pool_exec(pool, step.sql);
    auto a = test::call_command(table, shell, "agent_effective_model_preview",
                                R"({"projectId":"p1","roleId":"coder"})");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, step.preview) << step.sql;
  }
}

}  // namespace
}  // namespace qb::agents

// Databases made by older builds: migrate to an intermediate version, write rows
// the way that build did, then apply the rest. Every row must come through the
// table rebuilds, and the backfills must do what they promise.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "schema_support.h"

namespace qb::test::schema {
namespace {

// One upgrade case: a starting version, the rows to put there, and two kinds of checks. Each query
// is read as a single text value, so tables are flattened with group_concat over an ordered
// subquery, which keeps the text independent of storage order. A column that may be NULL needs
// coalesce: in SQLite, joining NULL with || gives NULL, and group_concat skips NULL, so the whole
// row would drop out of the text without a trace. The pointers refer to string literals, so copies
// of a Scenario stay valid for the whole program.
struct Scenario {
  // Becomes the last part of the test's name, so it must be unique in the list and hold just
  // letters, digits or underscores, as gtest requires.
  const char* name;
  // Must be a version that really gets recorded, because the test compares it with the highest
  // recorded one. Version numbers have gaps (76 migrations end at version 78), so not every number
  // in the range will do.
  std::int64_t stop;  // the version the old build had reached
  // May use just the tables and columns that exist at that version. At version 1 an install goes
  // into mcp_plugin_installs, while the check after the upgrade reads the same row, i1, from
  // plugin_installs. Projects come before the rows that name them.
  const char* setup;  // rows written at that version
  // Queries whose result must be the same before and after the upgrade.
  std::vector<const char*> unchanged;
  // Queries run after the upgrade (and after `after_sql`) with their expected result.
  const char* after_sql;
  // Holds literal results, so it suits columns that an upgrade adds or rewrites; a column that
  // must survive as it was belongs in the unchanged list. Counts include the row from after_sql:
  // the ledger case has eight rows with ids, one with a default id and one 'turn_nudged' row,
  // which makes 10.
  std::vector<std::pair<const char*, const char*>> expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Scenario.
// Without it, gtest would print the raw bytes of the struct, pointers included, and the text would
// differ from run to run.
void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

// The cases go by rising start version, from 1 to 75, each stopping short of the migrations it is
// about. To cover a new rebuild, add a case that stops before it and give its rows both ordinary
// values and the odd ones an old build could have left: NULLs, broken JSON, out-of-range numbers,
// references to a project that is gone.
const std::vector<Scenario>& scenarios() {
  // Built on the first call, so it doesn't depend on the order in which static objects are
  // initialised. A case may mix rows that must be corrected with rows that must be left alone. In
  // the view state case the widths 1000, 200 and 480 come out as 900, 320 and 480: the first two
  // are pulled to the nearest limit and the third is kept. Likewise the mode 'mentor' becomes
  // 'developer' while 'plain' stays, and a time_machine_expanded of 2 becomes 0.
  static const std::vector<Scenario> list = {
      {"FromTheFirstSchema",
       1,
       R"sql(
        INSERT INTO projects (id, path, name, default_agent_id, last_opened_at)
            VALUES ('pa', '/a', 'a', 'claude', 1000), ('pb', '/b', 'b', 'codex', 2000);
        INSERT INTO conversations (id, project_id, agent_id, claude_session_id)
            VALUES ('ca', 'pa', 'claude', 'sess-1'), ('cb', 'pb', 'codex', NULL);
        INSERT INTO messages (id, conversation_id, role, agent_event_json) VALUES
            ('ma', 'ca', 'user', '{"type":"userMessage","data":{"text":"papaya salad"}}'),
            ('mb', 'cb', 'assistant', '{"type":"assistantDelta","data":{"text":"quince jam"}}'),
            ('mc', 'cb', 'assistant', 'not json at all');
        INSERT INTO mcp_plugin_installs (id, agent_id, plugin_id, command, installed_at)
            VALUES ('i1', 'claude', 'lint', 'lint --stdio', 5);
        INSERT INTO recent_paths (path, project_id, opened_at) VALUES ('/a', 'pa', 7);
        INSERT INTO tweaks (key, value) VALUES ('modelTierPrefs', '{}');
        INSERT INTO applied_diffs (id, conversation_id, message_id, file_path, pre_image)
            VALUES ('d1', 'ca', 'ma', 'x.txt', 'before');
      )sql",
       {"SELECT group_concat(path || ':' || project_id || ':' || opened_at) FROM recent_paths",
        "SELECT group_concat(key || '=' || value) FROM tweaks",
        "SELECT group_concat(id || ':' || pre_image) FROM applied_diffs",
        "SELECT group_concat(id || ':' || created_at || ':' || last_opened_at, ' ') "
        "FROM (SELECT * FROM projects ORDER BY id)"},
       "",
       {{"SELECT group_concat(id || ':' || agent_id, ' ') FROM (SELECT * FROM messages ORDER BY "
         "id)",
         "ma:claude mb:codex mc:codex"},
        {"SELECT group_concat(id || ':' || cli_session_ids, ' ') "
         "FROM (SELECT * FROM conversations ORDER BY id)",
         R"(ca:{"claude":"sess-1"} cb:{})"},
        {"SELECT group_concat(id || ':' || last_active_at || ':' || role_config_json, ' ') "
         "FROM (SELECT * FROM projects ORDER BY id)",
         R"(pa:1000:{"coder":{"agent":"claude","plugins":[]}} )"
         R"(pb:2000:{"coder":{"agent":"codex","plugins":[]}})"},
        {"SELECT group_concat(m.id, ' ') FROM messages_fts f JOIN messages m "
         "ON m.rowid = f.rowid WHERE messages_fts MATCH 'papaya OR quince'",
         "ma mb"},
        {"SELECT count(*) FROM messages_fts", "3"},
        {"SELECT id || ':' || agent_id || ':' || plugin_id || ':' || command || ':' || "
         "installed_at || ':' || plugin_version || ':' || manifest_json || ':' || kind || ':' || "
         "coalesce(role_id, 'NULL') FROM plugin_installs",
         "i1:claude:lint:lint --stdio:5::{}:mcp_server:NULL"}}},

      {"PluginTablesBeforeTheWiderKey",
       7,
       R"sql(
        INSERT INTO plugin_installs (id, agent_id, plugin_id, command, plugin_version,
            executable_path, manifest_json, kind, role_id) VALUES
            ('i1', 'claude', 'fmt', 'fmt', '1.2', '/bin/fmt', '{"v":1}', 'tool_bundle', NULL),
            ('i2', '', 'lint', 'lint', '0.1', '', '{}', 'mcp_server', 'reviewer');
        INSERT INTO plugin_permissions (plugin_id, agent_id, scope, decision, plugin_kind)
            VALUES ('fmt', 'claude', 'plugin', 'allow_always', 'tool_bundle');
      )sql",
       {"SELECT group_concat(id || ':' || agent_id || ':' || plugin_id || ':' || plugin_version "
        "|| ':' || executable_path || ':' || manifest_json || ':' || kind || ':' || "
        "coalesce(role_id, 'NULL'), ' ') FROM (SELECT * FROM plugin_installs ORDER BY id)",
        "SELECT plugin_id || ':' || agent_id || ':' || scope || ':' || decision || ':' || "
        "plugin_kind FROM plugin_permissions"},
       "INSERT INTO plugin_installs (id, agent_id, plugin_id, command, kind) "
       "VALUES ('i3', 'claude', 'fmt', 'fmt', 'system_prompt_overlay')",
       {{"SELECT count(*) FROM plugin_installs", "3"},
        {"SELECT coalesce(role_id, 'NULL') FROM plugin_permissions", "NULL"}}},

      {"ViewStateBeforeItsRebuilds",
       18,
       R"sql(
        INSERT INTO projects (id, path, name) VALUES ('p1', '/1', '1'), ('p2', '/2', '2'),
            ('p3', '/3', '3');
        INSERT INTO project_state (project_id, workspace_view, device, runtime, mode,
            time_machine_expanded, terminal_expanded, conversation_width, created_at, updated_at,
            device_frame, inspect_enabled, selected_piece_id) VALUES
            ('p1', 'pieces', 'phone', 'native', 'mentor', 1, 0, 1000, '2020-01-01 00:00:00',
             '2020-01-02 00:00:00', 'phone', 1, 'pc'),
            ('p2', 'course', 'web', 'web', 'plain', 2, 1, 200, '2020-01-01 00:00:00',
             '2020-01-01 00:00:00', 'web', 0, NULL),
            ('p3', 'chat', 'tablet', 'web', 'developer', 0, 1, 480, '2021-05-05 05:05:05',
             '2021-05-05 05:05:05', 'tablet', 0, NULL);
        INSERT INTO user_preferences (user_id, theme, default_conversation_mode, notif_sound_enabled)
            VALUES ('_local', 'light', 'mentor', 0), ('u2', 'dark', 'plain', 1);
        INSERT INTO activity_event (id, user_id, project_id, kind, severity, agent, title, sub,
            element_ref, created_at, read_at) VALUES
            ('a1', 'u', 'p1', 'remix', 'success', 'codex', 't1', 's', 'e', '2020-01-01 00:00:00', NULL),
            ('a2', 'u', NULL, 'limit', 'warn', NULL, 't2', NULL, NULL, '2020-01-02 00:00:00',
             '2020-01-03 00:00:00');
      )sql",
       {"SELECT group_concat(id || ':' || user_id || ':' || coalesce(project_id, '-') || ':' || "
        "kind || ':' || severity || ':' || coalesce(agent, '-') || ':' || title || ':' || "
        "coalesce(sub, '-') || ':' || coalesce(element_ref, '-') || ':' || created_at || ':' || "
        "coalesce(read_at, '-'), ' ') FROM (SELECT * FROM activity_event ORDER BY id)"},
       "",
       {{"SELECT group_concat(project_id || ':' || workspace_view || ':' || device || ':' || "
         "runtime || ':' || mode || ':' || time_machine_expanded || ':' || terminal_expanded || "
         "':' || conversation_width || ':' || device_frame || ':' || inspect_enabled || ':' || "
         "created_at || ':' || updated_at || ':' || coalesce(selected_piece_id, '-') || ':' || "
         "auto_start_preview || ':' || permission_level || ':' || model_strategy || ':' || "
         "model_tier_prefs_json || ':' || night_mode, ' ') "
         "FROM (SELECT * FROM project_state ORDER BY project_id)",
         "p1:pieces:phone:native:developer:1:0:900:phone:1:2020-01-01 00:00:00:2020-01-02 "
         "00:00:00:pc:1:careful:max:{}:0 "
         "p2:course:web:web:plain:0:1:320:web:0:2020-01-01 00:00:00:2020-01-01 "
         "00:00:00:-:1:careful:max:{}:0 "
         "p3:chat:tablet:web:developer:0:1:480:tablet:0:2021-05-05 05:05:05:2021-05-05 "
         "05:05:05:-:1:careful:max:{}:0"},
        {"SELECT group_concat(user_id || ':' || theme || ':' || default_conversation_mode || ':' "
         "|| notif_sound_enabled, ' ') FROM (SELECT * FROM user_preferences ORDER BY user_id)",
         "_local:light:developer:0 u2:dark:plain:1"},
        {"SELECT group_concat(id) FROM activity_event INDEXED BY idx_activity_user_unread "
         "WHERE user_id = 'u' AND read_at IS NULL",
         "a1"}}},

      {"LedgerThroughAllItsRebuilds",
       32,
       R"sql(
        INSERT INTO projects (id, path, name) VALUES ('p1', '/1', '1');
        INSERT INTO planning_ledger (id, project_id, event_type, actor, recorded_at, payload_json)
        VALUES
            ('l1', 'p1', 'decision', 'lead', '2020-01-01 00:00:01', '{"a":1}'),
            ('l2', 'p1', 'phase_transition', 'system', '2020-01-01 00:00:02', '{}'),
            ('l3', 'p1', 'card_transition', 'coder', '2020-01-01 00:00:03', '{"to":"done"}'),
            ('l4', 'p1', 'criteria_declared', 'lead', '2020-01-01 00:00:04', '{}'),
            ('l5', 'p1', 'run_started', 'user', '2020-01-01 00:00:05', '{}'),
            ('l6', 'p1', 'run_completed', 'system', '2020-01-01 00:00:06', '{}'),
            ('l7', 'p1', 'milestone_transition', 'system', '2020-01-01 00:00:07', '{}'),
            ('l8', 'p1', 'system', 'system', '2020-01-01 00:00:08', '{"note":"x"}');
        INSERT INTO planning_ledger (project_id, event_type) VALUES ('p1', 'decision');
      )sql",
       {"SELECT group_concat(id || '|' || project_id || '|' || event_type || '|' || actor || '|' "
        "|| recorded_at || '|' || payload_json, ';') "
        "FROM (SELECT * FROM planning_ledger ORDER BY id)"},
       "INSERT INTO planning_ledger (project_id, event_type) VALUES ('p1', 'turn_nudged')",
       {{"SELECT count(*) FROM planning_ledger", "10"},
        {"SELECT quality_tier FROM projects", "standard"}}},

      {"McpLibraryAndViewStateBeforeSixty",
       59,
       R"sql(
        INSERT INTO projects (id, path, name, archived) VALUES ('p1', '/1', '1', 0),
            ('p2', '/2', '2', 1);
        INSERT INTO custom_mcp_servers (id, name, transport, url, command, args, env, scope,
            project_id, agent_ids, created_at, updated_at) VALUES
            ('g1', 'glob', 'stdio', NULL, 'run', '["-v"]', '{"K":"V"}', 'global', NULL,
             '["claude"]', '2020-01-01 00:00:00', '2020-01-02 00:00:00'),
            ('s1', 'mine', 'http', 'http://127.0.0.1:9', NULL, '[]', '{}', 'project', 'p1', '[]',
             '2020-01-01 00:00:00', '2020-01-01 00:00:00'),
            ('s2', 'orphan', 'stdio', NULL, 'x', '[]', '{}', 'project', 'gone', '[]',
             '2020-01-01 00:00:00', '2020-01-01 00:00:00'),
            ('s3', 'unowned', 'stdio', NULL, 'y', '[]', '{}', 'project', NULL, '[]',
             '2020-01-01 00:00:00', '2020-01-01 00:00:00');
        INSERT INTO project_state (project_id, workspace_view, mode, conversation_width,
            auto_start_preview, permission_level, autonomous_confirmed, model_strategy,
            model_tier_prefs_json, created_at, updated_at) VALUES
            ('p1', 'health', 'plain', 600, 0, 'autonomous', 1, 'economy-alloy',
             '{"claude":{"top":"opus"}}', '2020-01-01 00:00:00', '2020-01-01 00:00:00');
      )sql",
       {"SELECT group_concat(id || ':' || name || ':' || transport || ':' || coalesce(url, '-') "
        "|| ':' || coalesce(command, '-') || ':' || args || ':' || env || ':' || agent_ids || "
        "':' || created_at || ':' || updated_at, ' ') "
        "FROM (SELECT * FROM custom_mcp_servers ORDER BY id)",
        "SELECT project_id || ':' || workspace_view || ':' || mode || ':' || conversation_width "
        "|| ':' || auto_start_preview || ':' || permission_level || ':' || autonomous_confirmed "
        "|| ':' || model_strategy || ':' || model_tier_prefs_json FROM project_state"},
       "",
       {{"SELECT group_concat(id || '=' || connect_by_default, ' ') "
         "FROM (SELECT * FROM custom_mcp_servers ORDER BY id)",
         "g1=1 s1=0 s2=0 s3=0"},
        {"SELECT group_concat(server_id || ':' || project_id, ' ') "
         "FROM (SELECT * FROM custom_mcp_server_projects ORDER BY server_id, project_id)",
         "g1:p1 g1:p2 s1:p1"},
        {"SELECT count(*) FROM sqlite_schema WHERE name LIKE 'custom_mcp_scope_staging%'", "0"},
        {"SELECT night_mode FROM project_state", "0"}}},

      {"WorkspaceJournalsBeforeTheirRebuilds",
       71,
       R"sql(
        INSERT INTO projects (id, path, name) VALUES ('p1', '/1', '1');
        INSERT INTO workspace_effects (id, project_id, decision_id, effect, class, payload_json,
            due_at, state, reason_code, attempts, updated_at, delivery, projection) VALUES
            ('e1', 'p1', 'd1', 'art-approve', 'T', '{"asset":"a1"}', 10, 'held', 'lock-busy', 2,
             11, 'attempting', 'pending'),
            ('e2', 'p1', 'd1', 'art-request', 'send', 'oops{', 12, 'failed', NULL, 0, 13, 'none',
             'none');
        INSERT INTO workspace_decision_log (seq, decision_id, project_id, tool, item, kind,
            undoes, file_name, record_json, request_key, undo_deadline_ms, phase, created_at,
            updated_at) VALUES
            (1, 'd1', 'p1', 'art', 'hero', 'approve', NULL, 'd1.json', '{}', 'r1', 100,
             'published', 1, 2),
            (7, 'd2', 'p1', 'code', 'card', 'undo', 'd1', 'd2.json', '{}', 'r2', 200,
             'prepared', 3, 4);
      )sql",
       {"SELECT group_concat(id || ':' || decision_id || ':' || effect || ':' || payload_json || "
        "':' || state || ':' || coalesce(reason_code, '-') || ':' || attempts || ':' || "
        "delivery || ':' || projection, ' ') FROM (SELECT * FROM workspace_effects ORDER BY id)",
        "SELECT group_concat(seq || ':' || decision_id || ':' || tool || ':' || item || ':' || "
        "kind || ':' || coalesce(undoes, '-') || ':' || file_name || ':' || request_key || ':' "
        "|| undo_deadline_ms || ':' || phase || ':' || created_at || ':' || updated_at, ' ') "
        "FROM (SELECT * FROM workspace_decision_log ORDER BY seq)"},
       "INSERT INTO workspace_decision_log (decision_id, project_id, tool, item, kind, file_name, "
       "record_json, request_key, undo_deadline_ms, phase, created_at, updated_at) VALUES "
       "('d3', 'p1', 'art', 'hero', 'reopen', 'd3.json', '{}', 'r3', 300, 'prepared', 5, 6)",
       {{"SELECT seq FROM workspace_decision_log WHERE decision_id = 'd3'", "8"}}},

      {"ControlLogAndQueueBeforeSeventySix",
       75,
       R"sql(
        INSERT INTO projects (id, path, name) VALUES ('p1', '/1', '1');
        INSERT INTO workspace_control_log (id, project_id, at, kind, old_level, new_level, via,
            lane_kind, agent_id, tool, what, sentence_key, commits, unsaved) VALUES
            (1, 'p1', 100, 'ai-permissions', NULL, 'balanced', 'chip', NULL, NULL, NULL, NULL,
             NULL, NULL, NULL),
            (5, 'p1', 200, 'stop', NULL, NULL, NULL, 'card', 'claude', 'code', 'w', 'k', 2, 1);
        INSERT INTO workspace_queue (id, project_id, what, agent, run_at, window_reset,
            decision_key, state) VALUES ('q1', 'p1', 'later', 'codex', 50, 1, 'dk', 'stale');
        INSERT INTO autonomous_acts (project_id, at, tool, gate, outcome, finished_at)
            VALUES ('p1', 1, 'deploy', 'sidecar', 'ran', 2);
      )sql",
       {"SELECT group_concat(id || ':' || at || ':' || kind || ':' || coalesce(old_level, '-') "
        "|| ':' || coalesce(new_level, '-') || ':' || coalesce(via, '-') || ':' || "
        "coalesce(lane_kind, '-') || ':' || coalesce(agent_id, '-') || ':' || coalesce(tool, '-') "
        "|| ':' || coalesce(what, '-') || ':' || coalesce(sentence_key, '-') || ':' || "
        "coalesce(commits, '-') || ':' || coalesce(unsaved, '-'), ' ') "
        "FROM (SELECT * FROM workspace_control_log ORDER BY id)",
        "SELECT id || ':' || what || ':' || agent || ':' || run_at || ':' || window_reset || ':' "
        "|| decision_key || ':' || state FROM workspace_queue",
        "SELECT id || ':' || tool || ':' || outcome FROM autonomous_acts"},
       "INSERT INTO workspace_control_log (project_id, at, kind, old_value, new_value) "
       "VALUES ('p1', 300, 'auto-approve', 'off', 'on')",
       {{"SELECT max(id) FROM workspace_control_log", "6"},
        {"SELECT coalesce(verb, '-') || coalesce(phase, '-') || coalesce(created_at, '-') || "
         "coalesce(stale_reason, '-') || coalesce(permission_level, '-') FROM workspace_queue",
         "-----"}}},
  };
  // The reference stays valid until the program ends, because the list is static.
  return list;
}

// Carries no state of its own: gtest makes a new fixture for each scenario, and the database is a
// local of the test body, so a case can't lean on what another one left in its objects.
class Upgrade : public ::testing::TestWithParam<Scenario> {};

// The order of steps is the test: the old rows go in and are read before the remaining migrations
// run, and the comparison comes before after_sql adds anything. Most checks are EXPECT, so one run
// reports every column that went wrong and not just the first.
TEST_P(Upgrade, KeepsEveryRowAndFillsTheNewColumns) {
  const Scenario& s = GetParam();
  MigratedDb db;
  // Stops part-way so that the setup meets the old table shapes. Going straight to the newest
  // version would leave the later rebuilds with empty tables and nothing to lose.
  db.migrate_to(s.stop);
  // Guards the premise of the case: at any other version the rows would not be those of the build
  // it stands for. It takes max and not count, since the gaps make the two differ.
  EXPECT_EQ(text(db.conn(), "SELECT max(version) FROM _schema_migrations"), std::to_string(s.stop));
  exec(db.conn(), s.setup);
  // Filled in the order of the unchanged list, so the same index finds the matching query later.
  // Reading the values here, instead of writing them out as literals, lets a query cover what the
  // setup leaves to defaults, such as created_at in projects or the id of the ninth ledger row.
  std::vector<std::string> before;
  for (const char* q : s.unchanged) before.push_back(text(db.conn(), q));

  // Continues from the recorded version, with the rows in place. From version 1, message ma takes
  // the agent 'claude' from its conversation ca, the session 'sess-1' turns into
  // {"claude":"sess-1"}, and a NULL session turns into {}. Message mc, whose payload is not JSON,
  // must not stop the run: it still gets its agent and is one of the 3 rows in the search index.
  db.migrate_all();
  // The count catches a migration skipped in the middle, which the maximum alone would miss. Both
  // numbers are the same for every start version, and adding a migration means changing them here.
  EXPECT_EQ(text(db.conn(), "SELECT count(*) || ' ' || max(version) FROM _schema_migrations"),
            "76 78");
  EXPECT_EQ(text(db.conn(), "PRAGMA foreign_key_check"), "<none>");
  // Has to run before after_sql: in the plugin case the added row i3 would otherwise appear in the
  // second reading and not in the first.
  for (std::size_t i = 0; i < s.unchanged.size(); ++i)
    EXPECT_EQ(text(db.conn(), s.unchanged[i]), before[i]) << s.unchanged[i];
  // An empty string means there is nothing to run; a null pointer would be dereferenced here. The
  // added rows also test numbering: decisions 1 and 7 are followed by 8, and control log entries 1
  // and 5 by 6.
  if (*s.after_sql) exec(db.conn(), s.after_sql);
  // Compares contents, not pointers, since one side is a string. In the case from version 59, the
  // global server g1 must be linked to both projects, the archived p2 included, and s1 to its own
  // p1. Server s2 names a project that doesn't exist and s3 names none, so both survive without a
  // link.
  for (const auto& [query, want] : s.expected) EXPECT_EQ(text(db.conn(), query), want) << query;
}

// The generator replaces gtest's default numeric suffixes, so a case can be picked with a filter
// by name, as in Schema/Upgrade.KeepsEveryRowAndFillsTheNewColumns/FromTheFirstSchema, and keeps
// that name when others are added before it.
INSTANTIATE_TEST_SUITE_P(Schema, Upgrade, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qb::test::schema

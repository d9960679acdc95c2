// The schema that the 76 migrations leave behind, compared column by column with
// the expected tables below: columns, keys, indexes, foreign keys, triggers and
// every CHECK. The expectations are written out as data on purpose; they are
// not derived from the migration texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "schema_support.h"

namespace qb::test::schema {
namespace {

// Migrates a temporary database to the newest version and compares what SQLite then reports about
// it with the literal lists below. The lists drive the tests: one holds tables with their columns
// and keys, one explicit indexes, one foreign keys, and one the values a CHECK must take or
// refuse. FreshSchema shares a single migrated database among tests that only read the catalogue
// and the starting rows. SchemaChecks builds and seeds a new database for each test, because its
// tests write. Lists and catalogue are compared as whole sets, so an extra object fails as surely
// as a missing one.
struct Col {
  // Columns are matched by position, not looked up by name. SQLite appends a column added with
  // ALTER TABLE ADD COLUMN, so a newly added one belongs at the end of its table's list.
  const char* name;
  // The declared type is compared as text, not by affinity: a column declared INT would fail
  // against "INTEGER" even though both store integers alike.
  const char* type;
  // True only where NOT NULL is declared. SQLite does not imply it for a TEXT PRIMARY KEY, which
  // is why projects.id has false here with pk 1, while custom_mcp_servers.id, also a key, has
  // true.
  bool notnull;
  // This is the SQL source of the default, so a string keeps its inner quotes ("'solo'"), a number
  // stands bare ("0"), and an expression appears without the parentheses that its declaration
  // needs.
  const char* dflt;  // as SQLite reports it; nullptr for none
  // Positions start at 1 and follow the order of the key, not of the columns.
  // PrimaryAndUniqueKeysMatch uses pk - 1 as an index into a list as long as cols, so a position
  // must not exceed the number of columns.
  int pk;            // position in the primary key, 0 when not part of it
};

struct Table {
  const char* name;
  // Must be complete and in table order: the column test compares the count first and then walks
  // both lists in step.
  std::vector<Col> cols;
  // Holds constraints written inside CREATE TABLE, which SQLite reports with origin "u".
  // Uniqueness made by CREATE UNIQUE INDEX goes into expected_indexes() instead: piece has an
  // empty list here, yet project_id plus kind is unique through idx_piece_project_kind. Column
  // order within a constraint counts; the order of the constraints does not, as both sides are
  // sorted before comparing.
  std::vector<std::vector<std::string>> unique;  // table UNIQUE constraints
};

// Keeps the column lists narrow. It fills the dflt slot, and the column test turns it into
// nullopt, which differs from a default that is an empty SQL string, written "''".
constexpr const char* N = nullptr;

// The adjacent raw strings join into one literal with nothing between them, and the outer single
// quotes belong to the value because SQLite reports a string default with its quotes. The match is
// on text, not on parsed JSON, so key order and the absence of spaces matter.
constexpr const char* kPermissionsDefault =
    R"('{"autoApplyFiles":false,"autoApplyShell":false,"autoApplyUrls":false,)"
    R"("readOutside":false,"writeOutside":false,"spawnLongRunning":false,"useSudo":false,)"
    R"("outboundHttps":true,"outboundHttp":false,"mcpServer":true,"mcpServerAccess":true}')";

// Split across lines only for width; a space or line break inside the raw strings would become
// part of the expected text and break the match. A migration that changes one flag has to be
// mirrored here in the same key position.
constexpr const char* kNotifPrefsDefault =
    R"('{"newAgentMessage":true,"diffReadyToReview":true,"buildCompleted":true,)"
    R"("publishStatusChanged":true,"newCommentFromCollaborator":true,)"
    R"("mentionedInConversation":true,"channelEmail":false,"channelInAppToast":true,)"
    R"("channelDesktopOs":true}')";

// Gives UTC text such as "2026-01-01 09:30:00" and is paired with TEXT columns below.
// DatabaseMadeDefaultsAreFilledIn checks that shape on a real row.
constexpr const char* kNow = "datetime('now')";
// Gives whole seconds since 1970 and is paired with INTEGER columns below. The schema uses both
// time formats, so a column's type tells which of the two constants its default needs.
constexpr const char* kEpoch = "unixepoch()";
// Sixteen random bytes become 32 lowercase hex digits. Tables with this default let an INSERT
// leave out the id, which the seed does for planning_ledger and state_digest.
constexpr const char* kHexId = "lower(hex(randomblob(16)))";

// The list is built on the first call and returned by reference, so the tests that loop over it
// share one copy. The order of the tables has no effect, because their names are compared as a
// set. The full-text table is absent here since live_tables() filters it out; it has a test of its
// own.
const std::vector<Table>& expected_tables() {
  // An entry reads: table name, columns in order, then UNIQUE constraints. The last part is {} for
  // none, {{"path"}} for one single-column constraint, and {{"decision_id"}, {"project_id",
  // "request_key"}} for two separate ones, the second spanning two columns.
  static const std::vector<Table> tables = {
      {"projects",
       {{"id", "TEXT", false, N, 1},
        {"path", "TEXT", true, N, 0},
        {"name", "TEXT", true, N, 0},
        {"default_agent_id", "TEXT", true, "'claude'", 0},
        {"preferred_model", "TEXT", false, N, 0},
        {"include_ignored", "INTEGER", true, "0", 0},
        {"created_at", "INTEGER", true, kEpoch, 0},
        {"last_opened_at", "INTEGER", true, kEpoch, 0},
        {"soft_closed", "INTEGER", true, "0", 0},
        {"last_active_at", "INTEGER", true, "0", 0},
        {"preset", "TEXT", true, "'solo'", 0},
        {"role_order_json", "TEXT", true, R"('["coder"]')", 0},
        {"role_config_json", "TEXT", true, R"('{"coder":{"agent":"claude","plugins":[]}}')", 0},
        {"handoff_rules_json", "TEXT", true, "'{}'", 0},
        {"course_phases_json", "TEXT", true, "'[]'", 0},
        {"course_collapsed_done", "INTEGER", true, "1", 0},
        {"template", "TEXT", false, N, 0},
        {"archived", "INTEGER", true, "0", 0},
        {"description", "TEXT", false, N, 0},
        {"permissions_json", "TEXT", true, kPermissionsDefault, 0},
        {"plan_source_id", "TEXT", true, "'manual'", 0},
        {"plan_source_set_explicitly", "INTEGER", true, "0", 0},
        {"dispatcher_state_json", "TEXT", true, R"('{"status":"idle","inFlightCardId":null}')", 0},
        {"role_charters_json", "TEXT", true, "'{}'", 0},
        {"quality_tier", "TEXT", true, "'standard'", 0},
        {"deploy_mode", "TEXT", true, "'local'", 0},
        {"project_kind", "TEXT", true, "'web'", 0},
        {"pinned", "INTEGER", true, "0", 0},
        {"parallel_enabled", "INTEGER", true, "1", 0},
        {"max_lanes", "INTEGER", true, "2", 0},
        {"milestone_boundary_autocontinue", "INTEGER", true, "0", 0},
        {"spend_ceiling_tokens", "INTEGER", true, "0", 0},
        {"auth_mode", "TEXT", true, "'unspecified'", 0},
        {"design_decision_never_ask", "INTEGER", true, "0", 0},
        {"stage_seats_json", "TEXT", false, N, 0},
        {"art_seats_json", "TEXT", false, N, 0},
        {"kind", "TEXT", false, N, 0},
        {"extra_tools_json", "TEXT", true, "'[]'", 0},
        {"workspace_shell", "INTEGER", false, N, 0},
        {"runs_on_json", "TEXT", true, "'[]'", 0}},
       {{"path"}}},
      {"recent_paths",
       {{"path", "TEXT", false, N, 1},
        {"project_id", "TEXT", false, N, 0},
        {"opened_at", "INTEGER", true, kEpoch, 0}},
       {}},
      {"project_files",
       {{"project_id", "TEXT", true, N, 1},
        {"relative_path", "TEXT", true, N, 2},
        {"size_bytes", "INTEGER", true, "0", 0},
        {"last_seen_at", "INTEGER", true, kEpoch, 0}},
       {}},
      {"conversations",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"agent_id", "TEXT", true, N, 0},
        {"claude_session_id", "TEXT", false, N, 0},
        {"archived_at", "INTEGER", false, N, 0},
        {"created_at", "INTEGER", true, kEpoch, 0},
        {"cli_session_ids", "TEXT", false, N, 0},
        {"gsd_stage_json", "TEXT", false, N, 0}},
       {}},
      {"messages",
       {{"id", "TEXT", false, N, 1},
        {"conversation_id", "TEXT", true, N, 0},
        {"role", "TEXT", true, N, 0},
        {"agent_event_json", "TEXT", true, N, 0},
        {"created_at", "INTEGER", true, kEpoch, 0},
        {"agent_id", "TEXT", false, N, 0}},
       {}},
      {"agent_sessions",
       {{"id", "TEXT", false, N, 1},
        {"conversation_id", "TEXT", false, N, 0},
        {"agent_id", "TEXT", true, N, 0},
        {"cli_session_id", "TEXT", false, N, 0},
        {"pid", "INTEGER", false, N, 0},
        {"spawned_at", "INTEGER", true, kEpoch, 0},
        {"ended_at", "INTEGER", false, N, 0}},
       {}},
      {"applied_diffs",
       {{"id", "TEXT", false, N, 1},
        {"conversation_id", "TEXT", true, N, 0},
        {"message_id", "TEXT", false, N, 0},
        {"file_path", "TEXT", true, N, 0},
        {"pre_image", "TEXT", true, N, 0},
        {"applied_at", "INTEGER", true, kEpoch, 0},
        {"reverted_at", "INTEGER", false, N, 0}},
       {}},
      {"permission_rules",
       {{"project_id", "TEXT", true, N, 1},
        {"tool_name", "TEXT", true, N, 2},
        {"bash_prefix", "TEXT", false, N, 3},
        {"decided_at", "INTEGER", true, kEpoch, 0}},
       {}},
      {"processed_stripe_events",
       {{"event_id", "TEXT", false, N, 1}, {"processed_at", "INTEGER", true, kEpoch, 0}},
       {}},
      {"project_state",
       {{"project_id", "TEXT", false, N, 1},
        {"workspace_view", "TEXT", true, "'chat'", 0},
        {"device", "TEXT", true, "'web'", 0},
        {"runtime", "TEXT", true, "'web'", 0},
        {"mode", "TEXT", true, "'developer'", 0},
        {"time_machine_expanded", "INTEGER", true, "0", 0},
        {"terminal_expanded", "INTEGER", true, "0", 0},
        {"conversation_width", "INTEGER", true, "440", 0},
        {"device_frame", "TEXT", true, "'web'", 0},
        {"inspect_enabled", "INTEGER", true, "0", 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0},
        {"selected_piece_id", "TEXT", false, N, 0},
        {"auto_start_preview", "INTEGER", true, "1", 0},
        {"permission_level", "TEXT", true, "'careful'", 0},
        {"autonomous_confirmed", "INTEGER", true, "0", 0},
        {"model_strategy", "TEXT", true, "'max'", 0},
        {"model_tier_prefs_json", "TEXT", true, "'{}'", 0},
        {"night_mode", "INTEGER", true, "0", 0}},
       {}},
      {"user_preferences",
       {{"user_id", "TEXT", false, N, 1},
        {"theme", "TEXT", true, "'dark'", 0},
        {"accent", "TEXT", true, "'violet'", 0},
        {"density", "TEXT", true, "'cozy'", 0},
        {"sidebar_collapsed", "INTEGER", true, "0", 0},
        {"home_view", "TEXT", true, "'grid'", 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0},
        {"max_worktrees_per_project", "INTEGER", true, "5", 0},
        {"terminal_history_enabled", "INTEGER", true, "0", 0},
        {"default_conversation_mode", "TEXT", true, "'mentor'", 0},
        {"notif_inbox_enabled", "INTEGER", true, "1", 0},
        {"notif_desktop_os_enabled", "INTEGER", true, "0", 0},
        {"notif_email_digest_enabled", "INTEGER", true, "0", 0},
        {"notif_sound_enabled", "INTEGER", true, "1", 0},
        {"telemetry_enabled", "INTEGER", true, "0", 0},
        {"telemetry_decided_at", "TEXT", false, N, 0},
        {"notif_prefs_json", "TEXT", true, kNotifPrefsDefault, 0},
        {"default_stage_seats_json", "TEXT", false, N, 0}},
       {}},
      {"tweaks", {{"key", "TEXT", false, N, 1}, {"value", "TEXT", true, N, 0}}, {}},
      {"plugin_installs",
       {{"id", "TEXT", false, N, 1},
        {"agent_id", "TEXT", true, N, 0},
        {"plugin_id", "TEXT", true, N, 0},
        {"command", "TEXT", true, N, 0},
        {"installed_at", "INTEGER", true, kEpoch, 0},
        {"plugin_version", "TEXT", true, "''", 0},
        {"executable_path", "TEXT", true, "''", 0},
        {"manifest_json", "TEXT", true, "'{}'", 0},
        {"kind", "TEXT", true, "'mcp_server'", 0},
        {"role_id", "TEXT", false, N, 0}},
       {{"plugin_id", "agent_id", "role_id", "kind"}}},
      {"plugin_permissions",
       {{"plugin_id", "TEXT", true, N, 1},
        {"agent_id", "TEXT", true, N, 2},
        {"scope", "TEXT", true, "'plugin'", 3},
        {"decision", "TEXT", true, N, 0},
        {"decided_at", "INTEGER", true, kEpoch, 0},
        {"plugin_kind", "TEXT", true, "'mcp_server'", 0},
        {"role_id", "TEXT", false, N, 0}},
       {}},
      {"custom_mcp_servers",
       {{"id", "TEXT", true, N, 1},
        {"name", "TEXT", true, N, 0},
        {"transport", "TEXT", true, N, 0},
        {"url", "TEXT", false, N, 0},
        {"command", "TEXT", false, N, 0},
        {"args", "TEXT", true, "'[]'", 0},
        {"env", "TEXT", true, "'{}'", 0},
        {"agent_ids", "TEXT", true, "'[]'", 0},
        {"connect_by_default", "INTEGER", true, "0", 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {}},
      {"custom_mcp_server_projects",
       {{"server_id", "TEXT", true, N, 1},
        {"project_id", "TEXT", true, N, 2},
        {"created_at", "TEXT", true, kNow, 0}},
       {}},
      {"planning_ledger",
       {{"id", "TEXT", false, kHexId, 1},
        {"project_id", "TEXT", true, N, 0},
        {"event_type", "TEXT", true, N, 0},
        {"actor", "TEXT", true, "'system'", 0},
        {"recorded_at", "TEXT", true, kNow, 0},
        {"payload_json", "TEXT", true, "'{}'", 0}},
       {}},
      {"state_digest",
       {{"id", "TEXT", false, kHexId, 1},
        {"project_id", "TEXT", true, N, 0},
        {"section_key", "TEXT", true, N, 0},
        {"body_md", "TEXT", true, "''", 0},
        {"source_ledger_id", "TEXT", false, N, 0},
        {"human_pinned", "INTEGER", true, "0", 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {{"project_id", "section_key"}}},
      {"state_digest_pending",
       {{"project_id", "TEXT", false, N, 1},
        {"pending_diff_json", "TEXT", true, N, 0},
        {"created_at", "TEXT", true, kNow, 0}},
       {}},
      {"db_retention_config",
       {{"id", "INTEGER", false, N, 1},
        {"message_fts_enabled", "INTEGER", true, "0", 0},
        {"message_retention_days", "INTEGER", true, "14", 0},
        {"message_conversation_cap", "INTEGER", true, "5000", 0},
        {"backup_keep_count", "INTEGER", true, "3", 0},
        {"updated_at", "TEXT", true, kNow, 0},
        {"planning_ledger_retention_days", "INTEGER", true, "30", 0}},
       {}},
      {"pipeline_snapshot",
       {{"project_id", "TEXT", false, N, 1},
        {"snapshot_json", "TEXT", true, N, 0},
        {"snapshot_version", "INTEGER", true, "1", 0},
        {"resume_generation", "INTEGER", true, "0", 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {}},
      {"user_input_queue",
       {{"project_id", "TEXT", true, N, 1},
        {"item_id", "TEXT", true, N, 2},
        {"body", "TEXT", true, N, 0},
        {"preview", "TEXT", true, N, 0},
        {"position", "INTEGER", true, N, 0},
        {"enqueued_at", "TEXT", true, kNow, 0}},
       {}},
      {"night_log",
       {{"id", "INTEGER", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"at", "INTEGER", true, N, 0},
        {"kind", "TEXT", true, N, 0},
        {"subject", "TEXT", true, N, 0},
        {"detail", "TEXT", false, N, 0}},
       {}},
      {"milestones",
       {{"id", "TEXT", false, kHexId, 1},
        {"project_id", "TEXT", true, N, 0},
        {"title", "TEXT", true, "''", 0},
        {"status", "TEXT", true, "'active'", 0},
        {"sort_order", "INTEGER", true, "0", 0},
        {"stable_key", "TEXT", true, "'default'", 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"completed_at", "TEXT", false, N, 0}},
       {{"project_id", "stable_key"}}},
      {"milestone_dependencies",
       {{"milestone_id", "TEXT", true, N, 1},
        {"depends_on_milestone_id", "TEXT", true, N, 2},
        {"created_at", "TEXT", true, kNow, 0}},
       {}},
      {"keyframes",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"git_commit_sha", "TEXT", true, N, 0},
        {"git_tree_sha", "TEXT", true, N, 0},
        {"thumbnail_path", "TEXT", true, N, 0},
        {"captured_at", "TEXT", true, kNow, 0},
        {"label", "TEXT", false, N, 0},
        {"deleted_at", "TEXT", false, N, 0}},
       {}},
      {"piece",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"kind", "TEXT", true, N, 0},
        {"state", "TEXT", true, "'unset'", 0},
        {"provider", "TEXT", false, N, 0},
        {"config_json", "TEXT", true, "'{}'", 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {}},
      {"worktree",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"kind", "TEXT", true, N, 0},
        {"branch_or_sha", "TEXT", true, N, 0},
        {"path", "TEXT", true, N, 0},
        {"port", "INTEGER", false, N, 0},
        {"created_at", "TEXT", true, kNow, 0}},
       {{"path"}}},
      {"publish_destination",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"kind", "TEXT", true, N, 0},
        {"provider", "TEXT", true, N, 0},
        {"config_json", "TEXT", true, "'{}'", 0},
        {"state", "TEXT", true, "'draft'", 0},
        {"current_build_id", "TEXT", false, N, 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {}},
      {"publish_build",
       {{"id", "TEXT", false, N, 1},
        {"destination_id", "TEXT", true, N, 0},
        {"state", "TEXT", true, "'queued'", 0},
        {"build_url", "TEXT", false, N, 0},
        {"deploy_url", "TEXT", false, N, 0},
        {"diff_summary", "TEXT", false, N, 0},
        {"started_at", "TEXT", true, kNow, 0},
        {"finished_at", "TEXT", false, N, 0}},
       {}},
      {"comment",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"share_id", "TEXT", false, N, 0},
        {"author", "TEXT", true, N, 0},
        {"agent", "TEXT", false, N, 0},
        {"agent_role", "TEXT", false, N, 0},
        {"element_ref", "TEXT", true, N, 0},
        {"severity", "TEXT", true, "'info'", 0},
        {"body", "TEXT", true, N, 0},
        {"fix_patch", "TEXT", false, N, 0},
        {"base_git_sha", "TEXT", false, N, 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"resolved_at", "TEXT", false, N, 0}},
       {}},
      {"activity_event",
       {{"id", "TEXT", false, N, 1},
        {"user_id", "TEXT", true, N, 0},
        {"project_id", "TEXT", false, N, 0},
        {"kind", "TEXT", true, N, 0},
        {"severity", "TEXT", true, "'info'", 0},
        {"agent", "TEXT", false, N, 0},
        {"title", "TEXT", true, N, 0},
        {"sub", "TEXT", false, N, 0},
        {"element_ref", "TEXT", false, N, 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"read_at", "TEXT", false, N, 0}},
       {}},
      {"project_collaborators",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"email", "TEXT", true, N, 0},
        {"role", "TEXT", true, N, 0},
        {"status", "TEXT", true, "'pending'", 0},
        {"created_at", "INTEGER", true, kEpoch, 0}},
       {{"project_id", "email"}}},
      {"discover_listing",
       {{"id", "TEXT", false, N, 1},
        {"source_project_id", "TEXT", false, N, 0},
        {"name", "TEXT", true, N, 0},
        {"author", "TEXT", true, N, 0},
        {"agent", "TEXT", true, N, 0},
        {"category", "TEXT", true, "'Tools'", 0},
        {"short_description", "TEXT", true, "''", 0},
        {"long_description", "TEXT", true, "''", 0},
        {"tint_oklch", "TEXT", true, "'oklch(0.72 0.16 295)'", 0},
        {"glyph", "TEXT", true, "'\u25c7'", 0},
        {"clone_url", "TEXT", false, N, 0},
        {"flag_tested", "INTEGER", true, "0", 0},
        {"flag_typed", "INTEGER", true, "0", 0},
        {"flag_open_source", "INTEGER", true, "0", 0},
        {"flag_docs", "INTEGER", true, "0", 0},
        {"verified", "INTEGER", true, "0", 0},
        {"remixes", "INTEGER", true, "0", 0},
        {"hearts", "INTEGER", true, "0", 0},
        {"kind", "TEXT", true, "'free'", 0},
        {"seller_stripe_account_id", "TEXT", false, N, 0},
        {"price_cents", "INTEGER", false, N, 0},
        {"payout_split", "TEXT", false, N, 0},
        {"audit_json", "TEXT", false, N, 0},
        {"audit_git_sha", "TEXT", false, N, 0},
        {"audit_completed_at", "TEXT", false, N, 0},
        {"published_at", "TEXT", false, N, 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {}},
      {"gsd_stage_history",
       {{"id", "INTEGER", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"stage_id", "TEXT", true, N, 0},
        {"origin", "TEXT", true, N, 0},
        {"verb", "TEXT", true, N, 0},
        {"phase", "TEXT", true, N, 0},
        {"phase_name", "TEXT", false, N, 0},
        {"seat", "TEXT", true, N, 0},
        {"command", "TEXT", true, N, 0},
        {"agent_id", "TEXT", true, N, 0},
        {"review_lanes_json", "TEXT", false, N, 0},
        {"conversation_id", "TEXT", false, N, 0},
        {"outcome", "TEXT", true, N, 0},
        {"stop_reason_json", "TEXT", false, N, 0},
        {"started_at", "INTEGER", true, N, 0},
        {"ended_at", "INTEGER", false, N, 0},
        {"origin_stage_id", "TEXT", false, N, 0}},
       {{"project_id", "stage_id"}}},
      {"workspace_queue",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"what", "TEXT", true, N, 0},
        {"agent", "TEXT", false, N, 0},
        {"run_at", "INTEGER", false, N, 0},
        {"window_reset", "INTEGER", true, "0", 0},
        {"decision_key", "TEXT", false, N, 0},
        {"state", "TEXT", true, "'queued'", 0},
        {"verb", "TEXT", false, N, 0},
        {"phase", "TEXT", false, N, 0},
        {"created_at", "INTEGER", false, N, 0},
        {"stale_reason", "TEXT", false, N, 0},
        {"permission_level", "TEXT", false, N, 0}},
       {}},
      {"workspace_effects",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"decision_id", "TEXT", true, N, 0},
        {"effect", "TEXT", true, N, 0},
        {"class", "TEXT", true, N, 0},
        {"payload_json", "TEXT", true, N, 0},
        {"due_at", "INTEGER", true, N, 0},
        {"state", "TEXT", true, N, 0},
        {"reason_code", "TEXT", false, N, 0},
        {"attempts", "INTEGER", true, "0", 0},
        {"last_error", "TEXT", false, N, 0},
        {"updated_at", "INTEGER", true, N, 0},
        {"delivery", "TEXT", true, "'none'", 0},
        {"projection", "TEXT", true, "'none'", 0}},
       {}},
      {"workspace_decision_log",
       {{"seq", "INTEGER", false, N, 1},
        {"decision_id", "TEXT", true, N, 0},
        {"project_id", "TEXT", true, N, 0},
        {"tool", "TEXT", true, N, 0},
        {"item", "TEXT", true, N, 0},
        {"kind", "TEXT", true, N, 0},
        {"undoes", "TEXT", false, N, 0},
        {"file_name", "TEXT", true, N, 0},
        {"record_json", "TEXT", true, N, 0},
        {"request_key", "TEXT", true, N, 0},
        {"undo_deadline_ms", "INTEGER", true, N, 0},
        {"phase", "TEXT", true, N, 0},
        {"created_at", "INTEGER", true, N, 0},
        {"updated_at", "INTEGER", true, N, 0}},
       {{"decision_id"}, {"project_id", "request_key"}}},
      {"workspace_decision_batch_items",
       {{"decision_id", "TEXT", true, N, 1},
        {"tool", "TEXT", true, N, 0},
        {"item", "TEXT", true, N, 2},
        {"round", "INTEGER", true, N, 0}},
       {}},
      {"workspace_note_claims",
       {{"project_id", "TEXT", true, N, 1},
        {"tool", "TEXT", true, N, 2},
        {"item", "TEXT", true, N, 3},
        {"note_id", "TEXT", true, N, 4},
        {"fingerprint", "TEXT", true, N, 0},
        {"decision_id", "TEXT", true, N, 0},
        {"created_at", "INTEGER", true, N, 0}},
       {}},
      {"workspace_delivered_notes",
       {{"project_id", "TEXT", true, N, 1},
        {"tool", "TEXT", true, N, 2},
        {"item", "TEXT", true, N, 3},
        {"note_id", "TEXT", true, N, 4},
        {"fingerprint", "TEXT", true, N, 5},
        {"decision_id", "TEXT", true, N, 0},
        {"effect_id", "TEXT", true, N, 0},
        {"delivered_at", "INTEGER", true, N, 0}},
       {}},
      {"workspace_control_log",
       {{"id", "INTEGER", false, N, 1},        {"project_id", "TEXT", true, N, 0},
        {"at", "INTEGER", true, N, 0},         {"kind", "TEXT", true, N, 0},
        {"old_level", "TEXT", false, N, 0},    {"new_level", "TEXT", false, N, 0},
        {"via", "TEXT", false, N, 0},          {"lane_kind", "TEXT", false, N, 0},
        {"agent_id", "TEXT", false, N, 0},     {"tool", "TEXT", false, N, 0},
        {"what", "TEXT", false, N, 0},         {"sentence_key", "TEXT", false, N, 0},
        {"commits", "INTEGER", false, N, 0},   {"unsaved", "INTEGER", false, N, 0},
        {"phase", "TEXT", false, N, 0},        {"step_verb", "TEXT", false, N, 0},
        {"header", "TEXT", false, N, 0},       {"labels_json", "TEXT", false, N, 0},
        {"phase_name", "TEXT", false, N, 0},   {"outcome", "TEXT", false, N, 0},
        {"commit_hash", "TEXT", false, N, 0},  {"snapshot_dir", "TEXT", false, N, 0},
        {"failed_check", "TEXT", false, N, 0}, {"queue_id", "TEXT", false, N, 0},
        {"queue_event", "TEXT", false, N, 0},  {"stale_reason", "TEXT", false, N, 0},
        {"old_value", "TEXT", false, N, 0},    {"new_value", "TEXT", false, N, 0}},
       {}},
      {"workspace_steer_acts",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"at", "INTEGER", true, N, 0},
        {"kind", "TEXT", true, N, 0},
        {"phase", "TEXT", true, N, 0},
        {"phase_name", "TEXT", false, N, 0},
        {"deadline_ms", "INTEGER", true, N, 0},
        {"state", "TEXT", true, N, 0},
        {"failed_check", "TEXT", false, N, 0},
        {"snapshot_dir", "TEXT", false, N, 0},
        {"restore_command", "TEXT", false, N, 0},
        {"hold_released_ms", "INTEGER", false, N, 0},
        {"hold_release", "TEXT", false, N, 0}},
       {}},
      {"workspace_auto_approve",
       {{"project_id", "TEXT", true, N, 1},
        {"tool", "TEXT", true, N, 2},
        {"enabled", "INTEGER", true, N, 0},
        {"changed_at", "INTEGER", true, N, 0}},
       {}},
      {"autonomous_acts",
       {{"id", "INTEGER", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"at", "INTEGER", true, N, 0},
        {"tool", "TEXT", true, N, 0},
        {"gate", "TEXT", true, N, 0},
        {"outcome", "TEXT", true, N, 0},
        {"finished_at", "INTEGER", false, N, 0}},
       {}},
      {"art_generations",
       {{"id", "TEXT", false, N, 1},
        {"project_id", "TEXT", true, N, 0},
        {"seat", "TEXT", true, N, 0},
        {"asset_id", "TEXT", true, N, 0},
        {"version_n", "INTEGER", true, N, 0},
        {"local_day", "TEXT", true, N, 0},
        {"started_at", "TEXT", true, N, 0},
        {"counted", "INTEGER", true, "1", 0}},
       {}},
      {"art_target_provenance",
       {{"project_id", "TEXT", true, N, 1},
        {"asset_id", "TEXT", true, N, 2},
        {"target_key", "TEXT", true, N, 3},
        {"kind", "TEXT", true, N, 0},
        {"sha256", "TEXT", true, N, 0},
        {"version_n", "INTEGER", false, N, 0},
        {"recorded_at", "TEXT", true, N, 0}},
       {}},
      {"usage_readings",
       {{"id", "INTEGER", false, N, 1},
        {"account", "TEXT", true, N, 0},
        {"window_key", "TEXT", true, N, 0},
        {"window_mins", "INTEGER", false, N, 0},
        {"used_pct", "REAL", true, N, 0},
        {"resets_at", "INTEGER", false, N, 0},
        {"status", "TEXT", true, N, 0},
        {"source", "TEXT", true, N, 0},
        {"read_at", "INTEGER", true, N, 0}},
       {}},
      {"usage_rules", {{"key", "TEXT", true, N, 1}, {"value", "INTEGER", true, N, 0}}, {}},
      {"usage_decisions",
       {{"id", "INTEGER", false, N, 1},
        {"kind", "TEXT", true, N, 0},
        {"old_value", "INTEGER", false, N, 0},
        {"new_value", "INTEGER", false, N, 0},
        {"service", "TEXT", false, N, 0},
        {"step", "TEXT", false, N, 0},
        {"phase", "TEXT", false, N, 0},
        {"account", "TEXT", false, N, 0},
        {"window_key", "TEXT", false, N, 0},
        {"used_pct", "REAL", false, N, 0},
        {"resets_at", "INTEGER", false, N, 0},
        {"reached", "INTEGER", true, "0", 0},
        {"project_id", "TEXT", false, N, 0},
        {"at", "INTEGER", true, N, 0}},
       {}},
  };
  return tables;
}

// Explicitly created indexes: name, table, unique, partial, key columns
// ("<expr>" for an expression).
struct Index {
  // Looked up within the index list of its table and also collected into a set, which is compared
  // with every explicitly created index in the database.
  const char* name;
  // The lookup goes through this table, so an index of the right name on another table is reported
  // as missing.
  const char* table;
  // Whether a duplicate key is refused. It is compared with SQLite's own flag, so turning a unique
  // index into a plain one fails here even when no duplicate exists.
  bool unique;
  // Records that the index has a WHERE clause, not what the clause says. A change to the condition
  // alone passes ExplicitIndexesMatch, so it needs a test of behaviour, such as the role-less
  // plug-in install in UniqueKeysRefuseSecondRows.
  bool partial;
  // Written exactly as index_keys() renders them: ascending columns bare, descending ones with "
  // DESC", in index order. {"project_id", "at"} and {"at", "project_id"} are different indexes and
  // compare unequal.
  std::vector<std::string> keys;
};

// Covers indexes that have their own CREATE INDEX statement. Those SQLite makes itself for PRIMARY
// KEY and UNIQUE are left to PrimaryAndUniqueKeysMatch. An index added by a migration must be
// added here too, or the comparison of names fails.
const std::vector<Index>& expected_indexes() {
  // An "<expr>" entry shows that an expression is there but not which one. For
  // idx_workspace_effects_decision_effect_asset the meaning is pinned down by
  // EffectsAreUniquePerDecisionEffectAndAsset, which inserts rows that should and should not
  // collide.
  static const std::vector<Index> indexes = {
      {"idx_projects_last_opened", "projects", false, false, {"last_opened_at DESC"}},
      {"idx_projects_last_active", "projects", false, false, {"last_active_at DESC"}},
      {"idx_projects_soft_closed",
       "projects",
       false,
       false,
       {"soft_closed", "last_active_at DESC"}},
      {"idx_projects_archived", "projects", false, false, {"archived"}},
      {"idx_recent_opened", "recent_paths", false, false, {"opened_at DESC"}},
      {"idx_conv_project_active", "conversations", false, false, {"project_id", "archived_at"}},
      {"idx_messages_conv", "messages", false, false, {"conversation_id", "created_at"}},
      {"idx_messages_agent", "messages", false, false, {"agent_id"}},
      {"idx_applied_diffs_conv",
       "applied_diffs",
       false,
       false,
       {"conversation_id", "applied_at DESC"}},
      {"idx_project_state_workspace_view", "project_state", false, false, {"workspace_view"}},
      {"idx_plugin_installs_role", "plugin_installs", false, false, {"role_id"}},
      {"idx_plugin_installs_kind", "plugin_installs", false, false, {"kind"}},
      {"idx_plugin_installs_agent_level",
       "plugin_installs",
       true,
       true,
       {"plugin_id", "agent_id", "kind"}},
      {"idx_mcp_plugin_permissions_agent", "plugin_permissions", false, false, {"agent_id"}},
      {"idx_custom_mcp_connect_by_default",
       "custom_mcp_servers",
       false,
       false,
       {"connect_by_default"}},
      {"idx_custom_mcp_server_projects_project",
       "custom_mcp_server_projects",
       false,
       false,
       {"project_id"}},
      {"idx_ledger_project_recorded",
       "planning_ledger",
       false,
       false,
       {"project_id", "recorded_at DESC"}},
      {"idx_ledger_project_type", "planning_ledger", false, false, {"project_id", "event_type"}},
      {"idx_state_digest_project", "state_digest", false, false, {"project_id"}},
      {"idx_user_input_queue_order", "user_input_queue", false, false, {"project_id", "position"}},
      {"idx_night_log_project_at", "night_log", false, false, {"project_id", "at"}},
      {"idx_milestones_project", "milestones", false, false, {"project_id", "sort_order"}},
      {"idx_milestone_deps_depends_on",
       "milestone_dependencies",
       false,
       false,
       {"depends_on_milestone_id"}},
      {"idx_keyframes_project_captured",
       "keyframes",
       false,
       false,
       {"project_id", "captured_at DESC"}},
      {"idx_keyframes_deleted_at", "keyframes", false, true, {"deleted_at"}},
      {"idx_piece_project_kind", "piece", true, false, {"project_id", "kind"}},
      {"idx_worktree_project_id", "worktree", false, false, {"project_id"}},
      {"idx_worktree_kind", "worktree", false, false, {"kind"}},
      {"idx_publish_destination_project_kind",
       "publish_destination",
       true,
       false,
       {"project_id", "kind"}},
      {"idx_publish_build_destination_started",
       "publish_build",
       false,
       false,
       {"destination_id", "started_at DESC"}},
      {"idx_comment_project", "comment", false, false, {"project_id", "created_at DESC"}},
      {"idx_activity_user_unread", "activity_event", false, true, {"user_id", "created_at DESC"}},
      {"idx_project_collaborators_project", "project_collaborators", false, false, {"project_id"}},
      {"idx_discover_listing_published", "discover_listing", false, true, {"published_at DESC"}},
      {"idx_discover_listing_agent",
       "discover_listing",
       false,
       false,
       {"agent", "kind", "published_at DESC"}},
      {"idx_gsd_stage_history_project",
       "gsd_stage_history",
       false,
       false,
       {"project_id", "started_at DESC", "id DESC"}},
      {"idx_workspace_queue_project", "workspace_queue", false, false, {"project_id", "state"}},
      {"idx_workspace_effects_decision_effect_asset",
       "workspace_effects",
       true,
       false,
       {"decision_id", "effect", "<expr>"}},
      {"idx_workspace_effects_due",
       "workspace_effects",
       false,
       false,
       {"project_id", "state", "due_at"}},
      {"idx_workspace_effects_projection", "workspace_effects", false, false, {"projection"}},
      {"idx_workspace_decision_log_item",
       "workspace_decision_log",
       false,
       false,
       {"project_id", "tool", "item", "seq"}},
      {"idx_workspace_decision_log_phase",
       "workspace_decision_log",
       false,
       false,
       {"project_id", "phase"}},
      {"idx_workspace_note_claims_decision",
       "workspace_note_claims",
       false,
       false,
       {"decision_id"}},
      {"idx_workspace_control_log_project_at",
       "workspace_control_log",
       false,
       false,
       {"project_id", "at"}},
      {"idx_workspace_steer_acts_project_at",
       "workspace_steer_acts",
       false,
       false,
       {"project_id", "at"}},
      {"idx_autonomous_acts_project_at", "autonomous_acts", false, false, {"project_id", "at"}},
      {"idx_art_generations_day",
       "art_generations",
       false,
       false,
       {"project_id", "seat", "local_day"}},
      {"idx_usage_readings_account_window_read",
       "usage_readings",
       false,
       false,
       {"account", "window_key", "read_at"}},
      {"idx_usage_decisions_at", "usage_decisions", false, false, {"at"}},
  };
  return indexes;
}

// Every declared foreign key: "table.column -> parent.column ON DELETE action".
const std::set<std::string>& expected_foreign_keys() {
  // Three entries say SET NULL: the child row stays and loses its link. The others say CASCADE, so
  // the child goes with its parent. Tables that carry a project_id without an entry here, such as
  // night_log and workspace_effects, have no declared link and keep their rows when the project is
  // deleted; the last test counts on both outcomes. ON UPDATE actions are not part of the text and
  // so are not compared.
  static const std::set<std::string> keys = {
      "recent_paths.project_id -> projects.id ON DELETE SET NULL",
      "project_files.project_id -> projects.id ON DELETE CASCADE",
      "conversations.project_id -> projects.id ON DELETE CASCADE",
      "messages.conversation_id -> conversations.id ON DELETE CASCADE",
      "agent_sessions.conversation_id -> conversations.id ON DELETE SET NULL",
      "applied_diffs.conversation_id -> conversations.id ON DELETE CASCADE",
      "applied_diffs.message_id -> messages.id ON DELETE SET NULL",
      "permission_rules.project_id -> projects.id ON DELETE CASCADE",
      "project_state.project_id -> projects.id ON DELETE CASCADE",
      "custom_mcp_server_projects.server_id -> custom_mcp_servers.id ON DELETE CASCADE",
      "custom_mcp_server_projects.project_id -> projects.id ON DELETE CASCADE",
      "planning_ledger.project_id -> projects.id ON DELETE CASCADE",
      "state_digest.project_id -> projects.id ON DELETE CASCADE",
      "state_digest_pending.project_id -> projects.id ON DELETE CASCADE",
      "pipeline_snapshot.project_id -> projects.id ON DELETE CASCADE",
      "user_input_queue.project_id -> projects.id ON DELETE CASCADE",
      "milestones.project_id -> projects.id ON DELETE CASCADE",
      "milestone_dependencies.milestone_id -> milestones.id ON DELETE CASCADE",
      "milestone_dependencies.depends_on_milestone_id -> milestones.id ON DELETE CASCADE",
      "keyframes.project_id -> projects.id ON DELETE CASCADE",
      "piece.project_id -> projects.id ON DELETE CASCADE",
      "worktree.project_id -> projects.id ON DELETE CASCADE",
      "publish_destination.project_id -> projects.id ON DELETE CASCADE",
      "publish_build.destination_id -> publish_destination.id ON DELETE CASCADE",
      "comment.project_id -> projects.id ON DELETE CASCADE",
      "project_collaborators.project_id -> projects.id ON DELETE CASCADE",
      "workspace_queue.project_id -> projects.id ON DELETE CASCADE",
      "art_generations.project_id -> projects.id ON DELETE CASCADE",
      "art_target_provenance.project_id -> projects.id ON DELETE CASCADE",
  };
  return keys;
}

// Names of the user tables besides the full-text table, its shadow tables and
// the runner's bookkeeping.
std::set<std::string> live_tables(db::Connection& conn) {
  // A set makes the result independent of the order in which SQLite lists its catalogue and lets
  // it be compared directly with the expected names.
  std::set<std::string> names;
  // The names starting with sqlite_ are SQLite's own, for instance the sequence table it adds when
  // AUTOINCREMENT is used. In LIKE an underscore matches any one character, so a new table whose
  // name fits one of these patterns would silently drop out of the comparison. If the query fails,
  // rows() records the failure and returns no rows, so the set comes back empty.
  for (const auto& row :
       rows(conn,
            "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
            "AND name NOT LIKE 'messages_fts%' AND name <> '_schema_migrations'"))
    names.insert(*row[0]);
  return names;
}

// One database serves the whole suite, which saves running every migration again for each test.
// That holds only while the tests do not write: a row inserted by one would be seen by the next
// and would break StartsWithOnlyTheSeededRows, depending on the order of the tests. Tests that
// change data belong in SchemaChecks.
class FreshSchema : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite. It must be static because no
  // fixture object exists yet at that point.
  static void SetUpTestSuite() {
    // Held through a pointer so that the database lives from here to TearDownTestSuite, rather
    // than until static objects are destroyed at process exit.
    db_ = new MigratedDb();
    db_->migrate_all();
  }
  // Runs after the last test of the suite. Deleting the object destroys the connection before the
  // temporary folder, since MigratedDb declares the folder first and members are destroyed in
  // reverse order.
  static void TearDownTestSuite() {
    delete db_;
    // Leaves no dangling pointer behind, so that a repeated run of the suite in the same process
    // starts from the same state as the first.
    db_ = nullptr;
  }
  // Valid between the suite's set-up and tear-down. The reference is to the shared connection, so
  // a setting changed through it would stay in force for later tests.
  db::Connection& conn() { return db_->conn(); }

  static MigratedDb* db_;
};
// A static data member that is not inline needs this one definition outside the class, or the
// program does not link. It stays null until SetUpTestSuite runs.
MigratedDb* FreshSchema::db_ = nullptr;

// Checks the runner's bookkeeping together with the overall health of the file. The numbers fit
// together: versions run from 1 to 78, which is 78 numbers, less the two unused ones, 33 and 34,
// leaves 76. With distinct versions, that rules out a gap anywhere else. A new migration changes
// both counts and the upper end of the range.
TEST_F(FreshSchema, RecordsEveryMigrationOnce) {
  // text() returns query results as strings, so numbers are compared as text, here and in the
  // other tests.
  EXPECT_EQ(text(conn(), "SELECT count(*) FROM _schema_migrations"), "76");
  // Counts the rows whose success flag is not zero. Being equal to the total above, it shows that
  // no migration was recorded as failed.
  EXPECT_EQ(text(conn(), "SELECT count(*) FROM _schema_migrations WHERE success"), "76");
  // Joining both ends into one string lets a single comparison check the first and last version
  // and shows both when it fails.
  EXPECT_EQ(text(conn(), "SELECT min(version) || '-' || max(version) FROM _schema_migrations"),
            "1-78");
  // States the gap on its own, so that filling in one of these numbers fails here by name and not
  // merely through a wrong total.
  EXPECT_EQ(text(conn(), "SELECT count(*) FROM _schema_migrations WHERE version IN (33, 34)"), "0");
  // Gives the single row "ok" when nothing is wrong, otherwise rows that describe the problems;
  // the first of them then appears in the failure message.
  EXPECT_EQ(text(conn(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text(conn(), "PRAGMA foreign_key_check"), "<none>");
}

// The other structural tests walk the expected list and would not notice a table that is missing
// from it. This test closes that hole, so it should be the first to look at when a migration adds
// or drops a table.
TEST_F(FreshSchema, HasExactlyTheExpectedTables) {
  std::set<std::string> expected;
  for (const auto& t : expected_tables()) expected.insert(t.name);
  // A set merges equal names, so a table listed twice would lower this count. It also makes
  // shortening the list a deliberate act, since the number has to change along with it.
  EXPECT_EQ(expected.size(), 50u);
  // Set equality works in both directions: a table only in the database fails, and so does one
  // only in the list.
  EXPECT_EQ(live_tables(conn()), expected);
}

// Walks each table's columns by position, so a right set of columns in the wrong order fails. That
// matters to statements that rely on the order, such as INSERT without a column list, which the
// tests below use for usage_rules.
TEST_F(FreshSchema, ColumnsMatchInOrderWithTypesNullabilityDefaultsAndKeys) {
  for (const auto& table : expected_tables()) {
    // Adds the table name to the failures reported in this scope; without it a bare mismatch of
    // "0" and "1" would not say where it arose.
    SCOPED_TRACE(table.name);
    // The fields of a result row are position, name, type, not-null flag, default, key position
    // and a hidden flag. table_xinfo is used because table_info leaves hidden and generated
    // columns out, so neither the count nor the last comparison below would notice one.
    const auto cols = rows(conn(), std::string("PRAGMA table_xinfo(") + table.name + ")");
    // This has to stop the test: the loop indexes both lists with the same i, and a longer result
    // would read past the end of table.cols. An unknown table gives zero rows and therefore also
    // stops here. Later tables are not compared in that run, so one failure may hide others.
    ASSERT_EQ(cols.size(), table.cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      // Taken by reference from the static list, so the name stays valid for the trace below and
      // nothing is copied.
      const Col& want = table.cols[i];
      SCOPED_TRACE(want.name);
      // The result cells are optional strings. A NULL cell is unequal to any text, so it shows up
      // as a failure and is not mistaken for an empty string.
      EXPECT_EQ(cols[i][1], want.name);
      EXPECT_EQ(cols[i][2], want.type);
      EXPECT_EQ(cols[i][3], want.notnull ? "1" : "0");
      // Both arms of the choice have to be optional strings for NULL and text to be told apart.
      // SQLite gives a NULL cell when no default is declared but the text NULL for an explicit
      // DEFAULT NULL, so the two declarations do not compare equal.
      EXPECT_EQ(cols[i][4], want.dflt ? std::optional<std::string>(want.dflt) : std::nullopt);
      // Compares the position and not just membership: in project_files, project_id must report 1
      // and relative_path 2, and swapping them would change the order of the key.
      EXPECT_EQ(cols[i][5], std::to_string(want.pk));
      // The flag is 0 for an ordinary column and another number for a hidden or generated one, so
      // an ordinary column turned into a generated one is caught here even if its name and type
      // stay the same.
      EXPECT_EQ(cols[i][6], "0") << "hidden or generated column";
    }
  }
}

// Renders the key of one index in the notation of Index::keys, for both the explicit and the
// automatic indexes. A result row holds: position in the index, column number, column name,
// descending flag, collation, key flag. For idx_gsd_stage_history_project it gives "project_id",
// "started_at DESC", "id DESC". Collations are not rendered, so a changed collation would go
// unnoticed. An unknown index gives an empty list.
std::vector<std::string> index_keys(db::Connection& conn, const std::string& index) {
  std::vector<std::string> keys;
  for (const auto& k : rows(conn, "PRAGMA index_xinfo(" + index + ")")) {
    // SQLite ends an index entry with columns that lead back to the table row and flags them as
    // not part of the key. If they were kept, idx_projects_archived would read "archived",
    // "<rowid>" and no expected list would match.
    if (k[5] != "1") continue;  // the row id tail of the index
    // The column number is -2 for an expression and -1 for the row id, and the name is NULL for
    // both, so the number has to be tested before the name is used.
    std::string key = k[1] == "-2" ? "<expr>" : k[2].value_or("<rowid>");
    // Added after the name has been settled, so an expression in descending order would read
    // "<expr> DESC".
    if (k[3] == "1") key += " DESC";
    keys.push_back(key);
  }
  return keys;
}

// Works in two passes. The first takes the expected indexes one by one and compares their flags
// and keys; the second gathers the names of all explicit indexes and compares the two sets, which
// is what exposes an index nobody listed.
TEST_F(FreshSchema, ExplicitIndexesMatch) {
  std::set<std::string> expected_names;
  for (const auto& idx : expected_indexes()) {
    SCOPED_TRACE(idx.name);
    expected_names.insert(idx.name);
    // A result row holds: sequence number, name, unique flag, origin, partial flag. The list is
    // kept in a variable because the iterator found below points into it.
    const auto list = rows(conn(), std::string("PRAGMA index_list(") + idx.table + ")");
    // Searches by name since SQLite's order of indexes is not something the test wants to depend
    // on.
    const auto it = std::ranges::find_if(list, [&](const Row& r) { return r[1] == idx.name; });
    // Must stop the test, because the lines below dereference the iterator and the end iterator
    // may not be dereferenced.
    ASSERT_NE(it, list.end()) << "missing on " << idx.table;
    EXPECT_EQ((*it)[2], idx.unique ? "1" : "0");
    // Origin "c" stands for a CREATE INDEX statement. The same name with "u" or "pk" would mean
    // that the index comes from a table constraint and cannot be dropped on its own.
    EXPECT_EQ((*it)[3], "c");
    EXPECT_EQ((*it)[4], idx.partial ? "1" : "0");
    // The vectors are compared element by element, so an additional, missing, reordered or
    // differently sorted column all fail.
    EXPECT_EQ(index_keys(conn(), idx.name), idx.keys);
  }
  // Gathered from the whole database rather than from the listed tables, so an index on a table
  // without any expected index is found as well.
  std::set<std::string> created;
  // The sql column is NULL for the indexes SQLite creates itself for PRIMARY KEY and UNIQUE, so
  // this condition keeps just the ones with a statement of their own.
  for (const auto& row :
       rows(conn(), "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL"))
    created.insert(*row[0]);
  EXPECT_EQ(created, expected_names);
}

// Compares the automatic indexes behind PRIMARY KEY and UNIQUE with the table list. A sole INTEGER
// PRIMARY KEY, such as night_log.id, is the row id itself and has no index, so for those tables
// the key is checked by the column test alone. Indexes with origin "c" match neither branch and
// are left to ExplicitIndexesMatch.
TEST_F(FreshSchema, PrimaryAndUniqueKeysMatch) {
  for (const auto& table : expected_tables()) {
    SCOPED_TRACE(table.name);
    // One empty slot for each column is enough for any key position. The key can then be filled by
    // position while the columns are read in table order.
    std::vector<std::string> pk(table.cols.size());
    // For workspace_decision_batch_items the columns are decision_id with 1, tool with 0, item
    // with 2 and round with 0, so the slots become "decision_id", "item", "", "".
    for (const auto& c : table.cols)
      if (c.pk > 0) pk[c.pk - 1] = c.name;
    // Removes the unused slots. In the example above two names remain, in the order the key index
    // must have.
    pk.erase(std::remove(pk.begin(), pk.end(), std::string()), pk.end());

    std::vector<std::vector<std::string>> unique;
    // The origin field tells which kind of constraint an index belongs to, so one pass serves both
    // comparisons.
    for (const auto& idx : rows(conn(), std::string("PRAGMA index_list(") + table.name + ")")) {
      if (idx[3] == "pk") {
        // Compared on the spot, as a table has at most one primary key. The order counts: a key on
        // the same columns in another order supports different lookups.
        EXPECT_EQ(index_keys(conn(), *idx[1]), pk);
      } else if (idx[3] == "u") {
        // Collected first and compared after the loop, because a table may have several such
        // constraints and SQLite's order for them need not be the one in the list.
        unique.push_back(index_keys(conn(), *idx[1]));
      }
    }
    // A copy is needed because the expected table is const and shared between the tests, while the
    // next step sorts.
    auto want = table.unique;
    // Sorts the constraints among themselves and leaves the columns within each one alone, so
    // workspace_decision_log passes whichever of its two constraints SQLite names first.
    std::ranges::sort(unique);
    std::ranges::sort(want);
    // Also correct when both are empty, which is how a table without UNIQUE constraints is shown
    // to have gained none.
    EXPECT_EQ(unique, want);
  }
}

// Builds one sentence for each declared link and compares the sets. Links on a table outside
// expected_tables() would not be seen here, but such a table already fails
// HasExactlyTheExpectedTables.
TEST_F(FreshSchema, ForeignKeysMatch) {
  std::set<std::string> found;
  for (const auto& table : expected_tables()) {
    // The fields used are 2 for the parent table, 3 for the child column, 4 for the parent column
    // and 6 for the delete action. For recent_paths this gives "recent_paths.project_id ->
    // projects.id ON DELETE SET NULL". SQLite reports the parent column as NULL when REFERENCES
    // does not name it, so the migrations have to spell it out.
    for (const auto& fk : rows(conn(), std::string("PRAGMA foreign_key_list(") + table.name + ")"))
      found.insert(std::string(table.name) + "." + *fk[3] + " -> " + *fk[2] + "." + *fk[4] +
                   " ON DELETE " + *fk[6]);
  }
  // A set drops repeated text, so the same link declared twice on one column would look like one.
  EXPECT_EQ(found, expected_foreign_keys());
}

// Compares the names and the tables the triggers are attached to, not their bodies. Any further
// trigger in the schema, on whatever table, makes the lists differ.
TEST_F(FreshSchema, OnlyTheThreeSearchTriggersExist) {
  // The result is compared as a list, so ORDER BY is needed for a stable order; the expected rows
  // follow the same alphabetical order.
  const auto triggers =
      rows(conn(), "SELECT name, tbl_name FROM sqlite_schema WHERE type = 'trigger' ORDER BY name");
  const std::vector<Row> expected = {
      {"messages_ad", "messages"}, {"messages_ai", "messages"}, {"messages_au", "messages"}};
  EXPECT_EQ(triggers, expected);
}

TEST_F(FreshSchema, SearchTableIsContentlessWithItsTokenizer) {
  // Here table_info is the right choice: an FTS5 table has hidden columns of its own, which
  // table_xinfo would list and which would spoil the comparison of names.
  const auto cols = rows(conn(), "PRAGMA table_info(messages_fts)");
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(*c[1]);
  // Order matters, because FTS5 functions such as snippet() address columns by number.
  EXPECT_EQ(names, (std::vector<std::string>{"searchable_text", "conversation_id", "project_id",
                                             "agent_id"}));
  const std::string sql = text(conn(), "SELECT sql FROM sqlite_schema WHERE name = 'messages_fts'");
  EXPECT_NE(sql.find("USING fts5("), std::string::npos) << sql;
  // Each fragment is sought as written, including its spaces: "contentless_delete=1" would mean
  // the same to FTS5 but fail here. With "_-./" counted as token characters, a path such as
  // src/db/migrate.h stays one search term and is not split into four. UNINDEXED columns are
  // carried along but cannot be matched by a search. contentless_delete makes DELETE work on a
  // table that does not keep the original text.
  for (const char* needle :
       {"conversation_id UNINDEXED", "project_id UNINDEXED", "agent_id UNINDEXED",
        "unicode61 remove_diacritics 2 tokenchars '_-./'", "contentless_delete = 1",
        "content = ''"})
    EXPECT_NE(sql.find(needle), std::string::npos) << needle << " in " << sql;
}

// Two tables hold rows right after migrating, and their exact contents are checked before all the
// others are shown to be empty. A migration that seeds anything else has to be reflected here.
TEST_F(FreshSchema, StartsWithOnlyTheSeededRows) {
  // Joins the fields into one string so that one comparison covers the row. With || a single NULL
  // makes the whole result NULL, which text() would return as "NULL". Apart from the id, the
  // values equal the column defaults in expected_tables().
  EXPECT_EQ(text(conn(),
                 "SELECT id || ',' || message_fts_enabled || ',' || message_retention_days || ',' "
                 "|| message_conversation_cap || ',' || backup_keep_count || ',' || "
                 "planning_ledger_retention_days FROM db_retention_config"),
            "1,0,14,5000,3,30");
  // The inner query sorts first so that group_concat receives "pause" before "reserve"; without it
  // the order of the joined text would be left to the query plan.
  EXPECT_EQ(text(conn(),
                 "SELECT group_concat(key || '=' || value, ' ') FROM "
                 "(SELECT * FROM usage_rules ORDER BY key)"),
            "pause=90 reserve=20");
  // Goes through the tables actually present rather than the expected list, so a table that is not
  // listed anywhere is counted too.
  for (const auto& table : live_tables(conn())) {
    if (table == "db_retention_config" || table == "usage_rules") continue;
    EXPECT_EQ(text(conn(), "SELECT count(*) FROM " + table), "0") << table;
  }
}

// At least one row in every table with CHECKs, so that each check can be probed by an UPDATE.
constexpr const char* kSeed = R"sql(
INSERT INTO projects (id, path, name) VALUES ('p1', '/work/p1', 'p1');
INSERT INTO project_state (project_id) VALUES ('p1');
INSERT INTO user_preferences (user_id) VALUES ('_local');
INSERT INTO plugin_installs (id, agent_id, plugin_id, command) VALUES ('i1', 'claude', 'x', 'run');
INSERT INTO custom_mcp_servers (id, name, transport) VALUES ('s1', 'srv', 'stdio');
INSERT INTO planning_ledger (project_id, event_type) VALUES ('p1', 'decision');
INSERT INTO state_digest (project_id, section_key) VALUES ('p1', 'stack');
INSERT INTO night_log (project_id, at, kind, subject) VALUES ('p1', 1, 'started', 's');
INSERT INTO milestones (id, project_id) VALUES ('m1', 'p1');
INSERT INTO milestones (id, project_id, stable_key) VALUES ('m2', 'p1', 'second');
INSERT INTO milestone_dependencies (milestone_id, depends_on_milestone_id) VALUES ('m2', 'm1');
INSERT INTO piece (id, project_id, kind) VALUES ('pc1', 'p1', 'auth');
INSERT INTO worktree (id, project_id, kind, branch_or_sha, path) VALUES ('w1', 'p1', 'peek', 'main', '/w1');
INSERT INTO publish_destination (id, project_id, kind, provider) VALUES ('d1', 'p1', 'web', 'vercel');
INSERT INTO publish_build (id, destination_id) VALUES ('b1', 'd1');
INSERT INTO comment (id, project_id, author, element_ref, body) VALUES ('c1', 'p1', 'user', 'e', 'b');
INSERT INTO activity_event (id, user_id, project_id, kind, title) VALUES ('a1', 'u', 'p1', 'mention', 't');
INSERT INTO project_collaborators (id, project_id, email, role) VALUES ('pc1', 'p1', 'a@b.c', 'Admin');
INSERT INTO discover_listing (id, source_project_id, name, author, agent) VALUES ('l1', 'p1', 'n', 'a', 'claude');
INSERT INTO gsd_stage_history (project_id, stage_id, origin, verb, phase, seat, command, agent_id,
    outcome, started_at) VALUES ('p1', 'st1', 'chain', 'v', 'ph', 'execute', '/gsd-execute', 'claude', 'running', 1);
INSERT INTO workspace_queue (id, project_id, what) VALUES ('q1', 'p1', 'w');
INSERT INTO workspace_effects (id, project_id, decision_id, effect, class, payload_json, due_at, state, updated_at)
    VALUES ('e1', 'p1', 'dc1', 'art-approve', 'T', '{}', 1, 'pending', 1);
INSERT INTO workspace_decision_log (decision_id, project_id, tool, item, kind, file_name, record_json,
    request_key, undo_deadline_ms, phase, created_at, updated_at)
    VALUES ('dc1', 'p1', 'art', 'it', 'approve', 'f', '{}', 'rk', 1, 'prepared', 1, 1);
INSERT INTO workspace_decision_batch_items (decision_id, tool, item, round) VALUES ('dc1', 'art', 'it', 1);
INSERT INTO workspace_control_log (project_id, at, kind) VALUES ('p1', 1, 'stop');
INSERT INTO workspace_steer_acts (id, project_id, at, kind, phase, deadline_ms, state)
    VALUES ('sa1', 'p1', 1, 'phase-cut', 'ph', 1, 'held');
INSERT INTO workspace_auto_approve (project_id, tool, enabled, changed_at) VALUES ('p1', 'art', 1, 1);
INSERT INTO autonomous_acts (project_id, at, tool, gate, outcome) VALUES ('p1', 1, 't', 'sidecar', 'started');
INSERT INTO art_generations (id, project_id, seat, asset_id, version_n, local_day, started_at)
    VALUES ('g1', 'p1', 'image', 'as', 1, '2026-01-01', 't');
INSERT INTO art_target_provenance (project_id, asset_id, target_key, kind, sha256, recorded_at)
    VALUES ('p1', 'as', 'assets/a.png', 'placeholder', printf('%064d', 0), 't');
INSERT INTO usage_readings (account, window_key, used_pct, status, source, read_at)
    VALUES ('claude', 'five_hour', 1.5, 'ok', 'codex-app-server', 1);
INSERT INTO usage_decisions (kind, at) VALUES ('stop', 1);
)sql";

// One CHECK to probe, with values that must pass and values that must not. An empty refused list
// documents that the column has no such limit: projects.plan_source_id takes 'anything-else'. The
// table needs at least one row in kSeed or among the migrated rows, since the probing is done by
// UPDATE.
struct CheckCase {
  const char* table;
  const char* column;
  // The text is pasted after "SET column = ", so strings must already carry their quotes, while
  // numbers, NULL and calls such as printf(...) stand bare. The values are applied one after
  // another to every row of the table, so a column that has to differ between rows cannot be
  // probed this way.
  std::vector<std::string> accepted;  // SQL literals
  // These must fail because of the CHECK itself. NULL does not belong here: on a NOT NULL column
  // it gives a different error, and a CHECK whose result is NULL counts as passed.
  std::vector<std::string> refused;
};

// Turns {"high"} into {"'high'"}. A quote inside a value is not doubled, so the values must not
// contain one.
std::vector<std::string> quoted(std::initializer_list<const char*> values) {
  std::vector<std::string> out;
  for (const char* v : values) out.push_back(std::string("'") + v + "'");
  return out;
}

// Text of SQL literals, not C++ numbers, because the values end up in a statement.
const std::vector<std::string> kBool = {"0", "1"};
// One value beyond each end. Probing just 2 would let a check that is written as "<= 1" pass, and
// probing just -1 one that is written as ">= 0".
const std::vector<std::string> kNotBool = {"2", "-1"};

// Builds the list anew for each call; its one caller loops over the result directly, which keeps
// the temporary alive until the loop ends. When a migration widens a CHECK, the new value goes
// into the accepted list, and it must leave the refused list if it was there.
std::vector<CheckCase> check_cases() {
  // Named once because four columns share this set: the permission level of project_state and of
  // workspace_queue, and the old and new level in workspace_control_log. If one of these columns
  // is given a value of its own, it needs a separate list.
  const auto levels = quoted({"careful", "balanced", "autonomous"});
  // Used for the agent of comment and activity_event, where NULL is allowed too, and of
  // discover_listing, which is NOT NULL and therefore takes the list as it is.
  const auto agents = quoted({"claude", "codex", "gemini", "local"});
  // Shared by workspace_queue and workspace_control_log, so the reason stored in the queue can
  // also be written to the log. Extending the set in one table alone would fail the other's case
  // here.
  const auto stale = quoted({"busy", "moved-on", "app-closed", "level-changed", "late"});
  // Takes the list by value, so the shared sets above stay unchanged. NULL is added without quotes
  // to be the SQL keyword and not a word. It suits nullable columns: a check of the form "x IN
  // (...)" gives NULL for NULL, which SQLite accepts, but NOT NULL would refuse it first.
  auto with_null = [](std::vector<std::string> v) {
    v.push_back("NULL");
    return v;
  };
  // Ranges are probed at and just past their ends: max_lanes takes 1 to 3 and refuses 0 and 4,
  // conversation_width takes 320 to 900 and refuses 319 and 901. A sha256 must have 64 characters,
  // so the printf calls build 64, 63 and 65 digits. Refusing 'Decision', 'admin' and 't' shows
  // that the sets distinguish upper and lower case. used_pct takes 250, so it has a lower limit of
  // 0 but none at 100.
  return {
      {"projects", "archived", kBool, kNotBool},
      {"projects", "quality_tier", quoted({"draft", "standard", "max"}), quoted({"high"})},
      {"projects", "deploy_mode", quoted({"local", "web"}), quoted({"cloud"})},
      {"projects", "project_kind", quoted({"web", "unreal", "other"}), quoted({"unity"})},
      {"projects", "pinned", kBool, kNotBool},
      {"projects", "parallel_enabled", kBool, kNotBool},
      {"projects", "max_lanes", {"1", "2", "3"}, {"0", "4"}},
      {"projects", "milestone_boundary_autocontinue", kBool, kNotBool},
      {"projects", "spend_ceiling_tokens", {"0", "1", "5000000"}, {"-1"}},
      {"projects", "auth_mode", quoted({"unspecified", "accounts", "single_user"}),
       quoted({"none"})},
      {"projects", "design_decision_never_ask", kBool, kNotBool},
      {"projects", "kind", with_null(quoted({"game", "app", "web"})), quoted({"tool"})},
      {"projects", "workspace_shell", with_null(kBool), kNotBool},
      {"projects", "plan_source_id", quoted({"manual", "anything-else"}), {}},
      {"project_state", "workspace_view",
       quoted(
           {"chat", "course", "preview", "pieces", "memory", "health", "design", "bible", "art"}),
       quoted({"settings"})},
      {"project_state", "device", quoted({"web", "phone", "tablet", "desktop"}), quoted({"tv"})},
      {"project_state", "mode", quoted({"developer", "plain", "mentor"}), quoted({"expert"})},
      {"project_state", "time_machine_expanded", kBool, kNotBool},
      {"project_state", "terminal_expanded", kBool, kNotBool},
      {"project_state", "conversation_width", {"320", "440", "900"}, {"300", "319", "901"}},
      {"project_state", "device_frame", quoted({"web", "phone", "tablet", "desktop"}),
       quoted({"watch"})},
      {"project_state", "inspect_enabled", kBool, kNotBool},
      {"project_state", "auto_start_preview", kBool, kNotBool},
      {"project_state", "permission_level", levels, quoted({"reckless"})},
      {"project_state", "autonomous_confirmed", kBool, kNotBool},
      {"project_state", "model_strategy",
       quoted({"max", "smart", "economy", "smart-alloy", "economy-alloy"}), quoted({"cheap"})},
      {"project_state", "night_mode", kBool, kNotBool},
      {"project_state", "runtime", quoted({"web", "native"}), {}},
      {"user_preferences", "theme", quoted({"dark", "light"}), quoted({"blue"})},
      {"user_preferences", "accent", quoted({"violet", "amber", "mint"}), quoted({"red"})},
      {"user_preferences", "density", quoted({"compact", "cozy", "roomy"}), quoted({"dense"})},
      {"user_preferences", "home_view", quoted({"grid", "stream", "bays"}), quoted({"list"})},
      {"user_preferences", "default_conversation_mode", quoted({"developer", "plain", "mentor"}),
       quoted({"expert"})},
      {"user_preferences", "notif_inbox_enabled", kBool, kNotBool},
      {"user_preferences", "notif_desktop_os_enabled", kBool, kNotBool},
      {"user_preferences", "notif_email_digest_enabled", kBool, kNotBool},
      {"user_preferences", "notif_sound_enabled", kBool, kNotBool},
      {"user_preferences", "telemetry_enabled", kBool, kNotBool},
      {"plugin_installs", "kind", quoted({"tool_bundle", "anything-else"}), {}},
      {"custom_mcp_servers", "transport", quoted({"stdio", "http"}), quoted({"sse"})},
      {"custom_mcp_servers", "connect_by_default", kBool, kNotBool},
      {"planning_ledger", "event_type",
       quoted({"decision",
               "phase_transition",
               "card_transition",
               "criteria_declared",
               "run_started",
               "run_completed",
               "milestone_transition",
               "system",
               "plan_check_pass",
               "plan_check_fail",
               "plan_check_skipped",
               "plan_check_approved",
               "goal_check_pass",
               "goal_check_fail",
               "goal_check_skipped",
               "goal_check_approved",
               "tier_skipped_plan_check",
               "tier_skipped_goal_check",
               "stall",
               "wedge",
               "idle_surfaced",
               "auto_resume",
               "files_changed",
               "phase_check_pass",
               "phase_check_fail",
               "phase_check_skipped",
               "tier_skipped_phase_check",
               "gate_stalled",
               "ui_gate_unresolved",
               "review_gate_unresolved",
               "test_gate_unresolved",
               "marker_verdict_conflict",
               "backstop_completion_withheld",
               "held_completion_dropped",
               "verification_view_refused",
               "marker_deferred_pending_verdict",
               "card_work_not_landed",
               "turn_nudged",
               "auto_complete"}),
       quoted({"turn_started", "Decision"})},
      {"state_digest", "section_key",
       quoted({"stack", "built_wired", "key_decisions", "current_focus", "seeded_creds",
               "open_questions"}),
       quoted({"notes"})},
      {"state_digest", "human_pinned", kBool, kNotBool},
      {"db_retention_config", "id", {"1"}, {"2"}},
      {"db_retention_config", "message_fts_enabled", kBool, kNotBool},
      {"db_retention_config", "message_retention_days", {"0", "14"}, {"-1"}},
      {"db_retention_config", "message_conversation_cap", {"0", "5000"}, {"-1"}},
      {"db_retention_config", "backup_keep_count", {"1", "3"}, {"0"}},
      {"db_retention_config", "planning_ledger_retention_days", {"0", "30"}, {"-1"}},
      {"night_log", "kind", quoted({"started", "ended", "parked", "decided"}), quoted({"woke"})},
      {"milestones", "status", quoted({"pending", "active", "done", "archived"}),
       quoted({"blocked"})},
      {"piece", "kind",
       quoted({"auth", "database", "payments", "email", "storage", "push", "cron", "autotest"}),
       quoted({"search"})},
      {"piece", "state", quoted({"unset", "setup", "live"}), quoted({"broken"})},
      {"worktree", "kind", quoted({"peek", "parallel", "user"}), quoted({"temp"})},
      {"publish_destination", "kind", quoted({"web", "ios", "android", "desktop"}),
       quoted({"linux"})},
      {"publish_destination", "provider", quoted({"vercel", "cf_pages", "coming_soon"}),
       quoted({"netlify"})},
      {"publish_destination", "state", quoted({"draft", "building", "pending", "live", "failed"}),
       quoted({"done"})},
      {"publish_build", "state",
       quoted({"queued", "installing", "building", "optimizing", "deploying", "success", "failed"}),
       quoted({"cancelled"})},
      {"comment", "author", quoted({"user", "agent"}), quoted({"bot"})},
      {"comment", "agent", with_null(agents), quoted({"gpt"})},
      {"comment", "agent_role", with_null(quoted({"reviewer", "auditor", "watcher", "supervisor"})),
       quoted({"coder"})},
      {"comment", "severity", quoted({"info", "warn", "fix"}), quoted({"success"})},
      {"activity_event", "kind",
       quoted({"build_done", "build_failed", "phase_done", "mention", "remix", "limit",
               "agent_done", "human_comment", "agent_comment", "apply_fix"}),
       quoted({"deploy"})},
      {"activity_event", "severity", quoted({"info", "warn", "fix", "success"}), quoted({"error"})},
      {"activity_event", "agent", with_null(agents), quoted({"gpt"})},
      {"project_collaborators", "role", quoted({"Admin", "Member"}), quoted({"admin", "Owner"})},
      {"project_collaborators", "status", quoted({"pending", "accepted"}), quoted({"declined"})},
      {"discover_listing", "agent", agents, quoted({"gpt"})},
      {"discover_listing", "kind", quoted({"free", "freemium", "paid"}), quoted({"trial"})},
      {"gsd_stage_history", "origin", quoted({"chain", "typed", "start"}), quoted({"resume"})},
      {"gsd_stage_history", "outcome", quoted({"running", "finished", "stopped", "interrupted"}),
       quoted({"failed"})},
      {"workspace_queue", "state", quoted({"queued", "started", "stale", "removed", "other"}), {}},
      {"workspace_queue", "stale_reason", with_null(stale), quoted({"expired"})},
      {"workspace_queue", "permission_level", with_null(levels), quoted({"reckless"})},
      {"workspace_effects", "effect",
       quoted({"art-approve", "art-request", "code-send-back", "code-restore"}),
       quoted({"code-apply"})},
      {"workspace_effects", "class", quoted({"T", "send"}), quoted({"t"})},
      {"workspace_effects", "state",
       quoted({"prepared", "pending", "held", "running", "applied", "failed", "cancelled"}),
       quoted({"done"})},
      {"workspace_effects", "reason_code",
       with_null(quoted({"chain-busy", "gsd-changing", "lock-busy", "idle-only", "turn-in-flight",
                         "closed-during-window", "not-queued", "delivery-uncertain",
                         "notes-changed", "session-gone", "fence", "background-tasks"})),
       quoted({"timeout"})},
      {"workspace_effects", "delivery", quoted({"none", "attempting", "confirmed", "uncertain"}),
       quoted({"sent"})},
      {"workspace_effects", "projection", quoted({"none", "pending", "done"}), quoted({"failed"})},
      {"workspace_decision_log", "tool", quoted({"art", "code"}), quoted({"sound"})},
      {"workspace_decision_log", "kind",
       quoted({"approve", "choose", "not-now", "send-back", "go-back", "undo", "approve-batch",
               "reopen"}),
       quoted({"reject"})},
      {"workspace_decision_log", "phase", quoted({"prepared", "published", "aborted", "unqueued"}),
       quoted({"queued"})},
      {"workspace_decision_batch_items", "tool", quoted({"art", "code"}), quoted({"sound"})},
      {"workspace_decision_batch_items", "round", {"1", "7"}, {"0", "-1"}},
      {"workspace_control_log", "kind",
       quoted({"ai-permissions", "stop", "planner-answer", "phase-cut", "phase-later", "queue",
               "auto-approve"}),
       quoted({"night"})},
      {"workspace_control_log", "old_level", with_null(levels), quoted({"reckless"})},
      {"workspace_control_log", "new_level", with_null(levels), quoted({"reckless"})},
      {"workspace_control_log", "via", with_null(quoted({"chip", "switcher", "default", "app"})),
       quoted({"menu"})},
      {"workspace_control_log", "outcome",
       with_null(quoted({"done", "cancelled", "refused", "failed"})), quoted({"held"})},
      {"workspace_control_log", "queue_event",
       with_null(quoted({"queued", "started", "stale", "removed"})), quoted({"done"})},
      {"workspace_control_log", "stale_reason", with_null(stale), quoted({"expired"})},
      {"workspace_control_log", "old_value", with_null(quoted({"on", "off"})), quoted({"yes"})},
      {"workspace_control_log", "new_value", with_null(quoted({"on", "off"})), quoted({"yes"})},
      {"workspace_steer_acts", "kind", quoted({"phase-cut", "phase-later"}),
       quoted({"phase-skip"})},
      {"workspace_steer_acts", "state",
       quoted({"held", "cancelled", "running", "done", "refused", "failed"}), quoted({"queued"})},
      {"workspace_steer_acts", "hold_release", with_null(quoted({"restored", "kept"})),
       quoted({"dropped"})},
      {"workspace_auto_approve", "enabled", kBool, kNotBool},
      {"workspace_auto_approve", "tool", quoted({"code", "any-tool"}), {}},
      {"autonomous_acts", "gate", quoted({"sidecar"}), quoted({"chat"})},
      {"autonomous_acts", "outcome", quoted({"started", "ran", "failed"}), quoted({"done"})},
      {"art_generations", "seat", quoted({"image", "model"}), quoted({"sound"})},
      {"art_generations", "counted", kBool, kNotBool},
      {"art_target_provenance", "kind", quoted({"placeholder", "approved"}), quoted({"draft"})},
      {"art_target_provenance",
       "sha256",
       {"printf('%064d', 1)"},
       {"'abc'", "printf('%063d', 1)", "printf('%065d', 1)"}},
      {"usage_readings", "account", quoted({"claude", "codex"}), quoted({"gemini"})},
      {"usage_readings", "window_key", quoted({"seven_day", "codex:300"}), {"''"}},
      {"usage_readings", "used_pct", {"0", "0.5", "250"}, {"-0.1"}},
      {"usage_readings", "source", quoted({"claude-rate-limit-event", "codex-app-server"}),
       quoted({"manual"})},
      {"usage_decisions", "kind", quoted({"pause", "reserve", "budget", "stop"}),
       quoted({"resume"})},
      {"usage_decisions", "reached", kBool, kNotBool},
  };
}

// Gives each test its own migrated and seeded database. The tests insert, update and delete
// freely, down to removing the project itself, and must not see one another's changes. The price
// is a full run of the migrations for every test.
class SchemaChecks : public ::testing::Test {
 protected:
  // Tables must exist before they can be seeded. Both helpers use fatal assertions, and GoogleTest
  // skips the test body after a fatal failure in SetUp, so a broken seed is reported once instead
  // of through a string of later mismatches.
  void SetUp() override {
    db_.migrate_all();
    // One call runs the whole script. Foreign keys are enforced, so within it a parent precedes
    // its children: the project first, milestones before their dependency, publish_destination
    // before publish_build.
    exec(db_.conn(), kSeed);
  }
  db::Connection& conn() { return db_.conn(); }
  // An ordinary member and not a static one: GoogleTest creates a fixture object for each test, so
  // the database is opened before SetUp and closed when the test is over.
  MigratedDb db_;
};

// Probes each CHECK by updating rows that are already valid. Since one column changes at a time, a
// refusal points to that column, whereas an INSERT could fail for many other reasons.
TEST_F(SchemaChecks, EachCheckAcceptsItsSetAndRefusesOutsideIt) {
  for (const auto& c : check_cases()) {
    // Reports the place as table.column, for example "projects.max_lanes", which is enough to find
    // the entry in check_cases().
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    // An UPDATE on an empty table succeeds without evaluating any CHECK, so the accepted values
    // would pass without proving anything. This guard makes a missing seed row fail plainly.
    ASSERT_NE(text(conn(), std::string("SELECT count(*) FROM ") + c.table), "0");
    // Has no WHERE clause, so it changes every row of the table, for instance both seeded
    // milestones. Adding the value gives "UPDATE projects SET max_lanes = 4".
    const std::string update = std::string("UPDATE ") + c.table + " SET " + c.column + " = ";
    // Accepted values are really stored, and the last one stays in the row for the cases that
    // follow. Accepted values in different columns of one table therefore have to be compatible
    // with each other.
    for (const auto& v : c.accepted) EXPECT_EQ(exec_error(conn(), update + v), "") << v;
    // A refused UPDATE is rolled back as a whole, so the row keeps its last accepted value and the
    // order of the refused values does not matter.
    for (const auto& v : c.refused) {
      // Looks for the kind of error and not just for any error: a misspelled column or a NOT NULL
      // violation would also fail, but without showing that the CHECK works. An empty string,
      // meaning success, does not contain the text and fails as well.
      EXPECT_NE(exec_error(conn(), update + v).find("CHECK constraint failed"), std::string::npos)
          << v;
    }
  }
}

// Covers rules that setting one column to a listed value cannot express: limits that depend on the
// key in the same row, a table restricted to one row, and a milestone that may not depend on
// itself.
TEST_F(SchemaChecks, TableLevelRulesHold) {
  struct Case {
    const char* sql;
    // True when the statement must succeed, false when some constraint must stop it.
    bool ok;
  };
  // Runs in order on one database. Budget keys take 100 to 50000, with 99 and 50001 refused just
  // outside, and need a name after "budget:". pause takes 5 to 100, with 4 and 101 refused, and
  // reserve takes 0 but not 51. The updates rely on the migrated rows for pause and reserve, as an
  // UPDATE that matches no row would succeed and prove nothing. The two 'budget:video' inserts can
  // share a key because neither leaves a row.
  const Case cases[] = {
      {"INSERT INTO usage_rules VALUES ('budget:images', 100)", true},
      {"INSERT INTO usage_rules VALUES ('budget:audio', 50000)", true},
      {"INSERT INTO usage_rules VALUES ('budget:video', 99)", false},
      {"INSERT INTO usage_rules VALUES ('budget:video', 50001)", false},
      {"INSERT INTO usage_rules VALUES ('budget:', 500)", false},
      {"INSERT INTO usage_rules VALUES ('limit', 50)", false},
      {"INSERT INTO usage_rules VALUES (NULL, 50)", false},
      {"UPDATE usage_rules SET value = 4 WHERE key = 'pause'", false},
      {"UPDATE usage_rules SET value = 101 WHERE key = 'pause'", false},
      {"UPDATE usage_rules SET value = 5 WHERE key = 'pause'", true},
      {"UPDATE usage_rules SET value = 100 WHERE key = 'pause'", true},
      {"UPDATE usage_rules SET value = 51 WHERE key = 'reserve'", false},
      {"UPDATE usage_rules SET value = 0 WHERE key = 'reserve'", true},
      {"INSERT INTO db_retention_config (id) VALUES (2)", false},
      {"INSERT INTO milestone_dependencies (milestone_id, depends_on_milestone_id) "
       "VALUES ('m1', 'm1')",
       false},
  };
  for (const auto& c : cases) {
    const std::string error = exec_error(conn(), c.sql);
    // The refusals come from different constraints, for instance NOT NULL for the NULL key, so the
    // search is for the common ending "constraint failed". The branches need no braces, because
    // GoogleTest's macros are written to be usable as a single statement in an if.
    if (c.ok)
      EXPECT_EQ(error, "") << c.sql;
    else
      EXPECT_NE(error.find("constraint failed"), std::string::npos) << c.sql << ": " << error;
  }
}

// Shows that duplicates are really refused, table constraints and unique indexes alike. Plug-in
// installs need both: the table constraint includes role_id, and SQLite treats NULLs in a unique
// key as different, so two installs without a role would pass it. 'i5' repeats 'i4' without a role
// and is stopped by the partial index on plugin, agent and kind.
TEST_F(SchemaChecks, UniqueKeysRefuseSecondRows) {
  // All but the last clash with a seeded row on one key and use a new primary key or leave it to
  // be generated, so the refusal can be traced to that key. The milestone 'm3' gives no
  // stable_key, takes the value 'default' and so meets 'm1'. The decision 'dc2' has a new
  // decision_id but repeats the request key 'rk' within the same project.
  const char* refused[] = {
      "INSERT INTO projects (id, path, name) VALUES ('p2', '/work/p1', 'dup')",
      "INSERT INTO state_digest (project_id, section_key) VALUES ('p1', 'stack')",
      "INSERT INTO piece (id, project_id, kind) VALUES ('pc2', 'p1', 'auth')",
      "INSERT INTO publish_destination (id, project_id, kind, provider) "
      "VALUES ('d2', 'p1', 'web', 'cf_pages')",
      "INSERT INTO project_collaborators (id, project_id, email, role) "
      "VALUES ('pc2', 'p1', 'a@b.c', 'Member')",
      "INSERT INTO milestones (id, project_id) VALUES ('m3', 'p1')",
      "INSERT INTO worktree (id, project_id, kind, branch_or_sha, path) "
      "VALUES ('w2', 'p1', 'user', 'dev', '/w1')",
      "INSERT INTO gsd_stage_history (project_id, stage_id, origin, verb, phase, seat, command, "
      "agent_id, outcome, started_at) "
      "VALUES ('p1', 'st1', 'typed', 'v', 'ph', 's', '/gsd-x', 'claude', 'running', 2)",
      "INSERT INTO workspace_decision_log (decision_id, project_id, tool, item, kind, file_name, "
      "record_json, request_key, undo_deadline_ms, phase, created_at, updated_at) "
      "VALUES ('dc2', 'p1', 'art', 'it', 'approve', 'f', '{}', 'rk', 1, 'prepared', 1, 1)",
      "INSERT INTO plugin_installs (id, agent_id, plugin_id, command, kind, role_id) "
      "VALUES ('i2', 'claude', 'x', 'run', 'tool_bundle', 'coder')",
  };
  // The plug-in install refused last repeats this one exactly.
  EXPECT_EQ(exec_error(conn(),
                       "INSERT INTO plugin_installs (id, agent_id, plugin_id, command, kind, "
                       "role_id) VALUES ('i3', 'claude', 'x', 'run', 'tool_bundle', 'coder')"),
            "");
  // Must come after the install 'i3' above: the last statement, 'i2', clashes with that row and
  // not with the seed, whose install has no role and another kind.
  for (const char* sql : refused)
    EXPECT_NE(exec_error(conn(), sql).find("UNIQUE constraint failed"), std::string::npos) << sql;
  // One manifest may install several kinds for one agent.
  EXPECT_EQ(exec_error(conn(),
                       "INSERT INTO plugin_installs (id, agent_id, plugin_id, command, kind) "
                       "VALUES ('i4', 'claude', 'x', 'run', 'system_prompt_overlay')"),
            "");
  // The same install for the agent program itself (no role) is refused too.
  EXPECT_NE(exec_error(conn(),
                       "INSERT INTO plugin_installs (id, agent_id, plugin_id, command, kind) "
                       "VALUES ('i5', 'claude', 'x', 'run', 'system_prompt_overlay')")
                .find("UNIQUE constraint failed"),
            std::string::npos);
}

// Pins down the expression in the unique index on workspace_effects: one decision may have the
// same effect several times, provided each names a different asset. The decision ids used here
// differ from the seeded 'dc1', so the seeded effect plays no part.
TEST_F(SchemaChecks, EffectsAreUniquePerDecisionEffectAndAsset) {
  // Inserts one effect and returns the error text, or "" on success. The payload is placed between
  // single quotes, so it may contain double quotes but no single ones. The other fields are fixed,
  // leaving id, decision, effect and payload as the parts that vary.
  auto effect = [&](const char* id, const char* decision, const char* kind, const char* payload) {
    return exec_error(conn(), std::string("INSERT INTO workspace_effects (id, project_id, "
                                          "decision_id, effect, class, payload_json, due_at, "
                                          "state, updated_at) VALUES ('") +
                                  id + "', 'p1', '" + decision + "', '" + kind + "', 'T', '" +
                                  payload + "', 1, 'held', 1)");
  };
  // Takes the key batch, art-approve, a1. The next insert differs in the asset alone and is
  // accepted, which a key of decision and effect would have refused.
  EXPECT_EQ(effect("x1", "batch", "art-approve", R"({"asset":"a1"})"), "");
  EXPECT_EQ(effect("x2", "batch", "art-approve", R"({"asset":"a2"})"), "");
  // Has a new id but the same decision, effect and asset as the first insert, so it must be
  // refused.
  EXPECT_NE(effect("x3", "batch", "art-approve", R"({"asset":"a1"})"), "");
  // This payload has no asset. The insert after it changes the item and is still refused, so the
  // item is not part of the key. It also shows that a missing asset counts as one ordinary value,
  // because a NULL in the index would have let both rows in.
  EXPECT_EQ(effect("x4", "send", "code-send-back", R"({"item":"i1"})"), "");
  EXPECT_NE(effect("x5", "send", "code-send-back", R"({"item":"i2"})"), "");
  // A payload that is not JSON must be storable, so the index expression may not raise an error on
  // it.
  EXPECT_EQ(effect("x6", "bad", "art-request", "not json"), "");
  // Refused because unreadable JSON and an object without an asset give the same key for this
  // decision and effect.
  EXPECT_NE(effect("x7", "bad", "art-request", "{}"), "");
  // The same payload as the refused insert before it is accepted under another decision and
  // effect, so the key does not rest on the payload alone.
  EXPECT_EQ(effect("x8", "restore", "code-restore", "{}"), "");
}

// expected_tables() compares the defaults as text; here rows are inserted without those columns to
// see that the expressions give usable values.
TEST_F(SchemaChecks, DatabaseMadeDefaultsAreFilledIn) {
  // A second project is needed for the milestone below, which can then be selected by project_id
  // without meeting the seeded milestones.
  exec(conn(), "INSERT INTO projects (id, path, name) VALUES ('p2', '/work/p2', 'p2')");
  // The minute of tolerance allows for time passing between the insert and this query. The two
  // timestamps must still be exactly equal, because SQLite keeps "now" fixed while it runs a
  // single step of a statement, and one insert filled both.
  EXPECT_EQ(text(conn(),
                 "SELECT abs(created_at - unixepoch()) < 60 AND created_at = "
                 "last_opened_at FROM projects WHERE id = 'p2'"),
            "1");
  const std::regex hex32("[0-9a-f]{32}");
  // The seed gives no id for either table and puts one row in each, so the first row that text()
  // reads carries a generated id.
  for (const char* table : {"planning_ledger", "state_digest"})
    EXPECT_TRUE(std::regex_match(text(conn(), std::string("SELECT id FROM ") + table), hex32))
        << table;
  // The seeded milestones have ids of their own, so a further row is needed to see the default at
  // work.
  exec(conn(), "INSERT INTO milestones (project_id, stable_key) VALUES ('p2', 'k')");
  EXPECT_TRUE(
      std::regex_match(text(conn(), "SELECT id FROM milestones WHERE project_id = 'p2'"), hex32));
  // Reads the seeded row, which named just the project and the event type. GLOB gives 1 when
  // recorded_at has the shape of a date, a space and a time, so the three parts join to "system {}
  // 1". It checks the shape and not how recent the time is.
  EXPECT_EQ(text(conn(),
                 "SELECT actor || ' ' || payload_json || ' ' || "
                 "(recorded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                 "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]') FROM planning_ledger"),
            "system {} 1");
}

// Deletes the project and looks at what became of its rows in three ways: gone, kept unchanged, or
// kept with the link cleared. It depends on foreign keys being switched on for the connection, as
// SQLite declares but does not enforce them otherwise.
TEST_F(SchemaChecks, DeletingAProjectCascadesExactlyWhereDeclared) {
  // Adds rows to the tables that the seed leaves empty, in parent-before-child order. Without them
  // a count of zero after the delete would say nothing. The additional usage decision names the
  // project, unlike the seeded one, to show that a project_id without a foreign key holds nothing
  // back and removes nothing.
  exec(conn(), R"sql(
    INSERT INTO recent_paths (path, project_id) VALUES ('/work/p1', 'p1');
    INSERT INTO project_files (project_id, relative_path) VALUES ('p1', 'a.txt');
    INSERT INTO conversations (id, project_id, agent_id) VALUES ('cv1', 'p1', 'claude');
    INSERT INTO messages (id, conversation_id, role, agent_event_json)
        VALUES ('ms1', 'cv1', 'user', '{"type":"userMessage","data":{"text":"hello"}}');
    INSERT INTO agent_sessions (id, conversation_id, agent_id) VALUES ('as1', 'cv1', 'claude');
    INSERT INTO applied_diffs (id, conversation_id, message_id, file_path, pre_image)
        VALUES ('ad1', 'cv1', 'ms1', 'a.txt', '');
    INSERT INTO permission_rules (project_id, tool_name) VALUES ('p1', 'Edit');
    INSERT INTO custom_mcp_server_projects (server_id, project_id) VALUES ('s1', 'p1');
    INSERT INTO state_digest_pending (project_id, pending_diff_json) VALUES ('p1', '{}');
    INSERT INTO pipeline_snapshot (project_id, snapshot_json) VALUES ('p1', '{}');
    INSERT INTO user_input_queue (project_id, item_id, body, preview, position)
        VALUES ('p1', 'u1', 'b', 'p', 0);
    INSERT INTO keyframes (id, project_id, git_commit_sha, git_tree_sha, thumbnail_path)
        VALUES ('k1', 'p1', 'c', 't', 'th.png');
    INSERT INTO usage_decisions (kind, project_id, at) VALUES ('stop', 'p1', 2);
  )sql");
  // This single statement has to set off the whole chain; the test removes no child rows itself. A
  // foreign key without a delete action would make it fail instead.
  exec(conn(), "DELETE FROM projects WHERE id = 'p1'");

  // Each of these tables had a row belonging to p1, directly or through a parent. Some are reached
  // in two steps: messages and applied_diffs through conversations, publish_build through
  // publish_destination, and milestone_dependencies through milestones.
  for (const char* gone : {"project_files",
                           "conversations",
                           "messages",
                           "applied_diffs",
                           "permission_rules",
                           "project_state",
                           "custom_mcp_server_projects",
                           "planning_ledger",
                           "state_digest",
                           "state_digest_pending",
                           "pipeline_snapshot",
                           "user_input_queue",
                           "keyframes",
                           "piece",
                           "publish_destination",
                           "publish_build",
                           "comment",
                           "worktree",
                           "project_collaborators",
                           "milestones",
                           "milestone_dependencies",
                           "workspace_queue",
                           "art_generations",
                           "art_target_provenance"})
    EXPECT_EQ(text(conn(), std::string("SELECT count(*) FROM ") + gone), "0") << gone;
  // These tables declare no foreign key to projects, so their seeded row remains, even where it
  // still names the deleted project. custom_mcp_servers belongs to no project: the server stays
  // while its link in custom_mcp_server_projects goes. An exact count of 1 would also show up a
  // duplicated row.
  for (const char* kept :
       {"activity_event", "discover_listing", "gsd_stage_history", "autonomous_acts", "night_log",
        "workspace_effects", "workspace_decision_log", "workspace_decision_batch_items",
        "workspace_control_log", "workspace_steer_acts", "workspace_auto_approve",
        "custom_mcp_servers"})
    EXPECT_EQ(text(conn(), std::string("SELECT count(*) FROM ") + kept), "1") << kept;
  // Two rows are the seeded decision without a project and the one added above for p1, so neither
  // was removed.
  EXPECT_EQ(text(conn(), "SELECT count(*) FROM usage_decisions"), "2");
  EXPECT_EQ(text(conn(), "SELECT coalesce(project_id, 'NULL') FROM recent_paths"), "NULL");
  // The link is cleared in two steps: deleting the project deletes the conversation, and that in
  // turn sets the session's conversation_id to NULL, so the session row outlives both.
  EXPECT_EQ(text(conn(), "SELECT coalesce(conversation_id, 'NULL') FROM agent_sessions"), "NULL");
}

}  // namespace
}  // namespace qb::test::schema

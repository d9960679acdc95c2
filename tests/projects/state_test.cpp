/*
 * Tests the stored view state of a project and the library list through the commands, against a
 * database with three projects. Reading a state first inserts a default row if there is none and
 * then selects it, so a read can fail in either step, and the error names the one that did. The
 * tests compare the reply with the table itself to tell what is stored from what is only converted
 * on the way out.
 */
#include "projects/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "projects_command_fixture.h"

namespace qb::projects {
namespace {

class ProjectStateTest : public test_support::ProjectsCommandFixture {
 protected:
  // The base SetUp must run first, as exec needs its database. No state rows are inserted, so each
  // test decides whether a project starts with one.
  void SetUp() override {
    ProjectsCommandFixture::SetUp();
    exec(
        "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one'), "
        "('p2', 'Two', '/tmp/two'), ('p3', 'Three', '/tmp/three')");
  }
};

// The second read must return the same text, timestamps included, which shows that the row was
// reused and not written again.
TEST_F(ProjectStateTest, AMissingRowIsSeededOnceAndRepliedKeyByKey) {
  const std::string first = ok_of("project_state_get", R"({"projectId":"p1"})");
  const std::string created = text("SELECT created_at FROM project_state WHERE project_id = 'p1'");
  // The doubled braces are fmt's escape for literal ones, and {0} puts the same stored time into
  // createdAt and updatedAt, which are equal on a new row.
  EXPECT_EQ(
      first,
      fmt::format(
          R"({{"projectId":"p1","workspaceView":"chat","device":"web","runtime":"web","mode":"developer","timeMachineExpanded":0,"terminalExpanded":0,"conversationWidth":440,"deviceFrame":"web","inspectEnabled":0,"createdAt":"{0}","updatedAt":"{0}","selectedPieceId":null,"autoStartPreview":1,"permissionLevel":"careful","autonomousConfirmed":0,"modelStrategy":"smart","modelTierPrefsJson":"{{}}","nightMode":0}})",
          created));
  EXPECT_EQ(ok_of("project_state_get", R"({"projectId":"p1"})"), first);
  EXPECT_EQ(count("SELECT count(*) FROM project_state"), 1);
}

TEST_F(ProjectStateTest, TheSeedLeavesAnExistingRowAloneAndStoredValuesComeBackAsStored) {
  // The columns not named here take the table's defaults, which is where "developer" and the auto
  // start value 1 below come from.
  exec(
      "INSERT INTO project_state (project_id, conversation_width, selected_piece_id, "
      "night_mode, permission_level, model_strategy) VALUES ('p2', 700, 'piece-9', 1, "
      "'autonomous', 'economy-alloy')");
  EXPECT_EQ(ok_of("project_state_seed_defaults", R"({"projectId":"p2"})"), "null");
  auto row = json::from_value<ProjectStateRow>(
      json::parse(ok_of("project_state_get", R"({"projectId":"p2"})")).value());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->conversation_width, 700);
  EXPECT_EQ(row->selected_piece_id, "piece-9");
  EXPECT_EQ(row->night_mode, 1);
  EXPECT_EQ(row->mode, "developer");
  EXPECT_EQ(row->permission_level, "autonomous");
  EXPECT_EQ(row->model_strategy, "economy-alloy");
  EXPECT_EQ(row->auto_start_preview, 1);
}

TEST_F(ProjectStateTest, AViewOutsideTheKnownOnesReadsAsChat) {
  // The table's CHECK would refuse 'gallery', so checking is switched off for this one insert. The
  // setting belongs to the connection and must be switched back on before the pool hands it out
  // again.
  ASSERT_TRUE(pool_.run_sync([](db::Connection& c) -> Result<void> {
    TRY(c.exec("PRAGMA ignore_check_constraints = ON"));
    TRY(c.exec("INSERT INTO project_state (project_id, workspace_view) VALUES ('p3', 'gallery')"));
    return c.exec("PRAGMA ignore_check_constraints = OFF");
  }));
  auto row = json::from_value<ProjectStateRow>(
      json::parse(ok_of("project_state_get", R"({"projectId":"p3"})")).value());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->workspace_view, "chat");
  // The fallback to "chat" happens only in the reply; the stored value is not repaired.
  EXPECT_EQ(text("SELECT workspace_view FROM project_state WHERE project_id = 'p3'"), "gallery");
}

TEST_F(ProjectStateTest, FailuresCarryTheirStatementPrefix) {
  // OR IGNORE does not cover foreign key violations, so seeding a row for an unknown project fails
  // instead of being skipped.
  EXPECT_EQ(error_of("project_state_get", R"({"projectId":"nobody"})"),
            "INSERT OR IGNORE project_state: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT count(*) FROM project_state"), 0);
  // The seed does not need this column, so the insert succeeds and the error comes from the
  // select, with the column's name in its prefix.
  exec("ALTER TABLE project_state DROP COLUMN night_mode");
  EXPECT_EQ(error_of("project_state_get", R"({"projectId":"p1"})"),
            "SELECT project_state.night_mode: no such column: night_mode");
  registry_->pools.clear();
  EXPECT_EQ(error_of("project_state_get", R"({"projectId":"p1"})"),
            "quillbark.db connection not initialized");
  EXPECT_EQ(error_of("projects_list_extended", "{}"), "quillbark.db connection not initialized");
}

TEST_F(ProjectStateTest, TheLibraryListsEveryProjectNewestFirstWithItsArchiveFlag) {
  // Sets known times for all rows first, since the order of the list depends on them: 50, 20 and 0
  // give p2, p3, p1.
  exec("UPDATE projects SET last_active_at = 0");
  exec("UPDATE projects SET last_active_at = 50, template = 'Platformer' WHERE id = 'p2'");
  exec("UPDATE projects SET last_active_at = 20 WHERE id = 'p3'");
  EXPECT_EQ(ok_of("project_set_archived", R"({"projectId":"p3","archived":true})"), "null");
  // Archiving an archived project again is not an error. The flag does not move p3 in the list or
  // hide it.
  EXPECT_EQ(ok_of("project_set_archived", R"({"projectId":"p3","archived":true})"), "null");
  EXPECT_EQ(
      ok_of("projects_list_extended", "{}"),
      R"([{"id":"p2","path":"/tmp/two","name":"Two","lastActiveAtSeconds":50,"template":"Platformer","archived":false},)"
      R"({"id":"p3","path":"/tmp/three","name":"Three","lastActiveAtSeconds":20,"template":null,"archived":true},)"
      R"({"id":"p1","path":"/tmp/one","name":"One","lastActiveAtSeconds":0,"template":null,"archived":false}])");
  EXPECT_EQ(ok_of("project_set_archived", R"({"projectId":"p3","archived":false})"), "null");
  EXPECT_EQ(count("SELECT archived FROM projects WHERE id = 'p3'"), 0);

  EXPECT_EQ(error_of("project_set_archived", R"({"projectId":"ghost","archived":true})"),
            "project not found: ghost");
  // Only a real JSON boolean is accepted: "yes", 1 and a missing key are each refused.
  for (const char* bad : {R"({"projectId":"p1","archived":"yes"})",
                          R"({"projectId":"p1","archived":1})", R"({"projectId":"p1"})"})
    EXPECT_TRUE(error_of("project_set_archived", bad).starts_with("invalid args `archived`"))
        << bad;
  // p3 was restored above, so any archived row here would be p1, changed by a refused call.
  EXPECT_EQ(count("SELECT count(*) FROM projects WHERE archived = 1"), 0);

  exec("DELETE FROM projects");
  EXPECT_EQ(ok_of("projects_list_extended", "{}"), "[]");
}

}  // namespace
}  // namespace qb::projects

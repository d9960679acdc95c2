/*
 * Tests the commands that each change one field of a project's view state. A setter converts or
 * checks its value, updates the existing row and its updated_at, and replies null. Widths,
 * strategies and tier preferences are forced into an accepted value, while unknown views, device
 * frames and modes are refused with an error. The tests read the column directly after a call, or
 * use project_state_get to compare the whole row.
 */
#include "projects/view_state_setters.h"

#include <gtest/gtest.h>

#include "projects_command_fixture.h"

namespace qb::projects {
namespace {

class ViewStateSetterTest : public test_support::ProjectsCommandFixture {
 protected:
  void SetUp() override {
    ProjectsCommandFixture::SetUp();
    exec("INSERT INTO projects (id, path, name) VALUES ('p1', '/tmp/p1', 'P')");
    // Reading the state is what creates the row; the setters only update, so without this call
    // they would have nothing to change.
    ok_of("project_state_get", R"({"projectId":"p1"})");
    // Moves both times far into the past, so that a new updated_at differs even if the test
    // finishes within the same second.
    exec("UPDATE project_state SET created_at = '2020-01-01 00:00:00', updated_at = "
         "'2020-01-01 00:00:00'");
  }
  // The name is pasted into the SELECT, so any SQL expression over the row works too. A NULL comes
  // back as the text "<null>".
  std::string column(const std::string& name) {
    return text("SELECT " + name + " FROM project_state WHERE project_id = 'p1'");
  }
  // value_args is raw JSON that follows the project id, without a leading comma or the closing
  // brace.
  std::string set(const std::string& command, const std::string& value_args) {
    return ok_of(command, R"({"projectId":"p1",)" + value_args + "}");
  }
};

TEST_F(ViewStateSetterTest, EachSetterConvertsItsValueIntoItsColumn) {
  struct Case {
    const char* command;
    const char* args;
    const char* column;
    const char* stored;
  };
  // Widths are clamped to 320..900: 100 becomes 320, 641 stays and 5000 becomes 900. A strategy
  // that is not matched exactly is stored as "max", so "Smart" does not become "smart". Tier
  // preferences are kept character for character, spaces included, if they parse as one JSON
  // object, and become "{}" otherwise. For the piece, an empty string is stored as such, while
  // null and a missing key both clear it; "pc-2" stands between those two so that the second
  // clearing has something to remove.
  const Case cases[] = {
      {"project_state_set_conversation_width", R"("width":100)", "conversation_width", "320"},
      {"project_state_set_conversation_width", R"("width":-7)", "conversation_width", "320"},
      {"project_state_set_conversation_width", R"("width":641)", "conversation_width", "641"},
      {"project_state_set_conversation_width", R"("width":900)", "conversation_width", "900"},
      {"project_state_set_conversation_width", R"("width":5000)", "conversation_width", "900"},
      {"project_state_set_device_frame", R"("frame":"tablet")", "device_frame", "tablet"},
      {"project_state_set_inspect_enabled", R"("enabled":true)", "inspect_enabled", "1"},
      {"project_state_set_auto_start_preview", R"("enabled":false)", "auto_start_preview", "0"},
      {"project_state_set_terminal_expanded", R"("expanded":true)", "terminal_expanded", "1"},
      {"project_state_set_time_machine_expanded", R"("expanded":true)", "time_machine_expanded",
       "1"},
      {"project_state_set_time_machine_expanded", R"("expanded":false)",
       "time_machine_expanded", "0"},
      {"project_state_set_model_strategy", R"("strategy":"economy-alloy")", "model_strategy",
       "economy-alloy"},
      {"project_state_set_model_strategy", R"("strategy":"Smart")", "model_strategy", "max"},
      {"project_state_set_model_strategy", R"("strategy":"turbo")", "model_strategy", "max"},
      {"project_state_set_model_strategy", R"("strategy":"")", "model_strategy", "max"},
      {"project_state_set_model_tier_prefs", R"("prefsJson":"{ \"claude\" :  {\"max\":\"m\"} }")",
       "model_tier_prefs_json", R"({ "claude" :  {"max":"m"} })"},
      {"project_state_set_model_tier_prefs", R"("prefsJson":"[]")", "model_tier_prefs_json",
       "{}"},
      {"project_state_set_model_tier_prefs", R"("prefsJson":"null")", "model_tier_prefs_json",
       "{}"},
      {"project_state_set_model_tier_prefs", R"("prefsJson":"\"x\"")", "model_tier_prefs_json",
       "{}"},
      {"project_state_set_model_tier_prefs", R"("prefsJson":"{")", "model_tier_prefs_json", "{}"},
      {"project_state_set_model_tier_prefs", R"("prefsJson":"{} {}")", "model_tier_prefs_json",
       "{}"},
      {"project_state_set_selected_piece_id", R"("pieceId":"")", "selected_piece_id", ""},
      {"project_state_set_selected_piece_id", R"("pieceId":"pc-1")", "selected_piece_id", "pc-1"},
      {"project_state_set_selected_piece_id", R"("pieceId":null)", "selected_piece_id", "<null>"},
      {"project_state_set_selected_piece_id", R"("pieceId":"pc-2")", "selected_piece_id", "pc-2"},
      {"project_state_set_selected_piece_id", R"("other":1)", "selected_piece_id", "<null>"},
      {"project_state_set_mode", R"("mode":"mentor")", "mode", "mentor"},
  };
  for (const auto& c : cases) {
    // Turned back for each case, otherwise the time written by an earlier setter would satisfy the
    // check below.
    exec("UPDATE project_state SET updated_at = '2020-01-01 00:00:00'");
    EXPECT_EQ(set(c.command, c.args), "null") << c.command << " " << c.args;
    EXPECT_EQ(column(c.column), c.stored) << c.command << " " << c.args;
    EXPECT_NE(column("updated_at"), "2020-01-01 00:00:00") << c.command;
  }
  for (const char* view :
       {"chat", "course", "preview", "pieces", "memory", "health", "design", "bible", "art"}) {
    EXPECT_EQ(set("project_state_set_workspace_view", std::string(R"("view":")") + view + "\""),
              "null");
    // Read through the command because project_state_get turns an unknown view into "chat": this
    // shows that each view that can be set is also known to the reader.
    EXPECT_NE(ok_of("project_state_get", R"({"projectId":"p1"})")
                  .find(std::string(R"("workspaceView":")") + view + "\""),
              std::string::npos)
        << view;
  }
  EXPECT_EQ(column("created_at"), "2020-01-01 00:00:00");
}

TEST_F(ViewStateSetterTest, RefusedValuesChangeNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"projectId":"p1","view":"Chat"})",
       "invalid workspace_view 'Chat'; expected one of "
       "chat/course/preview/pieces/memory/health/design/bible/art (T-13-05 layer 1 rejection)"},
      {R"({"projectId":"p1","view":" chat"})",
       "invalid workspace_view ' chat'; expected one of "
       "chat/course/preview/pieces/memory/health/design/bible/art (T-13-05 layer 1 rejection)"},
      {R"({"projectId":"p1","frame":"mobile"})",
       "invalid device_frame 'mobile'; expected one of web/phone/tablet/desktop (T-14-02 layer 1 "
       "rejection)"},
      {R"({"projectId":"p1","mode":"Developer"})",
       "invalid conversation mode 'Developer'; expected one of developer/plain/mentor (Phase 17 "
       "CHAT-02 rejection)"},
  };
  // Matched with cases by index, so both arrays must keep the same order and length. The first
  // command appears twice, once for wrong case and once for a leading space.
  const char* commands[] = {"project_state_set_workspace_view", "project_state_set_workspace_view",
                            "project_state_set_device_frame", "project_state_set_mode"};
  const std::string before = ok_of("project_state_get", R"({"projectId":"p1"})");
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(error_of(commands[i], cases[i].first), cases[i].second) << cases[i].first;
  // The width must be a whole number: 480.5 is refused, not rounded, although it lies within the
  // range.
  EXPECT_FALSE(call("project_state_set_conversation_width", R"({"projectId":"p1","width":480.5})")
                   .ok);
  // The whole reply is compared, updatedAt included, so a refused call may not even touch the
  // time.
  EXPECT_EQ(ok_of("project_state_get", R"({"projectId":"p1"})"), before);
}

TEST_F(ViewStateSetterTest, TheConfirmationLeavesThePermissionAndARowIsNeverCreated) {
  // Gives both neighbouring columns values other than their defaults, so that a setter that reset
  // them would be noticed.
  exec("UPDATE project_state SET permission_level = 'autonomous', night_mode = 1");
  EXPECT_EQ(set("project_state_set_autonomous_confirmed", R"("confirmed":true)"), "null");
  EXPECT_EQ(column("autonomous_confirmed || '|' || permission_level || '|' || night_mode"),
            "1|autonomous|1");

  exec("INSERT INTO projects (id, path, name) VALUES ('p2', '/tmp/p2', 'Q')");
  // p2 has a project but no state row, so the update matches nothing. That still counts as
  // success, and the value is dropped.
  EXPECT_EQ(ok_of("project_state_set_conversation_width", R"({"projectId":"p2","width":700})"),
            "null");
  EXPECT_EQ(count("SELECT count(*) FROM project_state WHERE project_id = 'p2'"), 0);
  // This read creates the row with its defaults; the width of 700 sent earlier must not reappear
  // in it.
  EXPECT_NE(ok_of("project_state_get", R"({"projectId":"p2"})").find(R"("conversationWidth":)"),
            std::string::npos);
  EXPECT_NE(text("SELECT conversation_width FROM project_state WHERE project_id = 'p2'"), "700");
}

}  // namespace
}  // namespace qb::projects

/*
 * Exercises the piece commands, which keep a row for a project and kind. Upsert creates the row or
 * refreshes it, the setters change single columns and reply null, and get or list shows the
 * result. Because setters say nothing about what they changed, the tests read the row again after
 * calling them. Kinds and states are checked against fixed sets before the database is touched,
 * while an unknown project is caught by the foreign key.
 */
#include "projects/game_services.h"

#include <gtest/gtest.h>

#include "projects_command_fixture.h"
#include "util/json/parse.h"

namespace qb::projects {
namespace {

class PiecesTest : public test_support::ProjectsCommandFixture {
 protected:
  void SetUp() override {
    ProjectsCommandFixture::SetUp();
    // Pieces refer to their project by foreign key, so p1 must exist before an upsert can succeed.
    exec("INSERT INTO projects (id, path, name) VALUES ('p1', '/tmp/p1', 'P')");
  }
  // Suits commands that reply with a whole row, here upsert and get; a setter's null would not
  // convert to a row.
  PieceRow piece(const std::string& command, const std::string& args) {
    auto value = json::parse(ok_of(command, args));
    auto row = json::from_value<PieceRow>(value.value());
    EXPECT_TRUE(row) << command << " " << args;
    return row.value_or(PieceRow{});
  }
  // Further members are appended as raw text and need a leading comma: args("auth",
  // R"(,"state":"live")") adds a state after the kind.
  std::string args(const std::string& kind, const std::string& more = "") {
    return R"({"projectId":"p1","kind":")" + kind + "\"" + more + "}";
  }
};

TEST_F(PiecesTest, UpsertMakesTheRowOnceAndKeepsItWhole) {
  PieceRow first = piece("piece_upsert", args("auth"));
  EXPECT_EQ(first.project_id, "p1");
  EXPECT_EQ(first.kind, "auth");
  EXPECT_EQ(first.state, "unset");
  EXPECT_FALSE(first.provider);
  EXPECT_EQ(first.config_json, "{}");

  EXPECT_EQ(ok_of("piece_set_state", args("auth", R"(,"state":"live")")), "null");
  EXPECT_EQ(ok_of("piece_set_provider", args("auth", R"(,"provider":"clerk")")), "null");
  EXPECT_EQ(ok_of("piece_patch_config", args("auth", R"(,"configJson":"abc")")), "null");
  // Backdating the row makes the refresh visible even when both upserts run within the same
  // second.
  exec("UPDATE piece SET updated_at = '2020-01-01 00:00:00'");
  PieceRow again = piece("piece_upsert", args("auth"));
  // The second upsert keeps the id, the creation time and the three values set in between; just
  // updated_at moves. The config "abc" also shows that the patch command does not demand JSON.
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_NE(again.updated_at, "2020-01-01 00:00:00");
  EXPECT_EQ(again.state, "live");
  EXPECT_EQ(again.provider, "clerk");
  EXPECT_EQ(again.config_json, "abc");

  // A single space is kept as a provider, but an empty string clears it to null. There is no
  // trimming.
  EXPECT_EQ(ok_of("piece_set_provider", args("auth", R"(,"provider":" ")")), "null");
  EXPECT_EQ(piece("piece_get", args("auth")).provider, " ");
  EXPECT_EQ(ok_of("piece_set_provider", args("auth", R"(,"provider":"")")), "null");
  EXPECT_EQ(ok_of("piece_get", args("auth")).find(R"("provider":null)") != std::string::npos,
            true);
  EXPECT_EQ(ok_of("piece_set_state", args("auth", R"(,"state":"unset")")), "null");
  EXPECT_EQ(piece("piece_get", args("auth")).state, "unset");
}

TEST_F(PiecesTest, ListsInTheKindsTextOrderAndGoWithTheirProject) {
  // Creation order differs from text order: autotest is made last but must be listed second, right
  // after auth.
  for (const char* kind :
       {"auth", "database", "payments", "email", "storage", "push", "cron", "autotest"})
    piece("piece_upsert", args(kind));
  auto listed = json::parse(ok_of("piece_list_by_project", R"({"projectId":"p1"})"));
  ASSERT_TRUE(listed);
  std::string kinds;
  for (const auto& row : listed->as_array())
    kinds += std::string(row.as_object().at("kind").as_string()) + " ";
  EXPECT_EQ(kinds, "auth autotest cron database email payments push storage ");
  EXPECT_EQ(ok_of("piece_list_by_project", R"({"projectId":"nobody"})"), "[]");

  // Deleting a piece takes the eight rows to seven and leaves the project's stored selection
  // alone.
  exec("INSERT INTO project_state (project_id, selected_piece_id) VALUES ('p1', 'sel')");
  EXPECT_EQ(ok_of("piece_delete", args("cron")), "null");
  EXPECT_EQ(count("SELECT count(*) FROM piece WHERE project_id = 'p1'"), 7);
  EXPECT_EQ(text("SELECT selected_piece_id FROM project_state"), "sel");
  // Nothing deletes the pieces directly here, so the count of zero comes from the project's
  // deletion cascading to them.
  exec("DELETE FROM projects WHERE id = 'p1'");
  EXPECT_EQ(count("SELECT count(*) FROM piece"), 0);
}

TEST_F(PiecesTest, RefusalsAndMissingRows) {
  const std::string bad_kind =
      "invalid piece kind '{}'; expected one of "
      "auth/database/payments/email/storage/push/cron/autotest (T-15-03 layer 1 rejection)";
  // Puts the refused kind in place of the two-character {} mark, spaces and case included, since
  // the message quotes it unchanged.
  auto kind_text = [&](const std::string& kind) {
    std::string t = bad_kind;
    t.replace(t.find("{}"), 2, kind);
    return t;
  };
  // Kinds must match exactly, without trimming or case folding. The third entry also has an
  // invalid state but gets the kind message, so the kind is checked first.
  const std::pair<std::string, std::string> cases[] = {
      {"piece_upsert", args("Auth")},
      {"piece_get", args(" auth")},
      {"piece_set_state", args("auth ", R"(,"state":"done")")},
      {"piece_set_provider", args("AUTH", R"(,"provider":"x")")},
      {"piece_patch_config", args("mail", R"(,"configJson":"{}")")},
      {"piece_delete", args("")},
  };
  for (const auto& [command, a] : cases) {
    auto kind = json::parse(a)->as_object().at("kind").as_string();
    EXPECT_EQ(error_of(command, a), kind_text(std::string(kind))) << command;
  }
  EXPECT_EQ(error_of("piece_set_state", args("auth", R"(,"state":"Live")")),
            "invalid piece state 'Live'; expected one of unset/setup/live (T-15-03 layer 1 "
            "rejection)");
  EXPECT_EQ(count("SELECT count(*) FROM piece"), 0);

  // Reading a missing row is an error, whereas the setters and delete below treat it as a
  // successful change of nothing and do not create it.
  EXPECT_EQ(error_of("piece_get", args("push")), "SELECT piece (get): Query returned no rows");
  for (const auto& [command, more] :
       std::initializer_list<std::pair<const char*, const char*>>{
           {"piece_set_state", R"(,"state":"setup")"},
           {"piece_set_provider", R"(,"provider":"x")"},
           {"piece_patch_config", R"(,"configJson":"x")"},
           {"piece_delete", ""}})
    EXPECT_EQ(ok_of(command, args("push", more)), "null") << command;
  EXPECT_EQ(count("SELECT count(*) FROM piece"), 0);

  // The kind is valid, so this request reaches the insert. Just the prefix and the constraint's
  // name are compared, as the remaining wording belongs to SQLite.
  const std::string orphan = error_of("piece_upsert", R"({"projectId":"nobody","kind":"auth"})");
  EXPECT_EQ(orphan.rfind("UPSERT piece: ", 0), 0u) << orphan;
  EXPECT_NE(orphan.find("FOREIGN KEY"), std::string::npos) << orphan;
}

}  // namespace
}  // namespace qb::projects

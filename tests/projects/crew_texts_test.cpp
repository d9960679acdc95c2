/*
 * Sends crew text commands for a project and compares their replies with the projects table and
 * the dispatcher's generation counter. Texts go in and come back unparsed. A successful rules
 * write must raise the counter by one, while a failed write must leave it alone, so each test
 * reads the counter before it acts.
 */
#include "projects/crew_texts.h"

#include <gtest/gtest.h>

#include "projects_command_fixture.h"

namespace qb::projects {
namespace {

class CrewTextsTest : public test_support::ProjectsCommandFixture {
 protected:
  void SetUp() override {
    ProjectsCommandFixture::SetUp();
    exec("INSERT INTO projects (id, path, name) VALUES ('p1', '/tmp/p1', 'P')");
  }
};

TEST_F(CrewTextsTest, TheTextsAreStoredAsSentAndTheRulesRefreshTheDispatcher) {
  const std::uint64_t generation = dispatch_->config_generation("p1");
  // The text is deliberately not JSON: the setter accepts it, and the column must hold the same
  // characters.
  EXPECT_EQ(ok_of("project_set_handoff_rules", R"({"projectId":"p1","rulesJson":"not json {"})"),
            "null");
  EXPECT_EQ(text("SELECT handoff_rules_json FROM projects WHERE id = 'p1'"), "not json {");
  EXPECT_EQ(dispatch_->config_generation("p1"), generation + 1);

  // Replies are JSON themselves, so the stored text {} comes back as a quoted string, with inner
  // quotes escaped.
  EXPECT_EQ(ok_of("project_get_role_charters", R"({"projectId":"p1"})"), R"("{}")");
  EXPECT_EQ(ok_of("project_set_role_charters",
                  R"({"projectId":"p1","chartersJson":"{\"coder\": \"Be brief.\"}"})"),
            "null");
  EXPECT_EQ(ok_of("project_get_role_charters", R"({"projectId":"p1"})"),
            R"("{\"coder\": \"Be brief.\"}")");
  EXPECT_EQ(ok_of("project_set_role_charters", R"({"projectId":"p1","chartersJson":"{}"})"),
            "null");
  EXPECT_EQ(ok_of("project_get_role_charters", R"({"projectId":"p1"})"), R"("{}")");

  // No row: the setters change nothing, the getter says so.
  EXPECT_EQ(ok_of("project_set_role_charters", R"({"projectId":"nobody","chartersJson":"x"})"),
            "null");
  EXPECT_EQ(error_of("project_get_role_charters", R"({"projectId":"nobody"})"),
            "SELECT projects.role_charters_json: Query returned no rows");
}

TEST_F(CrewTextsTest, AFailedRulesWriteKeepsTheDispatcherEntry) {
  // The trigger makes SQLite abort the UPDATE itself, so the command fails at the write and not
  // while checking its arguments.
  exec("CREATE TRIGGER no_rules BEFORE UPDATE OF handoff_rules_json ON projects "
       "BEGIN SELECT RAISE(ABORT, 'rules are frozen'); END");
  const std::uint64_t generation = dispatch_->config_generation("p1");
  const std::string refusal =
      error_of("project_set_handoff_rules", R"({"projectId":"p1","rulesJson":"{}"})");
  // A result of 0 from rfind with start 0 means the message begins with this prefix.
  EXPECT_EQ(refusal.rfind("UPDATE projects.handoff_rules_json: ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("rules are frozen"), std::string::npos) << refusal;
  EXPECT_EQ(dispatch_->config_generation("p1"), generation);
}

}  // namespace
}  // namespace qb::projects

/*
 * Tests a project's mode settings and its collaborator list through the commands. Getters answer
 * with the row's value or a default when there is no row; setters accept exact members of a fixed
 * set and ignore unknown projects. Collaborators are keyed by email, so sending one again updates
 * the row. After writes, the tests compare the columns as well as the replies, since a successful
 * setter just says null.
 */
#include "projects/modes.h"

#include <gtest/gtest.h>

#include "projects_command_fixture.h"

namespace qb::projects {
namespace {

class ModesTest : public test_support::ProjectsCommandFixture {
 protected:
  void SetUp() override {
    ProjectsCommandFixture::SetUp();
    // The tier max differs from the fallback standard, so the getter test can tell a value read
    // from the row from a default.
    exec("INSERT INTO projects (id, path, name, quality_tier) VALUES ('p1', '/tmp/p1', 'P', "
         "'max')");
  }
};

TEST_F(ModesTest, GettersReadTheRowElseTheDefault) {
  // Deploy mode and project kind are not set on p1, and their replies equal those for a missing
  // project; the tier is the one that differs between the two.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"project_get_quality_tier", "p1", R"("max")"},
      {"project_get_deploy_mode", "p1", R"("local")"},
      {"project_get_project_kind", "p1", R"("web")"},
      {"project_get_quality_tier", "nobody", R"("standard")"},
      {"project_get_deploy_mode", "nobody", R"("local")"},
      {"project_get_project_kind", "nobody", R"("web")"},
  };
  for (const auto& [command, id, reply] : cases)
    EXPECT_EQ(ok_of(command, std::string(R"({"projectId":")") + id + R"("})"), reply)
        << command << " " << id;
}

TEST_F(ModesTest, SettersTakeOnlyMembersOfTheirSet) {
  struct Case {
    const char* command;
    const char* args;
    const char* refusal;  // nullptr: stored
    const char* column;
    const char* stored;
  };
  // The cases build on each other in this order. After "web" is stored, refusing "Web" must leave
  // "web" in the column, so the expected value of a refused case is that of the case before it.
  const Case cases[] = {
      {"project_set_deploy_mode", R"({"projectId":"p1","deployMode":"web"})", nullptr,
       "deploy_mode", "web"},
      {"project_set_deploy_mode", R"({"projectId":"p1","deployMode":"Web"})",
       R"(invalid deploy_mode 'Web': must be one of ["local", "web"])", "deploy_mode", "web"},
      {"project_set_project_kind", R"({"projectId":"p1","projectKind":"unreal"})", nullptr,
       "project_kind", "unreal"},
      {"project_set_project_kind", R"({"projectId":"p1","projectKind":"mobile"})",
       R"(invalid project_kind 'mobile': must be one of ["web", "unreal", "other"])",
       "project_kind", "unreal"},
      // No row: nothing changes and nothing is refused.
      {"project_set_project_kind", R"({"projectId":"nobody","projectKind":"other"})", nullptr,
       "project_kind", "unreal"},
  };
  for (const auto& c : cases) {
    if (c.refusal == nullptr) {
      EXPECT_EQ(ok_of(c.command, c.args), "null") << c.args;
    } else {
      EXPECT_EQ(error_of(c.command, c.args), c.refusal) << c.args;
    }
    // The column is read after refusals too, which proves that a refused value was not stored.
    EXPECT_EQ(text(std::string("SELECT ") + c.column + " FROM projects WHERE id = 'p1'"),
              c.stored)
        << c.args;
  }
  EXPECT_EQ(ok_of("project_get_deploy_mode", R"({"projectId":"p1"})"), R"("web")");
  // Leaving out the mode is an error rather than a reset to the default; the exact wording is left
  // open.
  EXPECT_NE(error_of("project_set_deploy_mode", R"({"projectId":"p1"})"), "");
}

TEST_F(ModesTest, CollaboratorsAreUpsertedByEmailAndListedOldestFirst) {
  // The third role fails on its lower-case letter. The two valid entries before it must not be
  // stored either, so a list is accepted whole or not at all.
  EXPECT_EQ(error_of("project_collaborators_set",
                     R"({"projectId":"p1","collaborators":[{"email":"a@x","role":"Admin"},)"
                     R"({"email":"b@x","role":"Member"},{"email":"c@x","role":"admin"}]})"),
            "invalid collaborator role: must be Admin or Member");
  EXPECT_EQ(count("SELECT count(*) FROM project_collaborators"), 0);

  EXPECT_EQ(ok_of("project_collaborators_set",
                  R"({"projectId":"p1","collaborators":[{"email":"zed@x","role":"Admin"},)"
                  R"({"email":"amy@x","role":"Member"}]})"),
            "null");
  // Equal, old times make two things visible: whether an update keeps created_at, and how a tie is
  // ordered. The entry added afterwards gets a later time and so must come last.
  exec("UPDATE project_collaborators SET created_at = 100");
  const std::string first_id = text("SELECT id FROM project_collaborators WHERE email = 'zed@x'");
  // The address new@x occurs twice in one list. It becomes a single row, and the later role,
  // Admin, wins.
  EXPECT_EQ(ok_of("project_collaborators_set",
                  R"({"projectId":"p1","collaborators":[{"email":"zed@x","role":"Member"},)"
                  R"({"email":"new@x","role":"Member"},{"email":"new@x","role":"Admin"}]})"),
            "null");
  // An empty list removes nobody: the command adds and updates but does not replace the stored
  // set.
  EXPECT_EQ(ok_of("project_collaborators_set", R"({"projectId":"p1","collaborators":[]})"),
            "null");
  // The row for zed@x keeps its id and time while its role changes from Admin to Member.
  EXPECT_EQ(text("SELECT id || '|' || role || '|' || created_at FROM project_collaborators "
                 "WHERE email = 'zed@x'"),
            first_id + "|Member|100");
  const std::string amy = text("SELECT id FROM project_collaborators WHERE email = 'amy@x'");
  const std::string zed = first_id;
  const std::string fresh = text("SELECT id FROM project_collaborators WHERE email = 'new@x'");
  // Amy precedes zed although zed was sent first, since both have time 100 and the tie does not
  // follow sending order. Ids are taken from the table because they are generated.
  EXPECT_EQ(ok_of("project_collaborators_list", R"({"projectId":"p1"})"),
            R"([{"id":")" + amy + R"(","email":"amy@x","role":"Member","status":"pending"},)" +
                R"({"id":")" + zed + R"(","email":"zed@x","role":"Member","status":"pending"},)" +
                R"({"id":")" + fresh + R"(","email":"new@x","role":"Admin","status":"pending"}])");
  EXPECT_EQ(ok_of("project_collaborators_list", R"({"projectId":"nobody"})"), "[]");
}

}  // namespace
}  // namespace qb::projects

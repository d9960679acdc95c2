#include "projects/create.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "projects/project_record.h"
#include "projects_command_fixture.h"
#include "support/scoped_env.h"

namespace qb::projects {
namespace {

using test_support::Answer;

constexpr std::string_view kWelcomeClaude =
    R"({"type":"assistantDelta","data":{"text":"Welcome to your new project. Tell the team what you want to build and they'll get started.","agentId":"claude"}})";

class CreateBlankTest : public test_support::ProjectsCommandFixture {
 protected:
  std::string create(const std::filesystem::path& folder, std::string_view extra = "") {
    return fmt::format(R"({{"payload":{{"destination":"{}","name":"Game"{}}}}})", folder.string(),
                       extra);
  }
  std::int64_t rows_everywhere() {
    return count(
        "SELECT (SELECT count(*) FROM projects) + (SELECT count(*) FROM recent_paths) + "
        "(SELECT count(*) FROM conversations) + (SELECT count(*) FROM messages) + "
        "(SELECT count(*) FROM project_state) + "
        "(SELECT count(*) FROM custom_mcp_server_projects)");
  }
  CreateResult created(const std::string& args) {
    auto reply = json::parse(ok_of("project_create_blank", args));
    auto ids = json::from_value<CreateResult>(reply.value());
    EXPECT_TRUE(ids);
    return ids.value_or(CreateResult{});
  }
};

TEST_F(CreateBlankTest, ABlankProjectWritesEveryRowWithTheDefaults) {
  auto folder = dir_ / "games" / "first";
  CreateResult ids = created(create(folder));
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(ids.project_id, uuid)) << ids.project_id;
  EXPECT_TRUE(std::regex_match(ids.conversation_id, uuid)) << ids.conversation_id;
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  const std::string where = " WHERE id = '" + ids.project_id + "'";
  EXPECT_EQ(
      text("SELECT path || '|' || name || '|' || default_agent_id || '|' || quality_tier || "
           "'|' || deploy_mode || '|' || auth_mode || '|' || project_kind || '|' || "
           "role_config_json || '|' || course_phases_json FROM projects" +
           where),
      folder.string() +
          R"(|Game|claude|standard|local|unspecified|web|{"coder":{"agent":"claude","plugins":[]}}|[])");
  EXPECT_EQ(text("SELECT project_id FROM recent_paths WHERE path = '" + folder.string() + "'"),
            ids.project_id);
  EXPECT_EQ(text("SELECT project_id || '|' || agent_id FROM conversations WHERE id = '" +
                 ids.conversation_id + "'"),
            ids.project_id + "|claude");
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(text("SELECT role || '|' || agent_id || '|' || conversation_id FROM messages"),
            "assistant|claude|" + ids.conversation_id);
  EXPECT_EQ(text("SELECT agent_event_json FROM messages"), kWelcomeClaude);
  EXPECT_EQ(text("SELECT workspace_view || '|' || mode || '|' || model_strategy || '|' || "
                 "auto_start_preview FROM project_state WHERE project_id = '" +
                 ids.project_id + "'"),
            "chat|developer|smart|1");
}

TEST_F(CreateBlankTest, TheChosenAgentAndModesReachEveryRow) {
  CreateResult ids = created(create(
      dir_ / "p",
      R"(,"defaultAgentId":"codex","qualityTier":"max","deployMode":"web","authMode":"single_user","projectKind":"unreal")"));
  EXPECT_EQ(text("SELECT default_agent_id || quality_tier || deploy_mode || auth_mode || "
                 "project_kind FROM projects"),
            "codexmaxwebsingle_userunreal");
  EXPECT_EQ(text("SELECT agent_id FROM conversations"), "codex");
  EXPECT_EQ(text("SELECT agent_id FROM messages"), "codex");
  EXPECT_EQ(text("SELECT json_extract(agent_event_json, '$.data.agentId') FROM messages"), "codex");
  EXPECT_FALSE(ids.project_id.empty());
}

TEST_F(CreateBlankTest, RefusalsComeInOrderAndLeaveNothingBehind) {
  struct Case {
    std::string destination;
    std::string extra;
    std::string error;
  };
  const std::string ok = (dir_ / "never").string();
  const std::vector<Case> cases = {
      {"", "", "invalid destination: empty"},
      {(dir_ / "a" / ".." / "b").string(), "", "invalid destination: parent-dir component"},
      {"../up", "", "invalid destination: parent-dir component"},
      {"games/relative", "",
       "The project folder must be a full path, such as /home/you/games/my-game or "
       "~/games/my-game. Nothing was created."},
      {"~other/games/x", "",
       "The project folder must be a full path, such as /home/you/games/my-game or "
       "~/games/my-game. Nothing was created."},
      {"/", "", "The project folder cannot be the top of the file system. Nothing was created."},
      {"//", "", "The project folder cannot be the top of the file system. Nothing was created."},
      {"/./", "", "The project folder cannot be the top of the file system. Nothing was created."},
      {ok, R"(,"defaultAgentId":"Claude")",
       "invalid agent_id 'Claude': not a known agent (see events::AgentId)"},
      {ok, R"(,"qualityTier":"Max","projectKind":"Web")",
       R"(invalid quality_tier 'Max': must be one of ["draft", "standard", "max"])"},
      {ok, R"(,"qualityTier":"")",
       R"(invalid quality_tier '': must be one of ["draft", "standard", "max"])"},
      {ok, R"(,"deployMode":"web ")",
       R"(invalid deploy_mode 'web ': must be one of ["local", "web"])"},
      {ok, R"(,"authMode":"none")",
       R"(invalid auth_mode 'none': must be one of ["unspecified", "accounts", "single_user"])"},
      {ok, R"(,"projectKind":"Web")",
       R"(invalid project_kind 'Web': must be one of ["web", "unreal", "other"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + c.extra);
    EXPECT_EQ(error_of("project_create_blank",
                       fmt::format(R"({{"payload":{{"destination":"{}","name":"G"{}}}}})",
                                   c.destination, c.extra)),
              c.error);
  }
  EXPECT_EQ(rows_everywhere(), 0);
  EXPECT_FALSE(std::filesystem::exists(ok));
  EXPECT_TRUE(error_of("project_create_blank", R"({"payload":{"name":"G"}})").find("destination") !=
              std::string::npos);
}

// The folders people type: "~/" is their home, a path from the top is taken
// as it is, and anything else is refused before a folder or a row is made.
TEST_F(CreateBlankTest, TypedFoldersAreMadeInTheHomeOrAsWrittenOrRefused) {
  const auto home = dir_ / "home";
  std::filesystem::create_directories(home);
  test::ScopedEnv home_env("HOME", home.string());
  const auto work = std::filesystem::current_path();
  struct Case {
    std::string typed;
    std::string made;  // "" when refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"~/x", (home / "x").string(), ""},
      {"x", "",
       "The project folder must be a full path, such as /home/you/games/my-game or "
       "~/games/my-game. Nothing was created."},
      {"../x", "", "invalid destination: parent-dir component"},
      {"~/../x", "", "invalid destination: parent-dir component"},
      {(dir_ / "abs").string(), (dir_ / "abs").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string args =
        fmt::format(R"({{"payload":{{"destination":"{}","name":"{}"}}}})", c.typed, c.typed);
    if (c.made.empty()) {
      EXPECT_EQ(error_of("project_create_blank", args), c.error);
      continue;
    }
    created(args);
    EXPECT_TRUE(std::filesystem::is_directory(c.made));
    EXPECT_EQ(text("SELECT path FROM projects WHERE name = '" + c.typed + "'"), c.made);
  }
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 2);
  EXPECT_FALSE(std::filesystem::exists(work / "~"));
  EXPECT_FALSE(std::filesystem::exists(work / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

TEST_F(CreateBlankTest, ASecondProjectInTheSameFolderIsRefusedByTheDatabase) {
  auto folder = dir_ / "same";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "keep.txt") << "mine";
  CreateResult first = created(create(folder));
  const std::int64_t before = rows_everywhere();
  EXPECT_EQ(error_of("project_create_blank", create(folder)),
            "INSERT projects: UNIQUE constraint failed: projects.path");
  EXPECT_EQ(rows_everywhere(), before);
  EXPECT_EQ(text("SELECT project_id FROM recent_paths"), first.project_id);
  std::ifstream in(folder / "keep.txt");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "mine");
  // Another spelling of the folder is another text, and so another project.
  created(create(folder.string() + "/"));
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 2);
}

TEST_F(CreateBlankTest, DefaultServersAreLinkedAndAFailingLinkUndoesTheWholeProject) {
  exec(
      "INSERT INTO custom_mcp_servers (id, name, transport, command, connect_by_default) VALUES "
      "('fs', 'Files', 'stdio', 'fs-server', 1), ('web', 'Web', 'http', NULL, 0)");
  CreateResult ids = created(create(dir_ / "linked"));
  EXPECT_EQ(text("SELECT server_id || '|' || project_id FROM custom_mcp_server_projects"),
            "fs|" + ids.project_id);

  exec(
      "CREATE TRIGGER refuse_links BEFORE INSERT ON custom_mcp_server_projects "
      "BEGIN SELECT RAISE(ABORT, 'links are closed'); END");
  const std::int64_t before = rows_everywhere();
  EXPECT_EQ(error_of("project_create_blank", create(dir_ / "unlinked")),
            "custom_mcp: default attachment failed: links are closed");
  EXPECT_EQ(rows_everywhere(), before);
  // The folder was made before the transaction and stays.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "unlinked"));
}

TEST_F(CreateBlankTest, ADestinationHoldingANulCharacterMakesNoFolderAndNoProject) {
  // The system cannot name such a folder: cut at the NUL it would be another
  // folder than the one the project row records.
  const std::string args = fmt::format(R"({{"payload":{{"destination":"{}","name":"G"}}}})",
                                       (dir_ / "cut").string() + "\\u0000/tail");
  EXPECT_EQ(error_of("project_create_blank", args),
            "create project dir: the path holds a NUL character");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cut"));
  EXPECT_EQ(rows_everywhere(), 0);
}

TEST_F(CreateBlankTest, AnOrphanedRecentFolderIsTakenOverAndDeletionCascades) {
  auto folder = dir_ / "again";
  CreateResult old = created(create(folder));
  exec("INSERT INTO project_collaborators (id, project_id, email, role) VALUES ('c1', '" +
       old.project_id + "', 'a@b.c', 'Member')");
  exec(
      "INSERT INTO custom_mcp_servers (id, name, transport, command, connect_by_default) VALUES "
      "('fs', 'Files', 'stdio', 'fs-server', 0)");
  exec("INSERT INTO custom_mcp_server_projects (server_id, project_id) VALUES ('fs', '" +
       old.project_id + "')");

  exec("DELETE FROM projects");
  EXPECT_EQ(text("SELECT project_id FROM recent_paths"), "<null>");
  for (const char* table : {"conversations", "messages", "project_state", "project_collaborators",
                            "custom_mcp_server_projects"})
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;

  CreateResult fresh = created(create(folder));
  EXPECT_EQ(count("SELECT count(*) FROM recent_paths"), 1);
  EXPECT_EQ(text("SELECT project_id FROM recent_paths"), fresh.project_id);
}

TEST(ProjectModes, AbsentGivesTheDefaultAndOnlyExactMembersPass) {
  EXPECT_EQ(resolve_quality_tier(std::nullopt).value(), "standard");
  EXPECT_EQ(resolve_deploy_mode(std::nullopt).value(), "local");
  EXPECT_EQ(resolve_auth_mode(std::nullopt).value(), "unspecified");
  EXPECT_EQ(resolve_project_kind(std::nullopt).value(), "web");
  EXPECT_EQ(resolve_quality_tier("draft").value(), "draft");
  EXPECT_EQ(resolve_project_kind("other").value(), "other");
  EXPECT_EQ(resolve_project_kind(" web").error().message(),
            R"(invalid project_kind ' web': must be one of ["web", "unreal", "other"])");
  EXPECT_EQ(welcome_event_json("say \"hi\"\n", "codex"),
            R"({"type":"assistantDelta","data":{"text":"say \"hi\"\n","agentId":"codex"}})");
}

}  // namespace
}  // namespace qb::projects

/*
 * Creates a first project through the account command and then reads back everything that came
 * with it: the project row, course board, welcome message, activity entry, project state and
 * recent path. The request's starting point decides the project path, and that path decides
 * whether a project is made or an existing one is returned. Refused or failed requests must leave
 * the counted tables empty. Row counts over six tables serve as the common check that nothing was
 * added.
 */
#include "projects/first_project.h"

#include <gtest/gtest.h>

#include "board/course_model.h"
#include "projects_command_fixture.h"
#include "util/json/parse.h"

namespace qb::projects {
namespace {

class FirstProjectTest : public test_support::ProjectsCommandFixture {
 protected:
  // The extra text is pasted in right after the starting point's closing quote, so it must bring
  // its own leading comma. For example, ,"folderPath":"/x" becomes one more member of the payload.
  std::string request(std::string_view agent, std::string_view start, std::string_view extra = "") {
    return std::string(R"({"payload":{"userId":"u1","agentId":")") + std::string(agent) +
           R"(","startingPoint":")" + std::string(start) + "\"" + std::string(extra) + "}}";
  }
  // A mismatch is reported with EXPECT because gtest's ASSERT macros need a function returning
  // void; the caller then gets an empty response.
  FirstProjectResponse made(const std::string& args) {
    auto reply = json::parse(ok_of("account_create_first_project", args));
    auto got = json::from_value<FirstProjectResponse>(reply.value());
    EXPECT_TRUE(got);
    return got.value_or(FirstProjectResponse{});
  }
  // Counts cannot be negative, so a total of 0 proves that each of the six tables is empty.
  std::int64_t rows_everywhere() {
    return count(
        "SELECT (SELECT count(*) FROM projects) + (SELECT count(*) FROM recent_paths) + "
        "(SELECT count(*) FROM conversations) + (SELECT count(*) FROM messages) + "
        "(SELECT count(*) FROM project_state) + (SELECT count(*) FROM activity_event)");
  }
};

TEST_F(FirstProjectTest, TheFirstProjectHasItsCourseCrewWelcomeAndActivityEntry) {
  FirstProjectResponse first = made(request("gemini", "scratch"));
  EXPECT_EQ(first.project_name, "my-first-app");
  const std::string id = first.project_id;
  // Joining the columns compares the whole row at once. In SQLite a NULL operand makes the entire
  // joined value NULL, so this also shows that none of these columns is NULL.
  EXPECT_EQ(text("SELECT path || '|' || name || '|' || default_agent_id || '|' || preset || '|' "
                 "|| role_order_json || '|' || role_config_json || '|' || handoff_rules_json || "
                 "'|' || course_collapsed_done FROM projects"),
            R"(my-first-app|my-first-app|gemini|solo|["coder"]|{"coder":{"agent":"gemini","plugins":[]}}|{}|1)");

  // The board as the course board reads it.
  auto snapshot = json::parse(ok_of("project_get_course", R"({"projectId":")" + id + R"("})"));
  ASSERT_TRUE(snapshot);
  // The phasesJson member is a string that holds JSON, so the board takes a second parse after
  // that of the reply.
  auto board = course::parse_course_cards(
      std::string(snapshot->as_object().at("phasesJson").as_string()));
  ASSERT_TRUE(board) << board.error().message();
  ASSERT_EQ(board->size(), 5u);
  // Flattens the board into one line to pin order and states together. A phase with one card reads
  // "discovery:done discovery-greeting=done; ", and a phase without cards has just its own state.
  // Missing ids or states would appear as "?".
  std::string seen;
  for (const auto& phase : *board) {
    seen += std::string(phase.id().value_or("?")) + ":" +
            std::string(course::text_member(phase.other, "state").value_or("?"));
    for (const auto& card : phase.cards)
      seen += " " + std::string(card.id().value_or("?")) + "=" + card.status;
    seen += "; ";
  }
  EXPECT_EQ(seen,
            "discovery:done discovery-greeting=done; foundation:active "
            "foundation-framework=up-next foundation-structure=up-next; build:upcoming; "
            "polish:upcoming; ship:upcoming; ");

  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(
      text("SELECT role || '|' || agent_event_json FROM messages"),
      R"(assistant|{"type":"assistantDelta","data":{"text":"Welcome to Quillbark. I'm here to help you build. Tell me what you want to make and I'll start the course plan.","agentId":"gemini"}})");
  // An unread entry has a NULL read_at; coalesce turns it into a word, since otherwise the whole
  // joined text would be NULL.
  EXPECT_EQ(text("SELECT user_id || '|' || project_id || '|' || kind || '|' || severity || '|' || "
                 "agent || '|' || title || '|' || sub || '|' || coalesce(read_at, 'unread') "
                 "FROM activity_event"),
            "u1|" + id + "|agent_done|success|gemini|Welcome to Quillbark|Your first project is "
                         "ready|unread");
  EXPECT_EQ(text("SELECT workspace_view || mode || model_strategy FROM project_state"),
            "chatdevelopersmart");

  // The same path again: only the recent folder's time changes.
  exec("UPDATE recent_paths SET opened_at = 5");
  const std::int64_t rows = rows_everywhere();
  // The agent, starting point and folder all differ from the first request, yet the template start
  // ignores the folder and arrives at my-first-app again. The existing project is returned and
  // keeps gemini as its agent.
  FirstProjectResponse again = made(request("claude", "template", R"(,"folderPath":"/x")"));
  EXPECT_EQ(again.project_id, id);
  EXPECT_EQ(again.project_name, "my-first-app");
  EXPECT_EQ(rows_everywhere(), rows);
  EXPECT_EQ(text("SELECT default_agent_id FROM projects"), "gemini");
  EXPECT_NE(text("SELECT opened_at FROM recent_paths"), "5");
}

TEST_F(FirstProjectTest, ThePathFollowsTheStartingPointAndRefusalsWriteNothing) {
  // The folder path is stored with its surrounding spaces, and a clone uses the repository address
  // itself as its path. In the last case open-folder has no folder, so the default name is used
  // even though a repository address was sent.
  const std::pair<std::string, std::string> paths[] = {
      {request("codex", "open-folder", R"(,"folderPath":" /home/me/Game ")"), " /home/me/Game "},
      {request("local", "github-clone", R"(,"repoUrl":"https://github.com/acme/rock")"),
       "https://github.com/acme/rock"},
      {request("claude", "open-folder", R"(,"repoUrl":"https://x")"), "my-first-app"},
  };
  for (const auto& [args, path] : paths) {
    FirstProjectResponse got = made(args);
    EXPECT_EQ(text("SELECT path FROM projects WHERE id = '" + got.project_id + "'"), path);
  }
  // The address would be a relative path on disk; its absence shows that creating the project made
  // no such directory.
  EXPECT_FALSE(std::filesystem::exists("https://github.com"));

  // Emptying the counted tables first lets the later zero stand for the refused requests alone.
  exec("DELETE FROM activity_event; DELETE FROM messages; DELETE FROM conversations; DELETE FROM "
       "project_state; DELETE FROM recent_paths; DELETE FROM projects");
  // The first request is wrong in both fields and gets the agent message, so the agent is checked
  // before the starting point. Both comparisons are case-sensitive.
  const std::pair<std::string, std::string> refusals[] = {
      {request("Claude", "nowhere"),
       R"(invalid agent_id 'Claude': must be one of ["claude", "codex", "gemini", "local"])"},
      {request("copilot", "scratch"),
       R"(invalid agent_id 'copilot': must be one of ["claude", "codex", "gemini", "local"])"},
      {request("claude", "Scratch"),
       R"(invalid starting_point 'Scratch': must be one of ["template", "open-folder", "github-clone", "scratch"])"},
  };
  for (const auto& [args, refusal] : refusals)
    EXPECT_EQ(error_of("account_create_first_project", args), refusal) << args;
  EXPECT_EQ(rows_everywhere(), 0);

  // A server that connects by default makes project creation insert a link row, and the trigger
  // below aborts that insert. The failure thus comes from inside the creation, and the project and
  // its companions must not remain.
  exec("INSERT INTO custom_mcp_servers (id, name, transport, command, connect_by_default) VALUES "
       "('fs', 'Files', 'stdio', 'fs-server', 1)");
  exec("CREATE TRIGGER refuse_links BEFORE INSERT ON custom_mcp_server_projects "
       "BEGIN SELECT RAISE(ABORT, 'links are closed'); END");
  EXPECT_EQ(error_of("account_create_first_project", request("claude", "scratch")),
            "custom_mcp: default attachment failed: links are closed");
  EXPECT_EQ(rows_everywhere(), 0);
}

}  // namespace
}  // namespace qb::projects

// The agent-state helpers: one orchestration sequence for the whole program,
// the Claude answer line, the flag tests, the text map, the role's card on
// the board and the confined clean-up of prompt images.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/agent_state_helpers.h"
#include "agents/claude_stdin.h"
#include "agents/input/prompt_images.h"
#include "agents/orchestration/orchestration_state.h"
#include "board/course_card_roles.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

TEST(OrchestrationState, OneSequenceNumbersEveryProjectsEvents) {
  auto sink = std::make_shared<test::RecordingEventSink>();
  events::attach_sink(sink);
  const auto first = emit_orchestration_state("p1", RoleId::coder(), OrchestrationStatus::Running);
  const auto second = emit_orchestration_state("p2", RoleId::custom("designer"),
                                               OrchestrationStatus::NoMatch, "card-not-ready");
  events::detach_sink(sink.get());
  EXPECT_EQ(second, first + 1);
  auto seen = sink->snapshot();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "quillbark://orchestration-state");
  EXPECT_EQ(seen[0].second, R"({"projectId":"p1","roleId":"coder","status":"running","seq":)" +
                                std::to_string(first) + "}");
  EXPECT_EQ(
      seen[1].second,
      R"({"projectId":"p2","roleId":"designer","status":"no-match","reason":"card-not-ready","seq":)" +
          std::to_string(second) + "}");
}

TEST(ClaudeAskUserAnswer, IsOneControlResponseLine) {
  auto line = write_claude_ask_user_answer("req-1", boost::json::object{{"answers", "yes"}});
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_TRUE(json::parse(std::string_view(line).substr(0, line.size() - 1))) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find(R"("request_id":"req-1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("updatedInput":{"answers":"yes"})"), std::string::npos) << line;
}

TEST(FirstFlagTests, PlannerFlagDecides) {
  EXPECT_TRUE(any_role_with_first_flag({RoleId::coder(), RoleId::lead()}));
  EXPECT_FALSE(any_role_with_first_flag({RoleId::coder(), RoleId::reviewer()}));
  EXPECT_FALSE(any_role_with_first_flag({}));
  EXPECT_TRUE(role_lacks_first_flag(RoleId::lead(), false));
  EXPECT_FALSE(role_lacks_first_flag(std::nullopt, true));
  EXPECT_FALSE(role_lacks_first_flag(RoleId::lead(), true));
  EXPECT_TRUE(role_lacks_first_flag(RoleId::tester(), true));
}

TEST(AgentStateTexts, LaterValueReplacesAndEmptyReadsAsNothing) {
  AgentState state;
  set_agent_state_text(state.permission_texts, "tu-1", "first");
  set_agent_state_text(state.permission_texts, "tu-1", "second");
  EXPECT_EQ(state.permission_texts.entries.at("tu-1"), "second");
  SharedText shared;
  EXPECT_EQ(read_shared_text(shared), std::nullopt);
  shared.text = "";
  EXPECT_EQ(read_shared_text(shared), std::nullopt);
  shared.text = "x";
  EXPECT_EQ(read_shared_text(shared), "x");
}

TEST(CourseCardLookup, FindsTheRolesCardInTheFirstOpenPhase) {
  struct Case {
    std::string name;
    std::string board;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"first phase all done",
       R"([{"cards":[{"id":"a","status":"done","role":"coder"}]},)"
       R"({"cards":[{"id":"b","status":"done","role":"coder"},{"id":" c ","status":"up-next","role":"coder"}]}])",
       "c"},
      {"archived phase skipped",
       R"([{"archived":true,"cards":[{"id":"a","status":"doing","role":"coder"}]},)"
       R"({"cards":[{"id":"b","status":"doing","role":"coder"}]}])",
       "b"},
      {"role compared exactly", R"([{"cards":[{"id":"a","status":"doing","role":"Coder"}]}])",
       std::nullopt},
      {"blank id of the first match",
       R"([{"cards":[{"id":" ","status":"doing","role":"coder"},)"
       R"({"id":"b","status":"doing","role":"coder"}]}])",
       std::nullopt},
      {"phase without cards and card without status",
       R"([{"id":"empty"},{"cards":[{"id":"a","role":"coder"}]}])", "a"},
      {"not a board", "nope", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(course::course_card_lookup(c.board, "coder"), c.want) << c.name;
}

TEST(PromptImageCleanup, DeletesOnlyInsideTheRootAndSaysWhy) {
  test::TempDir dir;
  const fs::path root = dir / "images";
  fs::create_directories(root / "turn");
  fs::create_directories(root / "kept");
  std::ofstream(root / "turn" / "a.png") << "x";
  std::ofstream(root / "kept" / "b.png") << "x";
  std::ofstream(root / "kept" / "other") << "x";
  std::ofstream(dir / "outside.png") << "x";
  const fs::path escape = root / "turn" / ".." / ".." / "outside.png";
  auto problems = cleanup_prompt_images_in(
      root, {root / "turn" / "a.png", root / "kept" / "b.png", escape, root / "turn" / "gone.png"});
  const fs::path real_root = fs::canonical(root);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "refusing to delete " + escape.string() + " (resolved " +
                             fs::canonical(dir / "outside.png").string() + ") — outside " +
                             real_root.string());
  EXPECT_TRUE(problems[1].starts_with((root / "turn" / "gone.png").string() + " already missing: "))
      << problems[1];
  EXPECT_TRUE(fs::exists(dir / "outside.png"));
  EXPECT_FALSE(fs::exists(root / "turn"));
  EXPECT_FALSE(fs::exists(root / "kept" / "b.png"));
  EXPECT_TRUE(fs::exists(root / "kept" / "other"));

  EXPECT_TRUE(cleanup_prompt_images_in(root, {}).empty());
  auto no_root = cleanup_prompt_images_in(fail(ErrorKind::NotFound, "no data folder"),
                                          {root / "kept" / "other"});
  EXPECT_EQ(no_root, std::vector<std::string>{
                         "cannot resolve quillbark images root for cleanup: no data folder"});
}

}  // namespace
}  // namespace qb::agents

// The agent-state helpers: one orchestration sequence for the whole program,
// the Claude answer line, the flag tests, the text map, the role's card on
// the board and the confined clean-up of prompt images.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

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

// The counter is shared by the whole program and other tests may have moved it, so the expected
// texts are built from the returned numbers rather than from fixed ones.
TEST(OrchestrationState, OneSequenceNumbersEveryProjectsEvents) {
  auto sink = std::make_shared<test::RecordingEventSink>();
  events::attach_sink(sink);
  const auto first = emit_orchestration_state("p1", RoleId::coder(), OrchestrationStatus::Running);
  const auto second = emit_orchestration_state("p2", RoleId::custom("designer"),
                                               OrchestrationStatus::NoMatch, "card-not-ready");
  // Detached before the checks, so a failing ASSERT cannot leave this test's sink attached for
  // later tests.
  events::detach_sink(sink.get());
  EXPECT_EQ(second, first + 1);
  auto seen = sink->snapshot();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "quillbark://orchestration-state");
  // Without a reason the "reason" member is left out entirely; it is not written as null.
  EXPECT_EQ(seen[0].second, R"({"projectId":"p1","roleId":"coder","status":"running","seq":)" +
                                std::to_string(first) + "}");
  EXPECT_EQ(
      seen[1].second,
      R"({"projectId":"p2","roleId":"designer","status":"no-match","reason":"card-not-ready","seq":)" +
          std::to_string(second) + "}");
}

// The answer must be one complete JSON text followed by a single line end, so a reader that splits
// on lines gets it whole. The only line end is therefore the last character.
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
  // With false as the second argument even the lead lacks the flag. With true the role decides,
  // and having no role does not count as lacking it.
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
  // An unset text and an empty one both read as nullopt, so a caller cannot tell them apart.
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
  // In the first case phase one is skipped because its only card is done, then "b" is passed over
  // as done, and " c " is returned trimmed. A blank id on the first match ends the search with
  // nothing instead of moving on to "b". A card without a status counts as open, and a phase
  // without cards is skipped.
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
  // As text this path begins with the root, but the two ".." steps climb from images/turn back to
  // the temporary folder. Only resolving it shows that it leads outside.
  const fs::path escape = root / "turn" / ".." / ".." / "outside.png";
  // Neither the refused path nor the missing one stops the run; each adds one message, in the
  // order given. On POSIX systems "turn" must still exist when the escaping path is resolved, so
  // an emptied folder cannot be removed as soon as a.png is gone.
  auto problems = cleanup_prompt_images_in(
      root, {root / "turn" / "a.png", root / "kept" / "b.png", escape, root / "turn" / "gone.png"});
  // The message shows resolved paths, and the temporary folder may itself be reached through a
  // link.
  const fs::path real_root = fs::canonical(root);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "refusing to delete " + escape.string() + " (resolved " +
                             fs::canonical(dir / "outside.png").string() + ") — outside " +
                             real_root.string());
  EXPECT_TRUE(problems[1].starts_with((root / "turn" / "gone.png").string() + " already missing: "))
      << problems[1];
  EXPECT_TRUE(fs::exists(dir / "outside.png"));
  // "turn" is left empty and goes as well, while "kept" stays because "other" is still in it.
  EXPECT_FALSE(fs::exists(root / "turn"));
  EXPECT_FALSE(fs::exists(root / "kept" / "b.png"));
  EXPECT_TRUE(fs::exists(root / "kept" / "other"));

  EXPECT_TRUE(cleanup_prompt_images_in(root, {}).empty());
  // The root is passed as a result that may hold an error. A failed one yields this single message
  // in place of any message per file.
  auto no_root = cleanup_prompt_images_in(fail(ErrorKind::NotFound, "no data folder"),
                                          {root / "kept" / "other"});
  EXPECT_EQ(no_root, std::vector<std::string>{
                         "cannot resolve quillbark images root for cleanup: no data folder"});
}


// A project folder with a folder of its own, a link inside it that points out
// of it, and a folder beside it.
struct PermissionProject {
  // dir must be declared before project, whose initial value is built from it.
  test::TempDir dir;
  fs::path project = dir / "game";
  PermissionProject() {
    fs::create_directories(project / "src");
    fs::create_directories(dir / "beside");
    // A path through out-link looks as if it lies inside the project but resolves to "beside".
    fs::create_directory_symlink(dir / "beside", project / "out-link");
  }
  std::string folder() const { return project.string(); }
  std::string outside(std::string_view name) const { return (dir / "beside" / name).string(); }
};

// A file tool gets Confirm only when its target can be read from the input and resolves inside the
// project folder; otherwise the stricter AlwaysConfirm applies. The target itself need not exist:
// src/a.txt is never created here.
TEST(AcpToolKindName, TiersEachRequestByWhatItNames) {
  const PermissionProject p;
  struct Case {
    std::string tool;
    boost::json::value input;
    CapabilityTier tier;
  };
  using enum CapabilityTier;
  // Write with notebook_path, Bash with cmd and Read with no members name no usable target, so
  // they take the strict tier. Shell commands are followed through cd: after "cd src", "../.." is
  // the folder above the project. The word "etc" without a slash is harmless, while /etc/passwd is
  // outside. For Grep only "path" is judged, so a pattern of "../.." does not matter. The
  // acp__tool_kind names are strict even with a target inside.
  const Case cases[] = {
      {"acp__tool_kind_edit", boost::json::object{{"file_path", "src/a.txt"}}, AlwaysConfirm},
      {"acp__tool_kind_absent", nullptr, AlwaysConfirm},
      {"Write", boost::json::object{{"file_path", "src/a.txt"}}, Confirm},
      {"Write", boost::json::object{{"file_path", p.folder() + "/src/a.txt"}}, Confirm},
      {"Write", boost::json::object{{"file_path", p.outside("a.txt")}}, AlwaysConfirm},
      {"Write", boost::json::object{{"file_path", "../beside/a.txt"}}, AlwaysConfirm},
      {"Write", boost::json::object{{"file_path", "out-link/a.txt"}}, AlwaysConfirm},
      {"Write", boost::json::object{{"notebook_path", "src/a.ipynb"}}, AlwaysConfirm},
      {"Edit", boost::json::object{{"file_path", "~/a.txt"}}, AlwaysConfirm},
      {"Bash", boost::json::object{{"command", "ls src/main"}}, Confirm},
      {"Bash", boost::json::object{{"command", "cd src && ls"}}, Confirm},
      {"Bash", boost::json::object{{"command", "cd ../beside && ls"}}, AlwaysConfirm},
      {"Bash", boost::json::object{{"command", "cd src && ls ../.."}}, AlwaysConfirm},
      {"Bash", boost::json::object{{"command", "cat /etc/passwd"}}, AlwaysConfirm},
      {"Bash", boost::json::object{{"command", "ls; rm -rf \"$HOME/x\""}}, AlwaysConfirm},
      {"Bash", boost::json::object{{"command", "echo etc"}}, Confirm},
      {"Bash", boost::json::object{{"cmd", "ls"}}, AlwaysConfirm},
      {"Read", boost::json::object{{"file_path", "src/a.txt"}}, Confirm},
      {"Read", boost::json::object{{"file_path", "/etc/hosts"}}, AlwaysConfirm},
      {"Read", boost::json::object{}, AlwaysConfirm},
      {"Grep", boost::json::object{{"pattern", "../.."}, {"path", "src"}}, Confirm},
      {"Grep", boost::json::object{{"pattern", "x"}, {"path", "../.."}}, AlwaysConfirm},
      {"Glob", boost::json::object{{"pattern", "**/*.ts"}}, Confirm},
      {"WebFetch", boost::json::object{{"url", "https://example.com"}}, Confirm},
      {"mcp__quillbark__ping", nullptr, Confirm},
      {"mcp__quillbark__git_push", nullptr, AlwaysConfirm},
      {"mcp__other__anything", nullptr, AlwaysConfirm},
  };
  for (const Case& c : cases)
    EXPECT_EQ(acp_tool_kind_name(c.tool, c.input, p.folder()), c.tier)
        << c.tool << " " << boost::json::serialize(c.input);
  // With an empty or missing project folder nothing can be shown to lie inside it, so even the
  // plain relative name "a" gets the strict tier.
  EXPECT_EQ(acp_tool_kind_name("Write", boost::json::object{{"file_path", "a"}}, ""), AlwaysConfirm);
  EXPECT_EQ(acp_tool_kind_name("Read", boost::json::object{{"file_path", "a"}}, p.folder() + "/gone"),
            AlwaysConfirm);
}

TEST(ClassifyAgentTool, StudioToolsTakeTheirTierAndOthersTheTable) {
  using enum ToolClass;
  using enum TargetKind;
  EXPECT_EQ(classify_agent_tool("mcp__quillbark__publish_prod"),
            (ToolClassification{always_confirm, no_local_target}));
  EXPECT_EQ(classify_agent_tool("mcp__quillbark__ping"), (ToolClassification{benign, no_local_target}));
  // The bare prefix with no tool name after it is not a studio tool and falls through to unknown.
  EXPECT_EQ(classify_agent_tool("mcp__quillbark__"), (ToolClassification{unknown, unlisted}));
  EXPECT_EQ(classify_agent_tool("Grep"), (ToolClassification{benign, read_target}));
  EXPECT_EQ(classify_agent_tool("mcp__context7__query-docs"),
            (ToolClassification{benign, no_local_target}));
  // Names are compared by case: "Grep" is listed, "grep" is not.
  EXPECT_EQ(classify_agent_tool("grep"), (ToolClassification{unknown, unlisted}));
}

TEST(PickPermissionText, TheSecondTextUnlessTheRequestStaysInside) {
  const PermissionProject p;
  // The first text is for requests that stay inside the project, the second for the rest.
  const PermissionTexts both{"inside", "outside"};
  const PermissionTexts one{"only", std::nullopt};
  const boost::json::value in = boost::json::object{{"file_path", "src/a.txt"}};
  const boost::json::value out = boost::json::object{{"file_path", p.outside("a.txt")}};
  EXPECT_EQ(pick_permission_text(both, "Write", in, p.folder()), "inside");
  EXPECT_EQ(pick_permission_text(both, "Write", out, p.folder()), "outside");
  EXPECT_EQ(pick_permission_text(both, "Read", in, p.folder()), "inside");
  // The input names a file inside the project, yet WebFetch gets the second text: the tool counts
  // as well as the path.
  EXPECT_EQ(pick_permission_text(both, "WebFetch", in, p.folder()), "outside");
  // Without a second text the first one serves even for a target outside.
  EXPECT_EQ(pick_permission_text(one, "Write", out, p.folder()), "only");
}

}  // namespace
}  // namespace qb::agents

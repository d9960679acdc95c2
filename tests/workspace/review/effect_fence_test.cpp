/*
 * Pins down where workspace effects may write inside a project, and which effects a review
 * decision plans. A path check gives an empty result when the path is allowed and a fixed sentence
 * when it is refused, so the tests read "nothing" as permission. The path tests build real folders
 * and directory links in a temporary project, because the verdict depends on where a link leads as
 * well as on spelling. The decision test touches no folder and compares the whole answer, effects
 * or refusal, for pairs of kind and tool.
 */
#include "workspace/review/effect_fence.h"

#include <gtest/gtest.h>

#include "core/project_files/planning_fence.h"
#include "support/temp_dir.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

TEST(EffectFence, OwnedPlacesAreRefusedAndTheRestAllowed) {
  test::TempDir dir;
  fs::create_directories(dir / ".git/objects");
  fs::create_directories(dir / "docs/bible");
  fs::create_directories(dir / "src");
  // The link sits in src, which is open, but leads into .git. That makes src/into-git/config a
  // refusal that the text of the path alone would not give.
  fs::create_directory_symlink(dir / ".git", dir / "src/into-git");
  struct Case {
    const char* rel;
    bool allowed;
  };
  // Many rows are near misses of one another. Letter case, a trailing dot or space and backslashes
  // still reach docs/bible, while docs/bibles is a different name. AGENTS.md is refused at the
  // root, but src/agents.md is allowed.
  const Case cases[] = {
      {"docs/Bible./x.png", false},
      {"docs\\bible\\x", false},
      {"docs /bible /x", false},
      {"DOCS/BIBLE", false},
      {".GIT/x", false},
      {".git./x", false},
      {".planning/a", false},
      {".Quillbark/workspace/x", false},
      {".claude/settings.json", false},
      {"AGENTS.md", false},
      {"Claude.MD", false},
      {"a/../b", false},
      {"/x", false},
      {"c:x", false},
      {"docs/x.png:stream", false},
      {"", false},
      {"./", false},
      {"src/into-git/config", false},
      {"src/agents.md", true},
      {"docs/bibles/x", true},
      {"docs/x.png", true},
      {"docs", true},
      {"src/.gitkeep", true},
      {"./src//a.png", true},
      {"new/deeper/still/a.png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto verdict = effect_fence_check(dir.path(), c.rel, false);
    if (c.allowed) {
      EXPECT_FALSE(verdict) << *verdict;
    } else {
      // ASSERT leaves the test on failure, so the next line cannot read an empty result.
      ASSERT_TRUE(verdict);
      EXPECT_EQ(*verdict, kFenceSentence);
    }
  }
}

TEST(EffectFence, TheStrictFlagAllowsOnlyTheAssetList) {
  test::TempDir dir;
  // With the strict flag, a leading ./ and backslashes are still accepted, but letter case counts:
  // docs/Assets is refused although docs/assets passes.
  for (const char* ok :
       {"docs/assets/assets.json", "./docs/assets/assets.json", "docs\\assets\\assets.json"}) {
    EXPECT_FALSE(effect_fence_check(dir.path(), ok, true)) << ok;
  }
  for (const char* bad : {"docs/Assets/assets.json", "docs/assets/other.json", "src/a.png"}) {
    EXPECT_EQ(effect_fence_check(dir.path(), bad, true), std::string(kFenceSentence)) << bad;
  }
}

TEST(EffectFence, ALinkedPlanningFolderIsSeenThrough) {
  test::TempDir dir;
  fs::create_directories(dir / "docs/plan");
  // docs/plan/a.md does not mention .planning, yet it lies in the folder the link points to. Both
  // checks must resolve the link to refuse it, while its neighbour docs/other.md stays open.
  fs::create_directory_symlink(dir / "docs/plan", dir / ".planning");
  EXPECT_EQ(project_files::resolve_in_project_root(dir.path(), "docs/plan/a.md"),
            std::string(project_files::kPlanningFenceText));
  EXPECT_EQ(effect_fence_check(dir.path(), "docs/plan/a.md", false), std::string(kFenceSentence));
  EXPECT_FALSE(effect_fence_check(dir.path(), "docs/other.md", false));
  EXPECT_EQ(project_files::resolve_in_project_root(dir / "missing", "a"),
            "project root does not exist");
}

TEST(EffectFence, ThePlanningFolderIsFencedUnderEveryWindowsSpelling) {
  test::TempDir dir;
  const std::string fenced(project_files::kPlanningFenceText);
  // Windows drops trailing dots and spaces from names and reads a colon as the start of a stream
  // name, so these can all reach .planning. The last two get there through .. and through an
  // absolute path.
  for (const std::string& target : std::vector<std::string>{".planning./a.md", ".planning /a.md", ".PLANNING. ./a.md", ".Planning:x/a.md",
        "src/../.planning/a.md", (dir / ".planning/a.md").string()}) {
    EXPECT_EQ(project_files::resolve_in_project_root(dir.path(), target), fenced) << target;
  }
  // The fence covers a folder of exactly that name at the project root, not the same name deeper
  // down or a longer or shorter one.
  for (const char* target : {"docs/.planning/a.md", ".planningx/a.md", "planning/a.md"}) {
    EXPECT_FALSE(project_files::resolve_in_project_root(dir.path(), target)) << target;
  }
}

TEST(DecisionEffects, EveryKindOnEveryTool) {
  using Effects = std::vector<PlannedEffect>;
  struct Case {
    const char* kind;
    const char* tool;
    std::expected<Effects, DecisionRefusal> answer;
  };
  // Wraps the refusal so that it converts to the error side of the expected value in Case.
  const auto refuse = [](const char* code, const char* message) {
    return std::unexpected(DecisionRefusal{code, message});
  };
  const Effects approve{{"art-approve", "T"}};
  const char* not_runnable = "not-runnable";
  const Case cases[] = {
      {"approve", "art", approve},
      {"approve", "code", Effects{}},
      {"choose", "art", approve},
      {"choose", "code",
       refuse("no-set-choice", "Code work has no set choices. Approve it or send it back.")},
      {"go-back", "art", approve},
      {"go-back", "code",
       refuse(not_runnable, "Going back to an older version is not available for Code work yet.")},
      {"send-back", "art", Effects{{"art-request", "T"}}},
      {"send-back", "code", Effects{{"code-send-back", "send"}}},
      {"not-now", "art", Effects{}},
      {"not-now", "code", Effects{}},
      {"undo", "art", Effects{}},
      {"undo", "code", Effects{}},
      {"reopen", "art", Effects{}},
      {"reopen", "code", refuse(not_runnable, "Reopen for review works for 2D Art items only.")},
      {"approve-batch", "playtest",
       refuse("invalid-kind", "This decision has a kind that Quillbark does not know.")},
      {"Approve", "art",
       refuse("invalid-kind", "This decision has a kind that Quillbark does not know.")},
      {"approve", "playtest",
       refuse("invalid-tool", "Decisions can be made for 2D Art and Code items only.")},
  };
  // Comparing two expected values checks which side is held as well as its content. The
  // approve-batch row has an unknown kind and a tool that is refused too; its invalid-kind answer
  // shows that the kind is judged first.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " on " + c.tool);
    EXPECT_EQ(decision_effects(c.kind, c.tool), c.answer);
  }
}

}  // namespace
}  // namespace qb::workspace

/*
 * Checks two separate gates of the chain: whether a project's planning links are refused, and
 * whether a project id can be turned into a folder. The first test builds real directories and
 * symlinks for each table row, then compares the refusal with the expected text or with no
 * refusal. The second runs the coroutine lookup against the fixture's database, starting with a
 * gate that refuses and then changing that same gate object so the lookup goes through.
 */
#include "gsd/chain/project_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "gsd_chain_fixture.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;

class GsdProjectFolder : public test_support::ChainFixture {};

TEST_F(GsdProjectFolder, PlanningLinksMustStayInsideTheProject) {
  struct Case {
    std::string_view what;
    // Builds the row's layout on disk. Both folders exist by the time it runs, so a row adds just
    // the entries it is about.
    std::function<void(const fs::path& project, const fs::path& outside)> make;
    std::optional<std::string_view> refusal;
  };
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before a row links to it.
  auto file = [](const fs::path& p) { std::ofstream(p) << "{}"; };
  const Case cases[] = {
      {"no .planning", [](auto&, auto&) {}, std::nullopt},
      {"plain folder and file",
       [&](const fs::path& p, auto&) {
         fs::create_directories(p / ".planning");
         file(p / ".planning" / "config.json");
       },
       std::nullopt},
      {".planning linked outside",
       [](const fs::path& p, const fs::path& o) {
         fs::create_directories(o / "plans");
         fs::create_directory_symlink(o / "plans", p / ".planning");
       },
       kPlanningLinkText},
      {".planning linked inside",
       [](const fs::path& p, auto&) {
         fs::create_directories(p / "docs" / "plans");
         fs::create_directory_symlink(p / "docs" / "plans", p / ".planning");
       },
       std::nullopt},
      {"config.json linked outside",
       [&](const fs::path& p, const fs::path& o) {
         fs::create_directories(p / ".planning");
         file(o / "config.json");
         fs::create_symlink(o / "config.json", p / ".planning" / "config.json");
       },
       kConfigLinkText},
      {"config.json linked inside",
       [&](const fs::path& p, auto&) {
         fs::create_directories(p / ".planning");
         file(p / "shared.json");
         fs::create_symlink(p / "shared.json", p / ".planning" / "config.json");
       },
       std::nullopt},
      {"config.json linked to nothing",
       [](const fs::path& p, auto&) {
         fs::create_directories(p / ".planning");
         // The missing target would lie inside the project, yet the link is still refused: being
         // unresolvable is enough.
         fs::create_symlink(p / "gone.json", p / ".planning" / "config.json");
       },
       kConfigLinkText},
      {"a sibling whose name starts like the project",
       [&](const fs::path& p, auto&) {
         fs::create_directories(p / ".planning");
         // For this row the folders are project7 and project7-evil. A plain text prefix test would
         // take the second as lying inside the first, so the check has to compare whole path
         // components.
         fs::path sibling = p.string() + "-evil";
         fs::create_directories(sibling);
         file(sibling / "config.json");
         fs::create_symlink(sibling / "config.json", p / ".planning" / "config.json");
       },
       kConfigLinkText},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path project = dir_ / ("project" + std::to_string(n));
    // The increment sits on the second name so both folders of a row share one number, and no row
    // sees links left by an earlier one.
    fs::path outside = dir_ / ("outside" + std::to_string(n++));
    fs::create_directories(project);
    fs::create_directories(outside);
    c.make(project, outside);
    auto refusal = planning_link_refusal(project);
    if (c.refusal)
      EXPECT_EQ(refusal, std::string(*c.refusal));
    else
      EXPECT_EQ(refusal, std::nullopt);
  }
}

TEST_F(GsdProjectFolder, AnswersTheFolderInShellModeOnly) {
  auto gate = std::make_shared<agents::EngineGate>();
  // Blocks until the lookup coroutine finishes, so each result can be checked directly. The gate
  // is passed as a shared pointer to const, so the lookup reads it and the test keeps the right to
  // change it.
  auto folder = [&](std::shared_ptr<const agents::EngineGate> g, std::string id) {
    return rt::block_on(gsd_project_folder(std::move(g), db_, std::move(id)));
  };
  auto on = folder(gate, "p1");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "the GSD chain runs in shell mode only");
  // A null gate gives the same refusal as one with the engine on, so missing state does not open
  // the chain.
  auto no_state = folder(nullptr, "p1");
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error().message(), "the GSD chain runs in shell mode only");

  // The earlier refusal came from this same object with its initial value, so the flag alone makes
  // the difference here.
  gate->engine_enabled = false;
  auto off = folder(gate, "p1");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->project_id, "p1");
  EXPECT_EQ(off->folder, dir_ / "one");
  // With the gate open, an unknown id reaches the project lookup and gets an error that names it.
  auto unknown = folder(gate, "p9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "project not found: p9");
}

}  // namespace
}  // namespace qb::gsd

/*
 * Checks the rules around a project's design run: who may start one, which saved snapshot is used,
 * and what is logged when the gate lets work go on. A run is entered in a shared registry under
 * its project key, and its guard takes the entry out again when it is released. The snapshot
 * search goes through candidate folders with a check supplied by the caller and deletes the
 * invalid ones it passes. The seat check reads the project's row, and a failed read counts as no
 * seat.
 */
#include "board/design_gate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "board/course_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::course {
namespace {

namespace fs = std::filesystem;

TEST(DesignGate, OneDesignRunPerProjectAndAnOldGuardLeavesTheNewerRun) {
  // The registry outlives a single call, so the test uses a key of its own.
  const std::string key = "design-gate-test-project";
  {
    // The guard keeps the entry until the block ends. The refusal names the kind of the run that
    // holds the project (import), not the kind that was turned away (author).
    auto first = register_design_run(key, "import", "run-1");
    ASSERT_TRUE(first);
    EXPECT_EQ(registry_text_pair(key), (std::pair<std::string, std::string>{"import", "run-1"}));
    auto second = register_design_run(key, "author", "run-2");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "The Designer is already working on this project (import). Wait for it to finish, "
              "or stop it first.");
    EXPECT_EQ(registry_text_pair("design-gate-test-other"), std::nullopt);
  }
  EXPECT_EQ(registry_text_pair(key), std::nullopt);

  // A guard whose entry was replaced (its run released and a newer one
  // registered) removes nothing when it is released in turn.
  auto older = register_design_run(key, "import", "run-3");
  ASSERT_TRUE(older);
  // Built by hand with the same key and run id as older, this guard stands for one that outlives
  // its entry.
  DesignRunGuard stale(key, "run-3");
  { DesignRunGuard released = std::move(*older); }
  // This succeeds only because older was released just above, which took run-3 out of the
  // registry.
  auto newer = register_design_run(key, "author", "run-4");
  ASSERT_TRUE(newer);
  { DesignRunGuard gone = std::move(stale); }
  // The stale guard names run-3 while the entry says run-4, so releasing must compare the run id
  // and not only the key.
  EXPECT_EQ(registry_text_pair(key), (std::pair<std::string, std::string>{"author", "run-4"}));
}

TEST(DesignGate, SnapshotFoldersAreNamedPlainly) {
  const fs::path root = "/data";
  // Each character outside the plain set becomes one underscore, counted by character and not by
  // byte: the two bytes of the accented e give one, and in the last case that letter, the space
  // and the four-byte emoji give three. An empty key becomes "_", so the result never is the
  // parent folder itself.
  const std::pair<std::string_view, const char*> cases[] = {
      {"ui/home screen", "ui_home_screen"},
      {"", "_"},
      {"a-B9", "a-B9"},
      {"\xC3\xA9", "_"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA8-2", "caf___-2"}};
  for (const auto& [key, name] : cases)
    EXPECT_EQ(design_snapshot_dir(root, key), root / "design-snapshots" / name) << key;
}

TEST(DesignGate, FindsTheFirstValidSnapshotAndRemovesTheInvalidOnesBeforeIt) {
  test::TempDir tmp;
  const fs::path design = tmp / "design";
  const fs::path snaps = tmp / "snaps";
  auto make = [](const fs::path& dir, const std::string& manifest) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << manifest;
  };
  // Valid when the manifest says "ok".
  std::vector<fs::path> checked;
  // An empty result means the candidate is valid; a text is the reason it is not, and it ends up
  // in reasons.
  DesignSnapshotCheck check = [&](const fs::path&, const fs::path& candidate) {
    checked.push_back(candidate);
    std::ifstream in(candidate / "manifest.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text == "ok" ? std::nullopt
                        : std::optional<std::string>("bad " + candidate.filename().string());
  };

  EXPECT_FALSE(find_design_snapshot(design, snaps, check).found);  // no folder at all
  // b is made before a on purpose: the reasons come back as a, b, so candidates are visited by
  // name and not in the order of creation.
  make(snaps / "b", "no");
  make(snaps / "a", "no");
  make(snaps / "c", "ok");
  make(snaps / "d", "no");
  fs::create_directories(tmp / "outside");
  make(tmp / "outside" / "linked", "no");
  // The link would sort before a, and its target is invalid. It gives no reason and its target
  // survives, so links are passed over and never followed for deletion.
  fs::create_directory_symlink(tmp / "outside" / "linked", snaps / "0-link");
  auto found = find_design_snapshot(design, snaps, check);
  EXPECT_EQ(found.found, snaps / "c");
  EXPECT_EQ(found.reasons, (std::vector<std::string>{"bad a", "bad b"}));
  EXPECT_FALSE(fs::exists(snaps / "a"));
  EXPECT_FALSE(fs::exists(snaps / "b"));
  // d is invalid too, but it comes after the valid c, where the search stops.
  EXPECT_TRUE(fs::exists(snaps / "d"));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "linked" / "manifest.json"));

  // Only invalid folders: all removed, one reason each.
  fs::remove_all(snaps / "c");
  // With c gone, d is the only real folder left; the link still adds no reason.
  auto none = find_design_snapshot(design, snaps, check);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.reasons, (std::vector<std::string>{"bad d"}));
  EXPECT_FALSE(fs::exists(snaps / "d"));

  // A folder with its own manifest is the snapshot itself.
  make(snaps / "e", "no");
  // The search is given e itself and not its parent, and an invalid folder is removed in this case
  // too.
  auto itself = find_design_snapshot(design, snaps / "e", check);
  EXPECT_FALSE(itself.found);
  EXPECT_EQ(itself.reasons, (std::vector<std::string>{"bad e"}));
  EXPECT_FALSE(fs::exists(snaps / "e"));
  make(snaps / "f", "ok");
  EXPECT_EQ(find_design_snapshot(design, snaps / "f", check).found, snaps / "f");
}

TEST(DesignGate, TimeStampsAreRfc3339SecondsInUtc) {
  using namespace std::chrono;
  EXPECT_EQ(utc_time_string(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // Times before 1970 are held at the epoch; 30 hours earlier would otherwise be
  // 1969-12-30T18:00:00Z.
  EXPECT_EQ(utc_time_string(system_clock::time_point{} - hours(30)), "1970-01-01T00:00:00Z");
  // The 999 milliseconds are cut off and not rounded, so the seconds stay at 09.
  EXPECT_EQ(utc_time_string(sys_days{2024y / February / 29} + hours(23) + minutes(5) + seconds(9) +
                            milliseconds(999)),
            "2024-02-29T23:05:09Z");
  // 10 characters of date, the T, 8 of time and the Z make 20.
  EXPECT_EQ(utc_now_string().size(), 20u);
  EXPECT_EQ(design_gate_note_text(),
            "quillbark:design-gate: This design is waiting for your decision. Open the Design tab "
            "and choose Build this or Revise.");
}

class DesignAuthorSeat : public test_support::CourseFixture {};

TEST_F(DesignAuthorSeat, OnlyARoleOrderNamingTheDesignerHasTheSeat) {
  // A numbered entry such as designer:2 counts as the Designer, the match is case-sensitive, and
  // text that is not JSON means no seat.
  const std::pair<const char*, bool> cases[] = {
      {R"(["lead","coder","designer"])", true},
      {R"(["lead","designer:2"])", true},
      {R"(["lead","Designer"])", false},
      {"not json", false},
  };
  for (const auto& [order, seat] : cases) {
    exec(std::string("UPDATE projects SET role_order_json = '") + order + "' WHERE id = 'p1'");
    EXPECT_EQ(run(design_author_seat(registry_, "p1")), seat) << order;
  }
  test::LogCapture logs;
  // A registry without a connection makes the lookup fail; the answer is then false with one
  // warning, not an error.
  EXPECT_FALSE(run(design_author_seat(std::make_shared<db::PoolRegistry>(), "p1")));
  EXPECT_EQ(logs.count("design authoring: role_order_json fetch failed; assuming no Designer seat"),
            1u);
}

TEST(DesignGate, TheProceedTraceCarriesItsThreeMembers) {
  test::LogCapture logs;
  design_gate_proceed_record("p1", "no designer seat", true);
  design_gate_proceed_record("p2", "decision recorded", false);
  const std::string text = logs.text();
  // The pattern ends with a comma because more members follow subtype, and their content is left
  // open.
  EXPECT_NE(
      text.find(
          R"({"project_id":"p1","reason":"no designer seat","recorded":true,"subtype":"design_gate_proceed",)"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"({"project_id":"p2","reason":"decision recorded","recorded":false,"subtype":"design_gate_proceed",)"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace qb::course

/*
 * Checks how a held card's repair is decided, marked, surfaced and recorded. The permission level
 * comes from the project_state table and falls back to Careful when it cannot be read or
 * understood; that level then decides between offering the repair and running it. The marks are
 * written to the board's JSON, while the notice and the ledger row go out through callbacks
 * carried in the context. The tests share a context for card c1 of project p1 and compare stored
 * text and log lines exactly, so a change of wording or key order shows up here.
 */
#include "board/view_repair.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "board/course_fixture.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

using agents::PermissionLevel;
using test_support::CourseFixture;

class ViewRepair : public CourseFixture {
 protected:
  // Both callbacks start out empty, so a test that needs the surface or the ledger has to set its
  // own before the call.
  ViewRepairContext context(ViewHeldCause cause = ViewHeldCause::NoAuthoringRecord) {
    return ViewRepairContext{.registry = registry_,
                             .project_id = "p1",
                             .card_id = "c1",
                             .cause = cause,
                             .has_stamp = true,
                             .is_merged = false,
                             .surface = {},
                             .write_event = {}};
  }
};

TEST_F(ViewRepair, ThePermissionLevelReadsOnlyTheThreeExactWords) {
  // The log line says INTERACTIVE while the level returned is Careful. The count below looks for
  // this exact text, so the two have to be changed together.
  constexpr std::string_view kNonEnum =
      "permission_level read a non-enum value in pool reader; defaulting INTERACTIVE";
  struct Case {
    std::optional<std::string> stored;  // none: no project_state row
    PermissionLevel level;
    bool warns;
  };
  // A missing row is an ordinary state and reads Careful without a warning. A stored word that is
  // not an exact match, such as one with a trailing space, also reads Careful but warns once.
  const Case cases[] = {
      {std::nullopt, PermissionLevel::Careful, false},
      {"Autonomous", PermissionLevel::Careful, true},
      {"autonomous ", PermissionLevel::Careful, true},
      {"", PermissionLevel::Careful, true},
      {"balanced", PermissionLevel::Balanced, false},
      {"autonomous", PermissionLevel::Autonomous, false},
      {"careful", PermissionLevel::Careful, false},
  };
  for (const Case& c : cases) {
    // Without this the row of the previous case would still be there, and the next insert would
    // meet it.
    exec("DELETE FROM project_state");
    // The table's check refuses these words now; rows written before it, or
    // by hand, still carry them.
    if (c.stored)
      exec(
          "PRAGMA ignore_check_constraints = ON; INSERT INTO project_state (project_id, "
          "permission_level) VALUES ('p1', '" +
          *c.stored + "'); PRAGMA ignore_check_constraints = OFF");
    // The capture begins after the insert, so the counts below cover the read alone.
    test::LogCapture logs;
    EXPECT_EQ(run(view_repair_read_level(context())), c.level) << c.stored.value_or("(no row)");
    const std::string text = logs.text();
    EXPECT_EQ(test::LogCapture::count(text, kNonEnum), c.warns ? 1u : 0u)
        << c.stored.value_or("(no row)");
    // The searched words begin both the non-enum warning and the failed-read warning, so a quiet
    // case rules out the two at once.
    if (!c.warns) {
      EXPECT_EQ(text.find("permission_level read"), std::string::npos) << text;
    }
  }
  {
    // A query that fails reads careful, with its own warning.
    exec("ALTER TABLE project_state RENAME TO project_state_gone");
    // With the table renamed the database still opens but the query fails, which is a different
    // path from the registry that is not ready further down.
    test::LogCapture logs;
    EXPECT_EQ(run(view_repair_read_level(context())), PermissionLevel::Careful);
    EXPECT_EQ(logs.count("permission_level read failed in pool reader; defaulting INTERACTIVE"),
              1u);
    exec("ALTER TABLE project_state_gone RENAME TO project_state");
  }
  // A database that is not ready reads careful, with one warning.
  test::LogCapture logs;
  ViewRepairContext unready = context();
  // Only this copy of the context gets the empty registry; the fixture's own stays in place.
  unready.registry = std::make_shared<db::PoolRegistry>();
  EXPECT_EQ(run(view_repair_read_level(unready)), PermissionLevel::Careful);
  EXPECT_EQ(logs.count("verification-view-held: permission level pool read failed; treating as "
                       "Careful (offer, do not act)"),
            1u);
}

TEST_F(ViewRepair, CarefulAndBalancedOfferTheRepairAndAutonomousRunsIt) {
  EXPECT_TRUE(view_repair_offers(PermissionLevel::Careful));
  EXPECT_TRUE(view_repair_offers(PermissionLevel::Balanced));
  EXPECT_FALSE(view_repair_offers(PermissionLevel::Autonomous));

  set_board("p1", R"([{"cards":[{"status":"review","id":"c1"}]}])");
  const auto merged = context(ViewHeldCause::Merged);
  // The flag picks the pair of keys: true writes repairOffered and its reason, false writes
  // selfRepaired and its reason. The sentence is passed in separately, so the flag must be the
  // same in both calls.
  run(view_repair_mark_card(merged, true, std::string(view_repair_reason(true, merged.cause))));
  EXPECT_EQ(
      board("p1"),
      R"([{"cards":[{"status":"review","id":"c1","repairOffered":true,"repairOfferedReason":"This card cannot be checked. The run can start the writer again so the check has something to read."}]}])");
  run(view_repair_mark_card(
      context(), false, std::string(view_repair_reason(false, ViewHeldCause::NoAuthoringRecord))));
  // The second mark goes onto the card that already has the first one, so this looks for the new
  // pair inside the board instead of comparing the whole text.
  EXPECT_NE(
      board("p1").find(
          R"("selfRepaired":true,"selfRepairedReason":"Nothing recorded where this card's work was written, so the run started the writer again to produce that record.")"),
      std::string::npos)
      << board("p1");
  // The sentence depends on the flag and the cause together: the same cause reads "can start" for
  // an offer and "started" for a run.
  EXPECT_EQ(view_repair_reason(true, ViewHeldCause::NoAuthoringRecord),
            "Nothing recorded where this card's work was written. The run can start the writer "
            "again to produce that record.");
  EXPECT_EQ(view_repair_reason(false, ViewHeldCause::StampPresent),
            "The run started the writer again for this card so the check has something it can "
            "read.");
}

TEST_F(ViewRepair, TheSurfaceNeedsAnAgentStateAndTheLedgerRowCarriesTheCause) {
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> surfaced;
  auto held = context(ViewHeldCause::StampPresent);
  const std::string sentence(view_held_sentence(held.cause));
  // The context has no surface callback yet, so this call has to manage with nothing to call.
  view_repair_surface_card(held, sentence);
  EXPECT_TRUE(surfaced.empty());
  held.surface = [&](const std::string& p, const std::string& c, const std::string& s,
                     const std::string& code) { surfaced.emplace_back(p, c, s, code); };
  view_repair_surface_card(held, sentence);
  ASSERT_EQ(surfaced.size(), 1u);
  EXPECT_EQ(surfaced[0], std::make_tuple(std::string("p1"), std::string("c1"),
                                         std::string("This card cannot be checked: the workspace "
                                                     "its work was written in is no longer "
                                                     "readable. Run the writer again on a fresh "
                                                     "workspace."),
                                         std::string("stamp-present")));

  std::vector<std::pair<std::string, std::string>> rows;
  // A coroutine lambda reaches its captures through the closure object, so the closure must live
  // until the task ends. It is stored in the context, which outlives the run below.
  held.write_event = [&rows](std::string project, std::string payload) -> rt::Task<void> {
    rows.emplace_back(std::move(project), std::move(payload));
    co_return;
  };
  run(view_repair_record_event(held, "repair-intent", 3));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "p1");
  // The whole payload is compared as text, which fixes the order of the keys as well as their
  // values. The 3 passed in comes back as the occurrence.
  EXPECT_EQ(
      rows[0].second,
      R"({"arm":"verification-view-held","state":"repair-intent","occurrence":3,"card_id":"c1","cause":"stamp-present","has_stamp":true,"is_merged":false})");
}

}  // namespace
}  // namespace qb::course

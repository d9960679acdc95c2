/*
 * Runs the pass that compares a project's plan file with its stored board and adds work found only
 * in the file. Each test sets the board text, writes the mirror file, then calls notice() and
 * checks the outcome, the stored JSON, the divergence events and the log. Work found only on the
 * board is reported and left as it is. When the board keeps changing during the pass, or a guard
 * turns the merge down, the outcome is Refused and the pass writes nothing. The last test covers
 * the text and role helpers without a project.
 */
#include "board/plan_mirror_reconcile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board/course_fixture.h"
#include "support/log_capture.h"
#include "util/json/parse.h"

namespace qb::course {
namespace {

class ReconcileTest : public test_support::CourseFixture {
 protected:
  void write_mirror(const std::string& text) {
    std::filesystem::create_directories(root("p1") / ".quillbark");
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a pass reads it.
    std::ofstream(root("p1") / ".quillbark" / "plan.md", std::ios::binary) << text;
  }
  PlanMirrorOutcome notice(ReconcileHook hook = {}) {
    return run(plan_mirror_divergence_notice({registry_, nullptr, std::move(hook)}, "p1"));
  }
  // The sink keeps its events for the whole test, so the result holds those of earlier notice()
  // calls too.
  std::vector<std::string> divergence_events() {
    std::vector<std::string> out;
    for (const auto& [name, body] : sink_->snapshot())
      if (name == "quillbark://plan-divergence") out.push_back(body);
    return out;
  }
  // Call this only while the board holds a JSON array, since get_array requires one.
  boost::json::array stored() { return json::parse(board("p1")).value().get_array(); }
  static std::string text(const boost::json::value& v, std::string_view key) {
    const auto* m = v.get_object().if_contains(key);
    // A missing or non-string member reads as "(none)", so a failed comparison shows a value and
    // the test goes on.
    return m && m->is_string() ? std::string(m->get_string()) : std::string("(none)");
  }
};

const char* kMenuBoard =
    R"([{"cards":[{"status":"done","role":"coder","id":"c1","title":"Build the menu"}],"id":"P1","name":"Menu"}])";

TEST_F(ReconcileTest, AMirrorEqualToTheBoardSaysNothingAndOneMissingABoardPhaseOnlyReports) {
  set_board("p1", kMenuBoard);
  write_mirror("## Menu\n- Build the menu [done] (role: coder)\n");
  EXPECT_EQ(notice().kind, PlanMirrorOutcomeKind::Converged);
  EXPECT_TRUE(divergence_events().empty());

  // This file has no phases, so Menu exists only on the board. That is counted and announced, but
  // nothing is merged and the board text stays identical.
  write_mirror("# Plan\n\n(No phases yet.)\n");
  test::LogCapture logs;
  PlanMirrorOutcome o = notice();
  EXPECT_EQ(o.kind, PlanMirrorOutcomeKind::ReportedOnly);
  EXPECT_EQ(o.board_only, 1u);
  EXPECT_EQ(
      divergence_events(),
      std::vector<std::string>{
          R"({"projectId":"p1","text":"The board has work the plan file does not list. )"
          R"(Quillbark updates the plan file on the next board change.","reconciled":false})"});
  EXPECT_NE(logs.text().find(R"("action":"report")"), std::string::npos);
  EXPECT_EQ(board("p1"), kMenuBoard);

  std::filesystem::remove_all(root("p1") / ".quillbark");
  EXPECT_EQ(notice().kind, PlanMirrorOutcomeKind::Unavailable);
  // A blank board text is unavailable, unlike "[]", which is a board without phases that can be
  // added to.
  set_board("p1", "  ");
  write_mirror("## Menu\n");
  EXPECT_EQ(notice().kind, PlanMirrorOutcomeKind::Unavailable);
  // Still the one event from the report above: neither unavailable pass announced anything.
  EXPECT_EQ(divergence_events().size(), 1u);
}

TEST_F(ReconcileTest, AMirrorOnlyPhaseIsAppendedWithFreshCardsAndConfirmed) {
  set_board("p1", kMenuBoard);
  // Menu's card matches the board although the file gives it no status, so just Sound and its two
  // cards count as new.
  write_mirror(
      "## Menu\n- Build the menu\n"
      "## Sound\nMake it loud.\n- Record Effects [Review] (role: Lead)\n- Mix music [later]\n");
  test::LogCapture logs;
  PlanMirrorOutcome o = notice();
  ASSERT_EQ(o.kind, PlanMirrorOutcomeKind::Reconciled);
  EXPECT_EQ(o.phases, 1u);
  EXPECT_EQ(o.cards, 2u);
  // The outcome carries the very text that was stored.
  EXPECT_EQ(o.phases_json, board("p1"));
  auto phases = stored();
  ASSERT_EQ(phases.size(), 2u);
  const auto& added = phases[1];
  EXPECT_EQ(text(added, "name"), "Sound");
  EXPECT_EQ(text(added, "state"), "upcoming");
  EXPECT_EQ(text(added, "origin"), "lead-plan");
  EXPECT_EQ(text(added, "desc"), "Make it loud.");
  // Ids are made during the merge, so the test can check their length and that they differ, not
  // their value.
  EXPECT_EQ(text(added, "id").size(), 36u);
  const auto& cards = added.get_object().at("cards").get_array();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(text(cards[0], "title"), "Record Effects");
  EXPECT_EQ(text(cards[0], "status"), "review");
  // The file says Lead, but an added card is not given to the lead; resolve_card_role turns that
  // into coder.
  EXPECT_EQ(text(cards[0], "role"), "coder");
  EXPECT_EQ(text(cards[0], "origin"), "lead-plan");
  // "later" is no known status, so the label stays in the title and the status falls back to
  // up-next.
  EXPECT_EQ(text(cards[1], "title"), "Mix music [later]");
  EXPECT_EQ(text(cards[1], "status"), "up-next");
  EXPECT_NE(text(cards[0], "id"), text(cards[1], "id"));
  EXPECT_EQ(text(cards[0], "id").size(), 36u);
  EXPECT_EQ(divergence_events(),
            std::vector<std::string>{
                R"({"projectId":"p1","text":"Plan file changes reconciled onto the board: 1 )"
                R"(phase, 2 tasks added.","reconciled":true})"});
  EXPECT_NE(logs.text().find(R"("action":"reconcile")"), std::string::npos);
  // A second pass must find the added cards under the titles it reads from the file, or every pass
  // would add them again.
  EXPECT_EQ(notice().kind, PlanMirrorOutcomeKind::Converged);
}

TEST_F(ReconcileTest, APhaseAddedToAnEmptyBoardIsActiveAndRolesFollowTheSeats) {
  set_board("p1", "[]");
  // Seats are lead, reviewer and tester. The first card asks for designer and the second names no
  // role, which means coder; neither has a seat, so both go to the reviewer.
  exec(R"(UPDATE projects SET role_order_json = '["lead","reviewer","tester"]' WHERE id = 'p1')");
  write_mirror("## First\n- Paint (role: designer)\n- Code it\n## Second\n- Later\n");
  ASSERT_EQ(notice().kind, PlanMirrorOutcomeKind::Reconciled);
  auto phases = stored();
  ASSERT_EQ(phases.size(), 2u);
  // The first phase added to an empty board starts active. The Sound phase above was upcoming
  // because the board already had a phase.
  EXPECT_EQ(text(phases[0], "state"), "active");
  EXPECT_EQ(text(phases[1], "state"), "upcoming");
  const auto& cards = phases[0].get_object().at("cards").get_array();
  EXPECT_EQ(text(cards[0], "role"), "reviewer");  // no designer and no coder seated
  EXPECT_EQ(text(cards[1], "role"), "reviewer");
}

TEST_F(ReconcileTest, AnAddedTestRunDependsOnTheOneCardThatBuildsItsSubject) {
  // The tester needs a seat here, or the added card's role would be remapped to another one.
  exec(R"(UPDATE projects SET role_order_json = '["lead","coder","tester"]' WHERE id = 'p1')");
  set_board(
      "p1",
      R"([{"cards":[{"status":"up-next","role":"coder","id":"c1","title":"Build the menu"}],"id":"P1","name":"Menu"}])");
  write_mirror("## Menu\n- Run the tests for the menu (role: tester)\n");
  ASSERT_EQ(notice().kind, PlanMirrorOutcomeKind::Reconciled);
  const auto phases = stored();
  const auto& cards = phases[0].get_object().at("cards").get_array();
  ASSERT_EQ(cards.size(), 2u);
  // The card joins the existing Menu phase after c1. Its subject, the menu, matches c1 alone, so
  // it waits for c1.
  EXPECT_EQ(json::to_text(cards[1].get_object().at("dependsOn")), R"(["c1"])");

  // The board is replaced, so the test card is missing again and gets added a second time. Now
  // both c1 and c2 concern the menu; the pass does not pick one, leaves dependsOn out and logs
  // why.
  set_board(
      "p1",
      R"([{"cards":[{"status":"up-next","role":"coder","id":"c1","title":"Build the menu"},{"status":"up-next","role":"coder","id":"c2","title":"Style the menu"}],"id":"P1","name":"Menu"}])");
  test::LogCapture logs;
  ASSERT_EQ(notice().kind, PlanMirrorOutcomeKind::Reconciled);
  const auto again = stored();
  const auto& three = again[0].get_object().at("cards").get_array();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_FALSE(three[2].get_object().contains("dependsOn"));
  EXPECT_NE(logs.text().find("ambiguous producer"), std::string::npos);
}

TEST_F(ReconcileTest, ABoardThatMovesTwiceUnderThePassIsNotWritten) {
  set_board("p1", kMenuBoard);
  write_mirror("## Menu\n- Build the menu\n## Extra\n- One more\n");
  int changes = 0;
  // The hook ignores which point it is called at, so each call swaps the whole board: first to Q1,
  // then to Q2.
  auto hook = [&](ReconcilePoint) {
    // A writer that does not take the board lock, off the runtime's threads.
    const std::string moved = std::string(R"([{"cards":[],"id":"Q)") + std::to_string(++changes) +
                              R"(","name":"Moved"}])";
    // Joining before the hook returns makes sure the new board is in place when the pass goes on.
    std::thread([&] { set_board("p1", moved); }).join();
  };
  PlanMirrorOutcome o = notice(hook);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(o.kind, PlanMirrorOutcomeKind::Refused);
  // Q2 is the second outside write, kept as it was. Nothing of the merge reached the board.
  EXPECT_EQ(board("p1"), R"([{"cards":[],"id":"Q2","name":"Moved"}])");
  // The message describes the board as it ended: Extra is still missing there, and Moved is not in
  // the file.
  EXPECT_EQ(divergence_events(),
            std::vector<std::string>{
                R"({"projectId":"p1","text":"The plan file lists work the board does not have. )"
                R"(Quillbark could not confirm it was added to the board. The board has work the )"
                R"(plan file does not list. Quillbark updates the plan file on the next board )"
                R"(change.","reconciled":false})"});

  // One change under the pass is absorbed by a recompute.
  set_board("p1", kMenuBoard);
  changes = 0;
  auto once = [&](ReconcilePoint point) {
    // Changing the board at this one point leaves the recomputed merge valid when it is written.
    if (point == ReconcilePoint::BeforeLock) hook(point);
  };
  EXPECT_EQ(notice(once).kind, PlanMirrorOutcomeKind::Reconciled);
  // The outside write left just the Moved phase, so Menu and Extra are both added to it: one plus
  // two.
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(ReconcileTest, TheNoClobberGuardRefusesAMergeItWouldNotStore) {
  const std::string board_text =
      R"([{"cards":[{"status":"up-next","role":"researcher","id":"r","title":"Study"}],"id":"P1","name":"Research"}])";
  set_board("p1", board_text);
  exec(R"(UPDATE projects SET role_order_json = '["lead","researcher","tester"]' WHERE id = 'p1')");
  // The merge would hold a tester card depending only on the researcher: a
  // research-gated plan that the guard keeps off a populated board.
  write_mirror("## Research\n- Run the tests for the study (role: tester)\n");
  test::LogCapture logs;
  EXPECT_EQ(notice().kind, PlanMirrorOutcomeKind::Refused);
  EXPECT_EQ(board("p1"), board_text);
  // Refused is also the outcome for a board that kept moving; this log line tells the guard's
  // refusal apart.
  EXPECT_NE(
      logs.text().find("plan-mirror reconcile: sink REFUSED (no-clobber guard); board unchanged"),
      std::string::npos);
}

TEST(ReconcileText, VerificationTextsAndRolesAsTheMirrorWritesThem) {
  EXPECT_TRUE(is_verification_text("Run the tests for the menu"));
  EXPECT_TRUE(is_verification_text("tests: rerun"));
  // "Test" as the verb is not enough, and neither is "Run" without tests: the text must speak of
  // running tests.
  EXPECT_FALSE(is_verification_text("Test the menu"));
  EXPECT_FALSE(is_verification_text("Run the menu"));
  EXPECT_EQ(resolve_card_role(std::nullopt), "coder");
  EXPECT_EQ(resolve_card_role(" Tester "), "tester");
  // No role and the lead both resolve to coder; other roles are trimmed and put in lower case.
  EXPECT_EQ(resolve_card_role("Lead"), "coder");
  std::optional<std::set<RoleId>> seated = std::set<RoleId>{RoleId::tester(), RoleId::researcher()};
  EXPECT_EQ(remap_unseated_role("lead", seated), "tester");
  EXPECT_EQ(remap_unseated_role("Researcher", seated), "researcher");
  // With no seat but the lead's there is nobody to hand the card to, so the role stays. It also
  // stays when the seats are unknown, which nullopt stands for.
  EXPECT_EQ(remap_unseated_role("designer", std::set<RoleId>{RoleId::lead()}), "designer");
  EXPECT_EQ(remap_unseated_role("designer", std::nullopt), "designer");
}

}  // namespace
}  // namespace qb::course

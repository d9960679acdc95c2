// The repair steps on a real board: the reopen happens only after the rerun
// is queued, and clearing a mark removes exactly its two keys.

#include "board/view_repair_steps.h"

#include <gtest/gtest.h>

#include "board/course_fixture.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

// The ask is recorded before the answer is given, so a declined ask is counted too. The strings
// are taken by value, which keeps them in the coroutine's own frame; the vector is only pointed to
// and must outlive the task.
rt::Task<bool> record_repair_ask(std::vector<std::string>* asked, bool queued, std::string project,
                                 std::string card, std::string message) {
  asked->push_back(project + "/" + card + ": " + message);
  co_return queued;
}

class ViewRepairStepsTest : public test_support::CourseFixture {
 protected:
  RepairContinuation answering(bool queued) {
    // This lambda is no coroutine: it hands its captures on as arguments, so the running task does
    // not depend on the closure. It does hold the fixture's pointer and must not outlive the test.
    return [this, queued](std::string project, std::string card, std::string message) {
      return record_repair_ask(&asked_, queued, std::move(project), std::move(card),
                               std::move(message));
    };
  }
  std::vector<std::string> asked_;
};

TEST_F(ViewRepairStepsTest, ReopensADoneCardOnlyOnceTheRerunIsQueued) {
  const std::string start =
      R"([{"cards":[{"status":"done","id":"d","title":"D"},{"status":"doing","id":"g"}]}])";
  struct Case {
    std::string name;
    bool has_sink;
    bool queued;
    std::string card;
    bool answer;
    std::string board_after;
  };
  const std::string reopened =
      R"([{"cards":[{"status":"doing","id":"d","title":"D"},{"status":"doing","id":"g"}]}])";
  // The answer follows the queueing alone: a card that is already doing, or is not on the board,
  // still gives true. The board changes in just one row, where the card was done and the rerun was
  // queued.
  const std::vector<Case> cases = {
      {"no agent state", false, true, "d", false, start},
      {"declined", true, false, "d", false, start},
      {"queued done card", true, true, "d", true, reopened},
      {"queued doing card", true, true, "g", true, start},
      {"queued card not on the board", true, true, "gone", true, start},
  };
  test::LogCapture log;
  for (const Case& c : cases) {
    // Each case needs a fresh board, since the queued done case rewrites it.
    set_board("p1", start);
    asked_.clear();
    ViewRepairScope scope{.registry = registry_,
                          .continue_with_card = c.has_sink ? answering(c.queued) : nullptr};
    EXPECT_EQ(run(enqueue_view_repair(scope, "p1", c.card)), c.answer) << c.name;
    EXPECT_EQ(board("p1"), c.board_after) << c.name;
    EXPECT_EQ(asked_.size(), c.has_sink ? 1u : 0u) << c.name;
  }
  // The list is cleared at the start of each case, so the entry left here is from the last one,
  // "gone".
  EXPECT_EQ(asked_.at(0), "p1/gone: " + std::string(kViewRepairMessage));
  // Only the done card was reopened.
  EXPECT_EQ(test::LogCapture::count(log.text(), kRepairReopenedInfo), 1u);
}

TEST_F(ViewRepairStepsTest, LogsEachRefusalAndAFailedReadStillReportsQueued) {
  test::LogCapture log;
  set_board("p1", R"([{"cards":[{"status":"done","id":"d"}]}])");
  EXPECT_FALSE(run(enqueue_view_repair({.registry = registry_}, "p1", "d")));
  EXPECT_FALSE(run(enqueue_view_repair({registry_, answering(false)}, "p1", "d")));
  // No board was set for "nope", so the read fails after the ask was accepted. The answer stays
  // true because the rerun is already queued.
  EXPECT_TRUE(run(enqueue_view_repair({registry_, answering(true)}, "nope", "d")));
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, kRepairNoAgentStateWarning), 1u);
  EXPECT_EQ(test::LogCapture::count(text, kRepairDeclinedWarning), 1u);
  EXPECT_EQ(test::LogCapture::count(text, kRepairBoardReadWarning), 1u);
}

TEST_F(ViewRepairStepsTest, ClearingAMarkRemovesItsTwoKeysOnly) {
  set_board(
      "p1",
      R"([{"cards":[{"status":"done","id":"d","repairOffered":true,"repairOfferedReason":"r",)"
      R"("selfRepaired":true,"selfRepairedReason":"s"}]}])");
  // Both marks are on the card at first, so this call shows that clearing one pair leaves the
  // other pair and the status alone.
  run(clear_view_repair_mark(registry_, "p1", "d", RepairMark::Offered));
  EXPECT_EQ(
      board("p1"),
      R"([{"cards":[{"status":"done","id":"d","selfRepaired":true,"selfRepairedReason":"s"}]}])");
  run(clear_view_repair_mark(registry_, "p1", "d", RepairMark::SelfRepaired));
  EXPECT_EQ(board("p1"), R"([{"cards":[{"status":"done","id":"d"}]}])");

  // The status is compared exactly: another case, a space on either side or an empty word is not
  // done.
  for (const char* status : {"Done", "done ", " done", "doing", ""})
    EXPECT_FALSE(card_status_is_done(status));
  EXPECT_TRUE(card_status_is_done("done"));
}

}  // namespace
}  // namespace qb::course

// The loops' state: counters reset one loop at a time, fingerprints swapped,
// escalation holds numbered and logged once, the rejection streak on the
// card, and where a rejected card goes back to.

#include "pipeline/loop_state.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/events/emit.h"
#include "log_lines.h"
#include "pipeline/dispatcher_accessors.h"
#include "support/log_capture.h"

namespace qb::pipeline {
namespace {

TEST(LoopState, ResettingOneLoopLeavesTheOthers) {
  agents::DispatcherMap live;
  reset_review_loop(live, "p1");
  EXPECT_FALSE(live.holds("p1"));  // no entry, no change
  live.with_entry("p1", [](agents::ActivePipeline& e) {
    e.rev_rounds = 2;
    e.test_rounds = 3;
    e.ui_rounds = 1;
  });
  // The swap returns the previous fingerprint, which is nullopt the first time.
  EXPECT_EQ(swap_loop_fingerprint(live, "p1", LoopKind::Review, "r1"), std::nullopt);
  EXPECT_EQ(swap_loop_fingerprint(live, "p1", LoopKind::Test, "t1"), std::nullopt);
  // Hold numbers are handed out in arming order, so Review gets 1 and Test gets 2.
  arm_escalation_hold(live, "p1", LoopKind::Review);
  arm_escalation_hold(live, "p1", LoopKind::Test);

  // Resetting one loop clears its rounds, its fingerprint and its hold together.
  reset_test_loop(live, "p1");
  EXPECT_EQ(read_test_rounds(live, "p1"), 0u);
  EXPECT_EQ(read_rev_rounds(live, "p1"), 2u);
  EXPECT_EQ(read_ui_rounds(live, "p1"), 1u);
  auto e = *live.copy_of("p1");
  EXPECT_EQ(e.rev_fingerprint, std::optional<std::string>("r1"));
  EXPECT_EQ(e.test_fingerprint, std::nullopt);
  // Key 0 is the Review loop and 1 is the number its hold received. The Test hold is gone, but the
  // Review one still keeps the project gated.
  EXPECT_EQ(e.escalation_holds, (std::map<std::uint8_t, std::uint64_t>{{0, 1}}));
  EXPECT_TRUE(escalation_hold_armed(live, "p1"));

  // The swap gives back what it replaces, so a caller sees an unchanged round.
  EXPECT_EQ(swap_loop_fingerprint(live, "p1", LoopKind::Review, "r1"),
            std::optional<std::string>("r1"));
  // This removes the last hold, so the project is no longer gated. A project without an entry,
  // such as p9, reads as not gated.
  reset_review_loop(live, "p1");
  EXPECT_EQ(read_rev_rounds(live, "p1"), 0u);
  EXPECT_FALSE(escalation_hold_armed(live, "p1"));
  EXPECT_FALSE(escalation_hold_armed(live, "p9"));
}

// The numbering is shared by the loops of a project. Arming Review again replaces its 1 with 2 in
// the same slot, and Ui then gets 3 instead of starting at 1.
TEST(LoopState, EscalationHoldsAreNumberedAndTheFirstArmingIsLogged) {
  test::LogCapture logs;
  agents::DispatcherMap live;
  EXPECT_EQ(arm_escalation_hold(live, "p1", LoopKind::Review), 1u);
  EXPECT_EQ(arm_escalation_hold(live, "p1", LoopKind::Review), 2u);
  EXPECT_EQ(live.copy_of("p1")->escalation_holds,
            (std::map<std::uint8_t, std::uint64_t>{{0, 2}}));
  EXPECT_EQ(arm_escalation_hold(live, "p1", LoopKind::Ui), 3u);
  // Clearing one loop's hold leaves the project armed while another loop still has one; only when
  // Ui is cleared too does the probe turn false.
  clear_escalation_hold(live, "p1", LoopKind::Review);
  EXPECT_TRUE(escalation_hold_armed(live, "p1"));
  clear_escalation_hold(live, "p1", LoopKind::Ui);
  EXPECT_FALSE(escalation_hold_armed(live, "p1"));
  // Three armings give two lines, because arming Review again while it is held is silent. The
  // count has to come last, since reading the text ends the capture, and the runs of spaces in the
  // needle must match the logged message exactly.
  EXPECT_EQ(test_lines::count_lines(
                logs, "escalation hold ARMED: this loop is waiting on an operator decision, so    "
                      "          card-driven continuation is gated until it is resolved"),
            2u);
}

TEST(LoopState, TheRejectionStreakLivesOnTheCard) {
  const std::string board =
      R"([{"id":"p","cards":[{"id":"c1","status":"review","rejectionStreak":3},)"
      R"({"id":"c2","status":"doing","rejectionStreak":"3","uiBearing":true},)"
      R"({"id":"c3","status":"doing","rejectionStreak":-1,"uiBearing":"yes"},)"
      R"({"id":"c4","status":"doing","rejectionStreak":99999999999}]}])";
  struct Case {
    const char* card;
    std::uint32_t streak;
    bool ui;
  };
  // Only a real number and a real boolean count. The string "3" and the negative -1 read as 0,
  // "yes" reads as false, and 99999999999 is held at the 32-bit maximum 4294967295. An unknown
  // card gives the defaults.
  for (const auto& c : std::vector<Case>{{"c1", 3, false},
                                         {"c2", 0, true},
                                         {"c3", 0, false},
                                         {"c4", 4294967295u, false},
                                         {"c9", 0, false}}) {
    SCOPED_TRACE(c.card);
    EXPECT_EQ(read_rejection_streak(board, c.card), c.streak);
    EXPECT_EQ(read_ui_bearing(board, c.card), c.ui);
  }
  EXPECT_EQ(read_rejection_streak("{broken", "c1"), 0u);

  // The write returns a new board text and leaves its input alone, so the following steps continue
  // from the returned text. It also replaces the string "3" that c2 carried with a proper number.
  auto written = write_rejection_streak(board, "c2", 2);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_rejection_streak(*written, "c2"), 2u);
  EXPECT_NE(written->find(std::string(kRejectionStreakReason)), std::string::npos);
  // Pinning the length makes an accidental edit of the reason text fail here.
  EXPECT_EQ(kRejectionStreakReason.size(), 198u);
  // Writing 0 removes the reason along with the streak, so no stale explanation stays on the card.
  auto cleared = write_rejection_streak(*written, "c2", 0);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(read_rejection_streak(*cleared, "c2"), 0u);
  EXPECT_EQ(cleared->find("rejectionStreakReason"), std::string::npos);
  EXPECT_EQ(read_rejection_streak(*cleared, "c1"), 3u);  // other cards keep theirs
  // Clearing a card without a streak changes nothing but the spacing.
  const std::string plain = R"([{"id":"p","cards":[{"id":"c1","status":"doing"}]}])";
  // The result may be spaced differently from the input, so it is compared with a second clearing
  // of itself: clearing twice must give the same text.
  auto same = write_rejection_streak(plain, "c1", 0);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *write_rejection_streak(*same, "c1", 0));
  EXPECT_EQ(same->find("rejectionStreak"), std::string::npos);
  // Reads fall back to 0, but a write that finds no card or cannot parse the board returns
  // nullopt, so a caller cannot mistake it for a saved change.
  EXPECT_EQ(write_rejection_streak(plain, "c9", 1), std::nullopt);
  EXPECT_EQ(write_rejection_streak("{broken", "c1", 1), std::nullopt);
}

TEST(LoopState, ARejectedCardGoesBackToItsWriterSeat) {
  const std::string board =
      R"([{"id":"p","cards":[{"id":"k","status":"review","role":"coder"},)"
      R"({"id":"t","status":"review","role":"tester"},)"
      R"({"id":"d","status":"review","role":"designer"},)"
      R"({"id":"r","status":"review","role":"reviewer"},)"
      R"({"id":"l","status":"review","role":"lead"},)"
      R"({"id":"n","status":"review"}]}])";
  // The coder seat is the fallback: cards whose role is reviewer or lead, cards without a role and
  // unknown cards end up here. Only tester and designer cards get a route of their own.
  const RejectionRoute coder{{RoleId::coder()}, RoleId::coder(), HandoffRuleId::CoderHop};
  const RoleId designer = RoleId::custom("designer");
  struct Case {
    const char* card;
    RejectionRoute want;
  };
  for (const auto& c : std::vector<Case>{
           {"k", coder},
           {"t", {{RoleId::tester()}, RoleId::tester(), HandoffRuleId::TesterBlock}},
           {"d", {{designer}, designer, HandoffRuleId::DesignOwnerHop}},
           {"r", coder},
           {"l", coder},
           {"n", coder},
           {"missing", coder},
       }) {
    SCOPED_TRACE(c.card);
    EXPECT_EQ(rejection_route(board, c.card), c.want);
  }
}

// Stores each delivered event as its name, a space and the payload text, so a single string
// comparison checks the name, the values and the field order. The mutex guards the list, and the
// test takes it too before reading.
class LoopEventSink : public events::EventSink {
 public:
  void deliver_event(std::string event, json::Checked payload) override {
    std::lock_guard lock(mutex);
    seen.push_back(event + " " + payload.text());
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST(LoopState, TheAutoAcceptedNoticeReachesThePageInItsFieldOrder) {
  auto sink = std::make_shared<LoopEventSink>();
  events::attach_sink(sink);
  ASSERT_TRUE(emit_round_auto_accepted({"p1", 3, 3, "review"}));
  // Detaching takes the raw pointer; the test's own shared pointer keeps the sink alive for the
  // check that follows.
  events::detach_sink(sink.get());
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->seen, (std::vector<std::string>{
                            R"(quillbark://round-auto-accepted {"projectId":"p1","currentRounds":3,"cap":3,"loopKind":"review"})"}));
}

}  // namespace
}  // namespace qb::pipeline

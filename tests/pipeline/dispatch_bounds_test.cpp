// The dispatch bounds over a live entry: which queued hops start, stay or go,
// the verify-precondition counting, the anti-stall rule and the stall report.

#include "pipeline/dispatch_bounds.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "log_lines.h"

namespace qb::pipeline {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// A fixed instant instead of the real clock, so ages land exactly on limits such as 300 s.
const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(24 * 365 * 50);

// Each hop is stamped kT0, so the offset a test adds to kT0 when it runs a pass is exactly the
// hop's age.
agents::QueuedHandoff bounds_hop(RoleId role, std::optional<std::string> card = std::nullopt,
                                 std::vector<RoleId> deps = {}, std::uint32_t depth = 0,
                                 HandoffRuleId rule = HandoffRuleId::CoderHop) {
  agents::QueuedHandoff h;
  h.target_role = role;
  h.card_id = std::move(card);
  h.deps = std::move(deps);
  h.depth = depth;
  h.trigger_rule_id = rule;
  h.enqueued_at = kT0;
  return h;
}

// Unless isolated is passed, the turn counts as working on the shared tree, which matters to the
// writer guard.
agents::RunningRoleTurn bounds_turn(RoleId role, bool isolated = false) {
  agents::RunningRoleTurn t;
  t.session_id = "s-" + std::string(role.text());
  t.role = role;
  t.roles = {role};
  t.isolated = isolated;
  return t;
}

// What became of each entry: "D" dispatched, "K" kept, "X" dropped, with
// the reason after a colon.
std::vector<std::string> bounds_summary(const DispatchPass& pass) {
  std::vector<std::string> out;
  for (const auto& o : pass.outcomes) {
    std::string s = o.kind == BoundsOutcomeKind::Dispatched ? "D"
                    : o.kind == BoundsOutcomeKind::Kept     ? "K"
                                                            : "X";
    // A hop can be kept without a reason, as when its dependency is still running; it then shows
    // as a bare "K".
    if (o.reason) s += ":" + *o.reason;
    out.push_back(s);
  }
  return out;
}

// Runs each queue through one pass without readiness data, so only depth, dependencies, age, lane
// cap, writer guard and verification holds can decide. Where a case keeps its whole queue, either
// a turn is running or the hold is a verification hold, so the anti-stall rule does not force a
// hop out.
TEST(DispatchBounds, EachQueueCaseEndsAsItShould) {
  struct Case {
    const char* name;
    std::vector<agents::RunningRoleTurn> turns;
    std::vector<agents::QueuedHandoff> queue;
    // Time since the hops were queued, added to kT0 for the pass.
    seconds elapsed;
    // The raw setting, not the cap in force: 0 behaves as 2, and 7 is cut to 3.
    unsigned max_lanes = 2;
    bool isolated = false;
    std::set<std::string> verification_held;
    std::vector<std::string> want;
    // Drops, cap holds and writer-guard holds give a notice; waiting on a running dependency or on
    // verification does not, so those cases expect an empty list.
    std::vector<HoldNotice> want_notices;
  };
  const RoleId coder = RoleId::coder(), reviewer = RoleId::reviewer(), tester = RoleId::tester();
  // Lanes count running turns plus hops sent in the same pass: with a cap of 2 and one turn
  // running, the first hop makes 1 + 1 = 2 and the second waits. The two coder hops on one tree
  // have a lane to spare, so it is the writer guard that stops the second. The verification-held
  // hop has depth 40, far past the limit, and is still kept rather than dropped, which fixes the
  // order of those two checks.
  const std::vector<Case> cases = {
      {"depth 15 goes on, 16 is dropped",
       {},
       {bounds_hop(reviewer, "c1", {}, 15), bounds_hop(reviewer, "c2", {}, 16)},
       seconds(0),
       2,
       false,
       {},
       {"D", "X:depth-exceeded"},
       {{reviewer, "depth-exceeded", kNoticeDrop}}},
      {"a running dependency keeps the hop however old, silently",
       {bounds_turn(reviewer)},
       {bounds_hop(tester, "c1", {reviewer})},
       seconds(100000),
       2,
       false,
       {},
       {"K"},
       {}},
      {"an orphan of exactly 300 s goes on",
       {},
       {bounds_hop(tester, "c1", {reviewer})},
       seconds(300),
       2,
       false,
       {},
       {"D"},
       {}},
      {"an orphan past 300 s is dropped",
       {},
       {bounds_hop(tester, "c1", {reviewer})},
       seconds(301),
       2,
       false,
       {},
       {"X:orphan-aged"},
       {{tester, "orphan-aged", kNoticeDrop}}},
      {"a hop without dependencies is never aged out",
       {},
       {bounds_hop(tester, "c1")},
       seconds(100000),
       2,
       false,
       {},
       {"D"},
       {}},
      {"one running, cap 2: the first ready hop goes, the second waits",
       {bounds_turn(RoleId::researcher())},
       {bounds_hop(reviewer, "c1"), bounds_hop(tester, "c2")},
       seconds(0),
       0,
       false,
       {},
       {"D", "K:cap"},
       {{tester, "cap", kNoticeHold}}},
      {"cap 1 holds the second of two hops",
       {},
       {bounds_hop(reviewer, "c1"), bounds_hop(tester, "c2")},
       seconds(0),
       1,
       false,
       {},
       {"D", "K:cap"},
       {{tester, "cap", kNoticeHold}}},
      {"cap 3 from a setting of 7",
       {},
       {bounds_hop(reviewer, "c1"), bounds_hop(tester, "c2"), bounds_hop(RoleId::researcher()),
        bounds_hop(reviewer, "c3")},
       seconds(0),
       7,
       false,
       {},
       {"D", "D", "D", "K:cap"},
       {{reviewer, "cap", kNoticeHold}}},
      {"two coder hops on one tree: the second meets the writer guard",
       {},
       {bounds_hop(coder, "c1"), bounds_hop(coder, "c2")},
       seconds(0),
       2,
       false,
       {},
       {"D", "K:writer-guard"},
       {{coder, "writer-guard", kNoticeHold}}},
      {"isolated lanes: two coder hops both go",
       {},
       {bounds_hop(coder, "c1"), bounds_hop(coder, "c2")},
       seconds(0),
       2,
       true,
       {},
       {"D", "D"},
       {}},
      {"isolated lanes: a writer on the shared tree still guards it",
       {bounds_turn(RoleId::lead())},
       {bounds_hop(coder, "c1")},
       seconds(0),
       2,
       true,
       {},
       {"K:writer-guard"},
       {{coder, "writer-guard", kNoticeHold}}},
      {"a verification-held card stays before any other check, without a notice",
       {},
       {bounds_hop(reviewer, "c1", {}, 40)},
       seconds(0),
       2,
       false,
       {"c1"},
       {"K:verification-held"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents::ActivePipeline p;
    p.turns = c.turns;
    p.queue.assign(c.queue.begin(), c.queue.end());
    p.max_lanes = c.max_lanes;
    p.parallel_enabled = c.isolated;
    p.verification_held = c.verification_held;
    // The pass changes the pipeline in place as well as returning its outcomes, so both are
    // checked afterwards.
    auto pass = apply_dispatch_bounds(p, kT0 + c.elapsed, nullptr);
    EXPECT_EQ(bounds_summary(pass), c.want);
    EXPECT_EQ(pass.notices, c.want_notices);
    // Only kept hops may remain queued; dispatched ones move to pass.dispatched and dropped ones
    // are in neither. For "D", "K:cap" that means one of each.
    const auto kept = static_cast<std::size_t>(
        std::ranges::count(c.want, true, [](const std::string& s) { return s[0] == 'K'; }));
    EXPECT_EQ(p.queue.size(), kept);
    EXPECT_EQ(pass.dispatched.size(),
              static_cast<std::size_t>(std::ranges::count(c.want, true, [](const std::string& s) {
                return s[0] == 'D';
              })));
  }
  // The cap on its own: 0 stands for the default of 2, 1 is taken as given, and larger settings
  // stop at 3.
  EXPECT_EQ(lane_cap(0), 2u);
  EXPECT_EQ(lane_cap(1), 1u);
  EXPECT_EQ(lane_cap(7), 3u);
}

TEST(DispatchBounds, DropsAndOrphansAreLoggedWithTheirFields) {
  test::LogCapture logs;
  agents::ActivePipeline p;
  p.queue = {bounds_hop(RoleId::reviewer(), "c1", {}, 16),
             bounds_hop(RoleId::tester(), "c2", {RoleId::reviewer()})};
  // At 400 s the tester hop is past the 300 s limit. The reviewer it depends on is not running,
  // and the reviewer hop ahead of it is dropped for depth, so it counts as an orphan.
  apply_dispatch_bounds(p, kT0 + seconds(400), nullptr);
  const std::string text = logs.text();
  EXPECT_NE(text.find("dispatcher: dropping handoff exceeding MAX_HANDOFF_DEPTH (bounded runaway "
                      "chain — terminated, not dispatched)"),
            std::string::npos);
  EXPECT_NE(text.find("depth=16"), std::string::npos) << text;
  EXPECT_NE(text.find("dispatcher: evicting orphaned queue entry past QUEUE_ENTRY_MAX_AGE"),
            std::string::npos);
}

// Carries one pipeline through six passes, because the count lives in verify_observations between
// them. An observation counts only when enough time has passed since the last counted one: 10 s is
// too soon, 30 s is enough. The bound is three counted observations of an unchanged tree, after
// which the hop is sent although its subject still looks absent.
TEST(DispatchBounds, AnAbsentTestSubjectHoldsUntilThreeSpacedObservations) {
  test::LogCapture logs;
  drain::ReadinessSnapshot readiness;
  // Holds the card whose subject is absent and a stamp of the tree it was looked for in.
  readiness.verify_held[RoleId::tester()] = {"t1", 77};
  agents::ActivePipeline p;
  p.turns = {bounds_turn(RoleId::researcher())};  // no anti-stall while something runs
  p.queue = {bounds_hop(RoleId::tester(), "t1", {}, 0, HandoffRuleId::TesterBlock)};
  struct Step {
    seconds at;
    std::uint64_t stamp;
    const char* want;
    // The count expected after the pass; 0 means that no record should be left.
    std::uint32_t count;
  };
  // At 10 s the count stays at 1, and at 30 s it reaches 2. The new stamp at 45 s puts it back to
  // 1, so the 30 s steps to 75 and 105 bring it to 2 and then 3, which releases the hop.
  const std::vector<Step> steps = {
      {seconds(0), 77, "K:verify-subject-absent", 1},
      {seconds(10), 77, "K:verify-subject-absent", 1},
      {seconds(30), 77, "K:verify-subject-absent", 2},
      {seconds(45), 99, "K:verify-subject-absent", 1},  // a changed tree starts again
      {seconds(75), 99, "K:verify-subject-absent", 2},
      {seconds(105), 99, "D", 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    readiness.verify_held[RoleId::tester()].second = s.stamp;
    auto pass = apply_dispatch_bounds(p, kT0 + s.at, &readiness);
    EXPECT_EQ(bounds_summary(pass), std::vector<std::string>{s.want});
    if (s.count > 0) {
      // Checked first because operator[] on a map would insert an empty record for a missing card.
      ASSERT_TRUE(p.verify_observations.contains("t1"));
      EXPECT_EQ(p.verify_observations["t1"].count, s.count);
      EXPECT_EQ(p.verify_observations["t1"].stamp, s.stamp);
    } else {
      // Dispatched: no queued hop carries the card, so its record goes.
      EXPECT_TRUE(p.verify_observations.empty());
    }
  }
  // Giving up is logged once, by the releasing pass, and not by the five holds before it.
  EXPECT_EQ(test_lines::count_lines(logs, "dispatcher: verify-precondition bound reached — the "
                                          "subject still looks absent after 3 meaningful "
                                          "re-observations; giving up and dispatching"),
            1u);
}

// The hold applies to the card as well as the role: the tester's absent subject is t1, so a tester
// hop for t2 goes out at once.
TEST(DispatchBounds, AHopOfAnotherCardIsNotHeldForTheTestSubject) {
  drain::ReadinessSnapshot readiness;
  readiness.verify_held[RoleId::tester()] = {"t1", 77};
  agents::ActivePipeline p;
  p.queue = {bounds_hop(RoleId::tester(), "t2")};
  auto pass = apply_dispatch_bounds(p, kT0, &readiness);
  EXPECT_EQ(bounds_summary(pass), std::vector<std::string>{"D"});
}

// Both cards are unready and nothing runs, which would otherwise call for forcing the head. A head
// waiting on unbuilt work is parked instead, so the queue stays whole and the pass reports a
// stall.
TEST(DispatchBounds, AHeadGatedByAnUnbuiltDependencyIsParkedNotForced) {
  test::LogCapture logs;
  drain::ReadinessSnapshot readiness;
  readiness.card_ready = {{"c2", false}, {"c3", false}};
  agents::ActivePipeline p;
  p.queue = {bounds_hop(RoleId::coder(), "c2"), bounds_hop(RoleId::reviewer(), "c3")};
  auto pass = apply_dispatch_bounds(p, kT0, &readiness);
  // The two reasons differ by position, not role: the head is reported as dependency-unmet, and
  // the one behind it keeps card-not-ready, as does the coder hop behind the head in the next
  // test.
  EXPECT_EQ(bounds_summary(pass),
            (std::vector<std::string>{"K:dependency-unmet", "K:card-not-ready"}));
  EXPECT_TRUE(pass.dispatched.empty());
  EXPECT_EQ(p.queue.size(), 2u);
  // The report holds the stalled flag, the number of hops still queued and the head's reason;
  // stall_marker keeps the same number on the pipeline for later passes.
  EXPECT_EQ(pass.stall, (StallReport{true, 2, "dependency-unmet"}));
  EXPECT_EQ(p.stall_marker, std::optional<std::size_t>(2));
  EXPECT_EQ(test_lines::count_lines(logs, "PARKING it (dependency-unmet)"), 1u);
  EXPECT_EQ(test_lines::count_lines(logs, "hold_reason=card-not-ready"), 1u);
}

// Every pass here runs at kT0, so the verify count can never gather its three spaced observations.
// Each dispatch of the head in the loop is therefore the work of the anti-stall rule alone.
TEST(DispatchBounds, AntiStallForcesOneHeadThreeTimesThenGivesUp) {
  test::LogCapture logs;
  // The head waits on its test subject; the hop behind it is card-gated.
  drain::ReadinessSnapshot readiness;
  readiness.verify_held[RoleId::tester()] = {"t1", 5};
  readiness.card_ready = {{"c9", false}};
  agents::ActivePipeline p;
  // Kept as a copy so that the very same hop can be put back after each forced dispatch; the rule
  // counts repeats of one head.
  const auto head = bounds_hop(RoleId::tester(), "t1", {}, 0, HandoffRuleId::TesterBlock);
  p.queue = {head, bounds_hop(RoleId::coder(), "c9")};
  // While a turn runs nothing is forced: its end drains the queue again.
  p.turns = {bounds_turn(RoleId::researcher())};
  auto running = apply_dispatch_bounds(p, kT0, &readiness);
  EXPECT_EQ(bounds_summary(running),
            (std::vector<std::string>{"K:verify-subject-absent", "K:card-not-ready"}));
  EXPECT_EQ(p.anti_stall_count, 0u);
  EXPECT_FALSE(running.stall.stalled);
  p.turns.clear();
  // The count rises by one for each forced pass, so it equals round, and the pass is not a stall
  // because something was sent.
  for (std::uint32_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto pass = apply_dispatch_bounds(p, kT0, &readiness);
    EXPECT_EQ(bounds_summary(pass), (std::vector<std::string>{"D", "K:card-not-ready"}));
    ASSERT_EQ(pass.dispatched.size(), 1u);
    EXPECT_EQ(pass.dispatched[0].card_id, std::optional<std::string>("t1"));
    // The forced notice comes last, after the holds that the ordinary checks gave in the same
    // pass.
    EXPECT_EQ(pass.notices.back(), (HoldNotice{RoleId::tester(), "anti-stall", kNoticeForced}));
    EXPECT_EQ(p.anti_stall_count, round);
    EXPECT_FALSE(pass.stall.stalled);
    // The forced turn re-parks its hop at the head at once.
    p.queue.push_front(head);
  }
  // The count already stands at 3, so the head is now kept and the stall is reported. The log says
  // 4 times because it includes this attempt.
  auto fourth = apply_dispatch_bounds(p, kT0, &readiness);
  EXPECT_EQ(bounds_summary(fourth),
            (std::vector<std::string>{"K:anti-stall-exhausted", "K:card-not-ready"}));
  EXPECT_TRUE(fourth.dispatched.empty());
  EXPECT_EQ(fourth.stall, (StallReport{true, 2, "anti-stall-exhausted"}));
  EXPECT_EQ(test_lines::count_lines(logs, "force-dispatching the head entry to avoid a deadlock"),
            3u);
  EXPECT_EQ(test_lines::count_lines(logs, "anti-stall backoff EXHAUSTED — the head hop "
                                          "force-dispatched + immediately re-parked 4 times"),
            1u);

  // A pass that dispatches anything resets the rule.
  readiness.card_ready["c9"] = true;
  // With c9 ready the coder hop goes out by the ordinary route, which clears the count, the
  // remembered head and the stall marker. A later deadlock thus starts with its full three
  // attempts.
  auto freed = apply_dispatch_bounds(p, kT0, &readiness);
  EXPECT_FALSE(freed.dispatched.empty());
  EXPECT_EQ(p.anti_stall_count, 0u);
  EXPECT_FALSE(p.anti_stall_head);
  EXPECT_FALSE(p.stall_marker);
}

// Follows stall_marker across passes on one pipeline, then runs a separate pipeline without
// readiness data.
TEST(DispatchBounds, TheStallReportFollowsWhatRunsAndWhatWasDispatched) {
  // No readiness context, nothing running, only verification-held hops:
  // stalled, without a blocking text (those holds give no notice).
  agents::ActivePipeline held;
  held.verification_held = {"c1"};
  held.queue = {bounds_hop(RoleId::reviewer(), "c1")};
  // Nothing runs and nothing is sent, yet the head is not forced out: a verification hold is left
  // alone and only reported as a stall.
  auto pass = apply_dispatch_bounds(held, kT0, nullptr);
  EXPECT_EQ(pass.stall, (StallReport{true, 1, std::nullopt}));
  EXPECT_EQ(held.stall_marker, std::optional<std::size_t>(1));
  // A running turn clears the marker.
  held.turns = {bounds_turn(RoleId::researcher())};
  // The hop is still held, but a stall needs an idle pipeline, so one running turn is enough to
  // end it.
  pass = apply_dispatch_bounds(held, kT0, nullptr);
  EXPECT_FALSE(pass.stall.stalled);
  EXPECT_FALSE(held.stall_marker);
  // Without a readiness context a card-gated hop is not gated.
  drain::ReadinessSnapshot gate;
  gate.card_ready = {{"c2", false}};
  agents::ActivePipeline free;
  free.queue = {bounds_hop(RoleId::coder(), "c2")};
  EXPECT_EQ(bounds_summary(apply_dispatch_bounds(free, kT0, nullptr)),
            std::vector<std::string>{"D"});
}

}  // namespace
}  // namespace qb::pipeline

/*
 * Checks the rules that turn the kit's manager answer into decisions: which phases count as done
 * or in progress, which seats are required, whether a verify step needs attention and whether the
 * milestone gate opens. Two helpers build minimal phases and actions, and the tests set further
 * fields by hand. No kit process or file is involved.
 */
#include "gsd/router/phase_facts.h"

#include <gtest/gtest.h>

namespace qb::gsd {
namespace {

ManagerPhase phase(std::string number, std::optional<std::uint32_t> plans,
                   std::optional<std::uint32_t> summaries) {
  ManagerPhase p;
  p.number = std::move(number);
  p.plan_count = plans;
  p.summary_count = summaries;
  return p;
}

// Leaves the second member unset. The name argument fills the third, which holds the kind of
// action, such as verify, and not the name of the phase.
ManagerAction action(std::string phase, std::optional<std::string> name,
                     std::optional<std::string> command) {
  return ManagerAction{std::move(phase), std::nullopt, std::move(name), std::move(command)};
}

TEST(GsdPhaseFacts, CountsDecideWhatIsInProgressAndSummarized) {
  EXPECT_TRUE(plans_all_summarized(phase("1", 2, 2)));
  // More summaries than plans still counts as complete, but zero plans or an unknown summary count
  // does not.
  EXPECT_TRUE(plans_all_summarized(phase("1", 2, 3)));
  EXPECT_FALSE(plans_all_summarized(phase("1", 0, 0)));
  EXPECT_FALSE(plans_all_summarized(phase("1", 2, std::nullopt)));

  EXPECT_TRUE(other_phase_in_progress("3", phase("2", 3, 1)));
  EXPECT_FALSE(other_phase_in_progress("2", phase("2", 3, 1))) << "the same phase";
  EXPECT_FALSE(other_phase_in_progress("3", phase("999", 3, 1))) << "the backlog";
  EXPECT_FALSE(other_phase_in_progress("3", phase("2", 3, std::nullopt)));

  std::vector<ManagerPhase> phases{phase("2", 1, 1), phase("3", 1, 0)};
  phases[0].disk_status = "executed";
  phases[1].disk_status = "planned";
  EXPECT_TRUE(phase_on_disk_done(phases, "2"));
  EXPECT_FALSE(phase_on_disk_done(phases, "02")) << "numbers compare exactly here";
  EXPECT_FALSE(phase_on_disk_done(phases, "3"));

  EXPECT_EQ(required_seat_kinds(true),
            (std::vector<StageKind>{StageKind::Discuss, StageKind::Verify}));
  EXPECT_EQ(required_seat_kinds(false),
            (std::vector<StageKind>{StageKind::Discuss, StageKind::Verify, StageKind::Plan}));
}

TEST(GsdPhaseFacts, VerifyNeedsAttentionOnlyForARoadmapPhaseFullySummarized) {
  std::vector<ManagerPhase> phases{phase("2", 2, 2), phase("3", 2, 1), phase("4", 1, 1)};
  phases[0].roadmap_complete = true;
  phases[0].verification_status = "passed";
  phases[1].roadmap_complete = true;
  phases[1].verification_status = "stale";
  phases[2].roadmap_complete = true;
  phases[2].verification_status = "human_needed";
  // Only the last entry qualifies: phase 2 has passed, phase 3 has 1 summary for 2 plans, and the
  // third entry is no verify. 04 finds phase 4 although the spelling differs, and the pair carries
  // the phase's own spelling, 4.
  std::vector<ManagerAction> actions{
      action("02", "verify", std::nullopt), action("3", "verify", std::nullopt),
      action("4", "execute", std::nullopt), action("04", "verify", std::nullopt)};
  auto found = verify_needs_attention(actions, phases);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::pair<std::string, std::string>{"4", "human_needed"}));
  EXPECT_FALSE(verify_needs_attention(std::span(actions).first(3), phases));
}

TEST(GsdPhaseFacts, ReviewsArePassedOverOnlyWhenAskedTo) {
  std::vector<ManagerAction> actions{action("3", "review", "/gsd-code-review 3"),
                                     action("3", "other", "not a command"),
                                     action("4", "plan", "/gsd-plan-phase 4")};
  ReviewSkippingActions skipping(actions, true);
  // next() returns pointers into actions, so the vector must outlive this object. After the last
  // action it gives nullptr.
  EXPECT_EQ(skipping.next(), &actions[1]);
  EXPECT_TRUE(skipping.skipped());
  EXPECT_EQ(skipping.next(), &actions[2]);
  EXPECT_EQ(skipping.next(), nullptr);

  ReviewSkippingActions plain(actions, false);
  EXPECT_EQ(plain.next(), &actions[0]);
  EXPECT_FALSE(plain.skipped());
}

TEST(GsdPhaseFacts, MilestoneGate) {
  ManagerAnswer only_backlog;
  only_backlog.phases = {phase("999", 0, 0)};
  ManagerAnswer regular;
  regular.phases = {phase("1", 0, 0)};
  ManagerAnswer complete;
  complete.all_complete = true;
  complete.milestone_version = "1.2";

  // With no milestone state, the gate opens only for the answer whose single phase is the
  // backlog's 999. With a state, its flag must be true.
  EXPECT_TRUE(milestone_gate(std::nullopt, only_backlog));
  EXPECT_FALSE(milestone_gate(std::nullopt, regular));
  EXPECT_FALSE(milestone_gate(std::nullopt, complete));
  EXPECT_FALSE(milestone_gate(MilestoneState{"1.2", false}, regular));
  EXPECT_TRUE(milestone_gate(MilestoneState{"1.2", true}, regular));
  // A leading v does not matter when versions are compared, so v1.2 matches 1.2. Two missing
  // versions also match, while a missing one against 1.2 does not.
  EXPECT_TRUE(milestone_gate(MilestoneState{"v1.2", true}, complete));
  EXPECT_FALSE(milestone_gate(MilestoneState{"v1.3", true}, complete));
  EXPECT_FALSE(milestone_gate(MilestoneState{std::nullopt, true}, complete));
  complete.milestone_version.reset();
  EXPECT_TRUE(milestone_gate(MilestoneState{std::nullopt, true}, complete));
}

}  // namespace
}  // namespace qb::gsd

/*
 * Tests how kit changes, chain checks, kit use, effects, flushes, send-backs, background work and
 * send leases shut one another out through one shared admission table. Taking a mark enters it in
 * the table, and releasing or destroying it takes it out again, so the scope and order of the
 * local variables are part of each test. Chain checks also write to the project's chain record,
 * which keeps the check's hold until the record settles. The waiting tests run on a clock the
 * fixture controls, so their times are exact.
 */
#include "gsd/chain/admission_waits.h"

#include <gtest/gtest.h>

#include "gsd/kit_state.h"
#include "gsd_chain_fixture.h"
#include "support/log_capture.h"
#include "workspace/gsd_marks.h"

namespace qb::gsd {
namespace {

using namespace std::chrono_literals;

class GsdAdmissionTest : public test_support::ChainFixture {
 protected:
  std::shared_ptr<ChainRegistry> registry_ = make_registry(store_);
};

TEST_F(GsdAdmissionTest, KitChangeRefusalsMapToTheKitsFailureCodes) {
  struct Case {
    std::string_view what;
    std::function<std::vector<AdmissionMark>(const std::shared_ptr<GsdAdmission>&)> hold;
    std::uint8_t kind;
    std::string_view code;
  };
  // Moves the mark into the vector; a braced initializer list would copy it.
  auto one = [](auto mark) {
    std::vector<AdmissionMark> marks;
    marks.push_back(std::move(mark));
    return marks;
  };
  // Kinds 0 and 3 both give the busy code, so the number is compared as well as the text. The
  // marks belong to p1 or p2, yet the kit change names no project: work in any one project holds
  // it back.
  const Case cases[] = {
      {"another kit change", [&](const auto& a) { return one(*begin_kit_change(a)); }, 0,
       "\"busy\""},
      {"a chain check", [&](const auto& a) { return one(*take_check_admission(a, "p1")); }, 1,
       "\"chain_running\""},
      {"a kit use", [&](const auto& a) { return one(*take_kit_use_lock(a, "p2")); }, 1,
       "\"chain_running\""},
      {"an effect", [&](const auto& a) { return one(workspace::mark_effect_running(a, "p1")); }, 3,
       "\"busy\""},
      {"a flush", [&](const auto& a) { return one(workspace::mark_flush_running(a, "p1")); }, 3,
       "\"busy\""},
      {"a send-back",
       [&](const auto& a) {
         return one(workspace::hand_back_to_chat(workspace::mark_effect_running(a, "p1")));
       },
       3, "\"busy\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto admission = std::make_shared<GsdAdmission>();
    {
      // Must stay alive until the refusal has been checked. The end of the block drops it, and
      // that alone lets the next kit change begin.
      auto held = c.hold(admission);
      auto refused = begin_kit_change(admission);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), c.kind);
      EXPECT_EQ(json::to_string(failure_code_for_kit_change_refusal(refused.error())), c.code);
    }
    EXPECT_TRUE(begin_kit_change(admission)) << "dropping the mark frees the kit";
  }
  // Background work of a chat does not hold a kit change back, nor do typed leases.
  auto admission = std::make_shared<GsdAdmission>();
  // Both stay held to the end of the test, so the kit change below succeeds beside them.
  auto background = workspace::hold_background_lease(admission, "p1");
  auto typed = take_send_lease(admission, "p2");
  ASSERT_TRUE(typed);
  EXPECT_TRUE(begin_kit_change(admission));
}

TEST_F(GsdAdmissionTest, DroppingAKitChangeWakesEveryWaiter) {
  auto mark = begin_kit_change(admission_);
  ASSERT_TRUE(mark);
  // Taken before the release, so the wait that starts only after the change still counts that
  // change as new and does not run into the five-second timeout.
  auto ticket = admission_->changed.ticket();
  mark->release();
  EXPECT_FALSE(admission_->table.kit_being_changed);
  auto ticket_copy = ticket;
  auto woke = rt::block_on(rt::with_timeout(admission_->changed.wait(ticket_copy), 5s));
  EXPECT_TRUE(woke);
}

TEST_F(GsdAdmissionTest, ACheckBegunDuringAKitChangeStopsTheChainWithGsdBusy) {
  auto mark = begin_kit_change(admission_);
  auto request = with_chain_record(*registry_, "p1", [&](ChainRecord& r) {
    return begin_chain_check(r, admission_, "p1", "/work/p1");
  });
  EXPECT_FALSE(request);
  // The refusal is written into the record: a kit change in progress stops the chain instead of
  // leaving it idle.
  EXPECT_EQ(json::to_string(gsd_chain_snapshot(*registry_, "p1").state),
            R"({"state":"stopped","reason":{"kind":"gsdBusy"}})");

  // Any other refusal changes nothing.
  mark->release();
  // An effect also refuses the check, but here the record stays Idle and its step generation stays
  // 0.
  auto effect = workspace::mark_effect_running(admission_, "p2");
  with_chain_record(*registry_, "p2", [&](ChainRecord& r) {
    EXPECT_FALSE(begin_chain_check(r, admission_, "p2", "/work/p2"));
    EXPECT_TRUE(std::holds_alternative<chain_state::Idle>(r.state));
    EXPECT_EQ(r.step_generation, 0u);
  });
}

TEST_F(GsdAdmissionTest, ACheckIsQuietOnlyWhenNoTurnAndNoBackgroundTaskIsLeft) {
  struct Case {
    std::string name;
    std::optional<CurrentStage> stage;
    bool quiet;
  };
  CurrentStage running;
  running.turn_running = true;
  CurrentStage background;
  background.background_tasks = 2;
  // A default stage has no running turn and no background tasks, so it is as quiet as no stage at
  // all. Either a running turn or a count of 2 is enough to make the check not quiet.
  const std::vector<Case> cases{{"no stage", std::nullopt, true},
                                {"turn ended", CurrentStage{}, true},
                                {"turn running", running, false},
                                {"background tasks", background, false}};
  for (const Case& c : cases) {
    auto request = with_chain_record(*registry_, "p1", [&](ChainRecord& r) {
      // Starts each round from an empty record, so the stage, generation and hold of the previous
      // round do not carry over.
      r = ChainRecord{};
      r.current_stage = c.stage;
      return begin_chain_check(r, admission_, "p1", "/work/p1");
    });
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->quiet, c.quiet) << c.name;
  }
}

TEST_F(GsdAdmissionTest, BeginningACheckMarksTheRecordAndHoldsTheProject) {
  // Fills the record with values the request must carry over: the stage id becomes the origin, and
  // outcome and epoch are copied. The step generation starts at 0 and is raised to 1 by the check.
  auto request = with_chain_record(*registry_, "p1", [&](ChainRecord& r) {
    r.current_stage = CurrentStage{};
    r.current_stage->stage_id = "stage-7";
    r.current_stage->outcome = outcome::Finished{};
    r.next_step = NextStep{"plan-phase 3"};
    r.epoch = 3;
    return begin_chain_check(r, admission_, "p1", "/work/p1");
  });
  ASSERT_TRUE(request);
  EXPECT_EQ(request->origin_stage_id, "stage-7");
  EXPECT_EQ(request->step_generation, 1u);
  EXPECT_EQ(request->epoch, 3u);
  EXPECT_TRUE(request->quiet);
  EXPECT_EQ(request->outcome, StageOutcome{outcome::Finished{}});
  EXPECT_FALSE(request->fixed_step);
  EXPECT_TRUE(chain_step_active(*registry_, "p1"));
  // The hold now lives in the record, so another caller is refused although this test keeps no
  // mark of its own.
  EXPECT_FALSE(take_check_admission(admission_, "p1"));

  // A second check while the record holds the hold takes no other hold.
  auto again = with_chain_record(*registry_, "p1", [&](ChainRecord& r) {
    // The first check consumed the planned step, which is why nothing is left here to read.
    EXPECT_FALSE(r.next_step);
    return begin_chain_check(r, admission_, "p1", "/work/p1");
  });
  ASSERT_TRUE(again);
  // Each check gets its own generation and its own cancel token, so a late result or a cancel can
  // be matched to the check it belongs to.
  EXPECT_EQ(again->step_generation, 2u);
  EXPECT_NE(again->cancel, request->cancel);

  // Settled, the epilogue lets the project go.
  with_chain_record(*registry_, "p1",
                    [](ChainRecord& r) { r.state = chain_state::Stopped{stop::NothingNext{}}; });
  // The callback only changed the state. The hold was given up by the time with_chain_record
  // returned, so settling a record needs no separate release.
  EXPECT_FALSE(chain_step_active(*registry_, "p1"));
  EXPECT_TRUE(take_check_admission(admission_, "p1"));
}

TEST_F(GsdAdmissionTest, CheckAdmissionRefusesBusyHeldAndEarlyProjects) {
  // Gives the refusal number, or nothing when the check was admitted. An admitted hold is dropped
  // on return, so probing leaves no mark behind.
  auto refused = [&](std::string_view project) {
    auto hold = take_check_admission(admission_, project);
    return hold ? std::optional<std::uint8_t>() : std::optional<std::uint8_t>(hold.error());
  };
  {
    std::lock_guard lock(admission_->mutex);
    admission_->table.held_projects.insert("held");
    // Applies to the whole table and not to one project: p1 has no mark, yet it is refused until
    // the time is reset. The time comes from the admission's own clock.
    admission_->table.not_before = admission_->now() + 1h;
  }
  EXPECT_EQ(refused("held"), 0);
  EXPECT_EQ(refused("p1"), 0) << "before the not-before time";
  {
    std::lock_guard lock(admission_->mutex);
    admission_->table.not_before.reset();
  }
  // Background work refuses a check, although it does not hold back a kit change: this mark is
  // still held when the change below succeeds.
  auto background = workspace::hold_background_lease(admission_, "bg");
  EXPECT_EQ(refused("bg"), 0);
  auto flush = workspace::mark_flush_running(admission_, "fl");
  EXPECT_EQ(refused("fl"), 0);
  auto first = take_check_admission(admission_, "p1");
  ASSERT_TRUE(first);
  EXPECT_EQ(refused("p1"), 0);
  auto kit = take_kit_use_lock(admission_, "p2");
  ASSERT_TRUE(kit);
  EXPECT_EQ(take_kit_use_lock(admission_, "p2").error(), 0);
  // Checks and kit use exclude each other within a project, and the lock held for p2 plays no part
  // in this refusal.
  EXPECT_EQ(take_kit_use_lock(admission_, "p1").error(), 0) << "a check of p1 is in flight";
  kit->release();
  first->release();
  auto change = begin_kit_change(admission_);
  ASSERT_FALSE(change) << "the flush holds the kit";
  flush.release();
  change = begin_kit_change(admission_);
  ASSERT_TRUE(change);
  // While the kit is being changed the refusal number is 2; the refusals above for held, early or
  // busy projects gave 0.
  EXPECT_EQ(refused("p1"), 2);
  EXPECT_EQ(take_kit_use_lock(admission_, "p1").error(), 2);
}

// Two effects (or flushes) of one project overlap: the project stays marked
// until the last of them ends, whichever ends first.
TEST_F(GsdAdmissionTest, OverlappingMarksOfOneProjectHoldUntilTheLastIsDropped) {
  auto busy = [&] { return !take_check_admission(admission_, "p1"); };
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flushes" : "effects");
    std::vector<AdmissionMark> marks;
    for (int i = 0; i < 2; ++i) {
      if (flush)
        marks.push_back(workspace::mark_flush_running(admission_, "p1"));
      else
        marks.push_back(workspace::mark_effect_running(admission_, "p1"));
    }
    // Drops the older mark first. If the table kept a plain flag for each project, this release
    // would clear it while the second mark is still running.
    marks.front().release();
    EXPECT_TRUE(busy()) << "one is still running";
    EXPECT_FALSE(begin_kit_change(admission_));
    marks.back().release();
    EXPECT_FALSE(busy());
  }
  // A send-back takes only its own effect out of the running ones.
  auto other = workspace::mark_effect_running(admission_, "p1");
  // Two effects of p1 run here, and one becomes a send-back. After that send-back ends, the lease
  // is still refused for the effect that was not handed back.
  auto send_back = workspace::hand_back_to_chat(workspace::mark_effect_running(admission_, "p1"));
  send_back.release();
  auto lease = take_send_lease(admission_, "p1");
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), "effect-running");
}

TEST_F(GsdAdmissionTest, TypedLeasesRefuseInTheirOrderAndCountUp) {
  // Empty text means that the lease was granted; it is dropped again on return and does not affect
  // the next call.
  auto code = [&](std::string_view project) -> std::string_view {
    auto lease = take_send_lease(admission_, project);
    return lease ? "" : lease.error();
  };
  // Holds two marks at once to show which one is named. The effect is reported before the flush,
  // and after the effect turns into a send-back, the flush is reported before that.
  auto effect = workspace::mark_effect_running(admission_, "p1");
  auto flush = workspace::mark_flush_running(admission_, "p1");
  EXPECT_EQ(code("p1"), "effect-running");
  auto send_back = workspace::hand_back_to_chat(std::move(effect));
  EXPECT_EQ(code("p1"), "flush-running");
  flush.release();
  EXPECT_EQ(code("p1"), "send-back-running");
  send_back.release();
  auto background = workspace::hold_background_lease(admission_, "p1");
  EXPECT_EQ(code("p1"), "background-tasks");
  // True only when background work is there and nothing else: p2 has no work at all, so the answer
  // is false, just as it is below for p1 with two send leases.
  EXPECT_FALSE(background_only(*admission_, "p2"));
  EXPECT_TRUE(background_only(*admission_, "p1"));
  background.release();

  std::uint64_t before = admission_->table.next_lease_id;
  auto a = take_send_lease(admission_, "p1");
  // Send leases of one project may overlap, and each gets the next id: with 4 in the table before,
  // they would be 5 and 6.
  auto b = take_send_lease(admission_, "p1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->lease_id(), before + 1);
  EXPECT_EQ(b->lease_id(), before + 2);
  EXPECT_FALSE(background_only(*admission_, "p1"));
  a->release();
  b->release();
  {
    std::lock_guard lock(admission_->mutex);
    // The project's entry goes away with its last lease, so no empty entry remains.
    EXPECT_FALSE(admission_->table.leases.contains("p1"));
  }
  // A release nobody waited for lets the next waiter pass at once.
  EXPECT_TRUE(rt::block_on(rt::with_timeout(admission_->lease_released.wait(), 5s)));
}

TEST_F(GsdAdmissionTest, EffectWaitPollsEveryQuarterSecondAndTracesLongWaits) {
  qb::test::LogCapture log;
  // The clock callback shares the mark with the test, and resetting the optional drops it at 300
  // ms.
  auto effect = std::make_shared<std::optional<EffectRunningMark>>(
      workspace::mark_effect_running(admission_, "p1"));
  clock_->at(300ms, [effect] { effect->reset(); });
  rt::block_on(wait_for_effect_lease(registry_, "p1", kEffectLeaseWait));
  // The polls fall at 250 and 500 ms. The effect ends at 300 ms, so the wait notices it only at
  // the second one.
  EXPECT_EQ(clock_->elapsed(), 500ms);

  // A free project passes at once; background work is not waited for.
  auto background = workspace::hold_background_lease(admission_, "p2");
  rt::block_on(wait_for_effect_lease(registry_, "p2", kEffectLeaseWait));
  EXPECT_EQ(clock_->elapsed(), 500ms);

  // A project that stays busy is waited for up to the limit only.
  auto stuck = workspace::mark_flush_running(admission_, "p3");
  rt::block_on(wait_for_effect_lease(registry_, "p3", 1000ms));
  // The full limit of 1000 ms is added to the 500 ms already elapsed, and the wait returns
  // although p3 is still busy.
  EXPECT_EQ(clock_->elapsed(), 1500ms);

  std::string text = log.text();
  // One trace for p1 with 500 ms and one for p3 with 1000 ms; p2 passed without waiting and leaves
  // none.
  EXPECT_EQ(qb::test::LogCapture::count(text, "workspace-effect-lease-wait"), 2u);
  EXPECT_NE(text.find(R"("project_id":"p1")"), std::string::npos);
  EXPECT_NE(text.find(R"("waited_ms":500)"), std::string::npos);
  EXPECT_NE(text.find(R"("waited_ms":1000)"), std::string::npos);
  EXPECT_EQ(text.find(R"("project_id":"p2")"), std::string::npos);
}

TEST_F(GsdAdmissionTest, KitUseWaitGivesUpWhileAStepIsActiveOrAfterAboutASecondAndAHalf) {
  auto held = take_kit_use_lock(admission_, "p1");
  ASSERT_TRUE(held);
  auto none = rt::block_on(wait_kit_use_lock(registry_, "p1"));
  EXPECT_FALSE(none);
  EXPECT_EQ(clock_->elapsed(), 1500ms);
  // Six sleeps of 250 ms make up the 1500 ms.
  EXPECT_EQ(clock_->sleep_count(), 6u);

  // Freed while waiting: the waiter gets the lock.
  auto shared = std::make_shared<std::optional<KitUseLock>>(std::move(*held));
  // Counted from the clock's start. It already stands at 1500 ms, so the lock is freed 500 ms into
  // the new wait and well inside its limit.
  clock_->at(2000ms, [shared] { shared->reset(); });
  auto got = rt::block_on(wait_kit_use_lock(registry_, "p1"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->project_id(), "p1");
  got->release();

  // A chain that is checking makes it give up at once.
  auto other = take_kit_use_lock(admission_, "p2");
  // The lock of p2 is held, so the wait would normally sleep. The unchanged sleep count shows that
  // the active step ends it before the first one.
  with_chain_record(*registry_, "p2", [](ChainRecord& r) { r.state = chain_state::Checking{}; });
  auto before = clock_->sleep_count();
  EXPECT_FALSE(rt::block_on(wait_kit_use_lock(registry_, "p2")));
  EXPECT_EQ(clock_->sleep_count(), before);
}

}  // namespace
}  // namespace qb::gsd

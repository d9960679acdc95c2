/*
 * Runs the steps of a role turn's life (register, park, fence, end, drain) against a migrated
 * SQLite file and checks them in two places: the in-memory entry in services_.live and the stored
 * row that row() loads afresh. A test seeds the entry by registering a turn or by editing it with
 * with_entry, calls one step and then compares both sides. Write failures come from triggers on
 * the snapshot table, so the code under test meets a real database error. SetUp must have migrated
 * the file and given the coordinator its pool before a step can store anything.
 */
#include "pipeline/turn_end.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "db/migrate.h"
#include "pipeline/snapshot_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/eventually.h"
#include "util/rt/runtime.h"

namespace qb::pipeline {
namespace {

// The turn's durable transitions on a real database: each failed write
// leaves the live entry as it was.
class TurnEndTest : public ::testing::Test {
 protected:
  // The order counts: the schema comes first, then the project p1 that the tests work on, then the
  // pool. Steps that receive only services_ reach the database through the pool set here.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    sql("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one')");
    ASSERT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
  }
  // A failed ASSERT returns from this helper only, so a test that calls it runs on with the
  // failure recorded. The statement is printed to show which one broke.
  void sql(const std::string& text) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(text); })) << text;
  }
  // Makes inserts and updates of the snapshot fail inside SQLite while reads still work, so a test
  // can go on calling row(). Two triggers are needed because SQLite fires them per kind of
  // statement. Deletes are not blocked. A test that wants writes back has to drop both by name.
  void freeze() {
    sql("CREATE TRIGGER frozen_insert BEFORE INSERT ON pipeline_snapshot BEGIN "
        "SELECT RAISE(ABORT, 'frozen'); END");
    sql("CREATE TRIGGER frozen_update BEFORE UPDATE ON pipeline_snapshot BEGIN "
        "SELECT RAISE(ABORT, 'frozen'); END");
  }
  // Tells two empty results apart: a load that fails records a test failure, while a project
  // without a stored row gives nullopt quietly. Tests that write row()-> rely on a row being
  // there.
  std::optional<PipelineSnapshotV1> row() {
    auto snap = rt::block_on(load_pipeline_snapshot(pool_, "p1"));
    EXPECT_TRUE(snap);
    return snap ? *snap : std::nullopt;
  }
  // Uses the real release_ready_hops for the bounds, so what is released or kept here is decided
  // by production code. No start function is set; the drain test, which launches hops, adds its
  // own.
  drain::DrainEnv env() {
    drain::DrainEnv e;
    e.ctx.services = services_;
    e.bounds = drain::release_ready_hops;
    return e;
  }
  // The one dependency is the coder, the same role that turn() gives its turns. Tests overwrite
  // the target role and the trigger rule where the kind of hop matters.
  static agents::QueuedHandoff hop(std::string message, std::optional<std::string> card) {
    agents::QueuedHandoff h;
    h.target_role = RoleId::reviewer();
    h.deps = {RoleId::coder()};
    h.message = std::move(message);
    h.card_id = std::move(card);
    return h;
  }
  // Takes both plain hops and records that wrap one in a handoff member, so queues, released lists
  // and barrier lists can all be compared by message and in order.
  static std::vector<std::string> messages(const auto& hops) {
    std::vector<std::string> out;
    for (const auto& h : hops) {
      // The element type depends on the template argument, so a missing member makes this
      // condition false instead of failing to compile, and the branch not taken is never
      // instantiated for that type.
      if constexpr (requires { h.handoff; })
        out.push_back(h.handoff.message);
      else
        out.push_back(h.message);
    }
    return out;
  }
  static agents::RunningRoleTurn turn(std::string id) {
    agents::RunningRoleTurn t;
    t.session_id = std::move(id);
    t.role = RoleId::coder();
    return t;
  }

  // Members are built in this order and destroyed in reverse: path_ needs dir_, and pool_ needs
  // path_. The pool therefore goes away before the runtime and the folder holding its file. It is
  // also created before SetUp migrates that file.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  PipelineServices services_ = make_pipeline_services();
};

TEST_F(TurnEndTest, RegisteringCountsTheDispatchAndARollBackUndoesItOnDisk) {
  ASSERT_TRUE(rt::block_on(register_running_turn(services_, "p1", turn("s1"))));
  auto entry = services_.live->copy_of("p1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->committed_dispatches, 1u);
  // The same list has two names: turns in the live entry, running in the stored snapshot.
  ASSERT_EQ(row()->running.size(), 1u);
  // Registration also notes the session in the coordinator's run record, which is what the fence
  // test below depends on.
  EXPECT_EQ(services_.coordinator->run_record("p1")->sessions.count("s1"), 1u);
  // Rolled back to an entry without the turn: memory and row agree.
  agents::ActivePipeline saved;
  // A marker value: finding 2 in the row later shows that this saved entry was written, not merely
  // that the turn was dropped.
  saved.rev_rounds = 2;
  ASSERT_TRUE(rt::block_on(roll_back_pipeline_transition(services_, "p1", saved)));
  EXPECT_EQ(services_.live->copy_of("p1"), saved);
  EXPECT_TRUE(row()->running.empty());
  EXPECT_EQ(row()->rev_rounds, 2u);
  // Rolled back to none: no entry, no row.
  ASSERT_TRUE(rt::block_on(roll_back_pipeline_transition(services_, "p1", std::nullopt)));
  // nullopt is not the same as an empty entry. It removes the entry and the row, whereas the
  // rollback above kept both with no turns in them.
  EXPECT_FALSE(services_.live->holds("p1"));
  EXPECT_FALSE(row());
}

TEST_F(TurnEndTest, AParkedCardlessVerdictIsDurableOrNotThereAtAll) {
  agents::QueuedHandoff hop;
  hop.target_role = RoleId::reviewer();
  hop.message = "verdict";
  ASSERT_TRUE(rt::block_on(park_cardless_verdict_handoff(services_, "p1", hop)));
  auto entry = services_.live->copy_of("p1");
  ASSERT_EQ(entry->cardless_verdict_holds.size(), 1u);
  // The test supplies no recovery id, so only the length of the generated one can be pinned.
  EXPECT_EQ(entry->cardless_verdict_holds[0].recovery_id.size(), 36u);
  EXPECT_EQ(entry->cardless_verdict_holds[0].handoff, hop);
  EXPECT_EQ(row()->cardless_verdict_holds, entry->cardless_verdict_holds);
  freeze();
  // The same hop is parked a second time, now with writes failing. A hold left behind in memory
  // would make two, and the comparison with the earlier copy would catch it.
  auto failed = rt::block_on(park_cardless_verdict_handoff(services_, "p1", hop));
  ASSERT_FALSE(failed);
  // Only the start is compared, because the text after the colon comes from the failing write.
  EXPECT_TRUE(failed.error().message().starts_with(
      "park cardless verdict handoff snapshot write failed; live pipeline restored: "))
      << failed.error().message();
  EXPECT_EQ(services_.live->copy_of("p1"), entry);
}

TEST_F(TurnEndTest, TheFenceNamesEachRefusal) {
  auto& coord = *services_.coordinator;
  // With no run recorded for the project there is nothing to compare against, and the callback is
  // let through.
  EXPECT_TRUE(fence_turn_callback(coord, "p1", "s1"));
  ASSERT_TRUE(register_pipeline_session(coord, "p1", "s1"));
  EXPECT_TRUE(fence_turn_callback(coord, "p1", "s1"));
  EXPECT_EQ(fence_turn_callback(coord, "p1", "s9").error().message(),
            "pipeline callback rejected: unknown session s9 for active generation 1");
  // Moves the run on to generation 2 while s1 stays noted under generation 1. The session is still
  // known, so the refusal changes from unknown to stale.
  coord.with_run_record("p1", [](PipelineRunRecord& r) {
    r.current_generation = 2;
    r.generation_counter = 2;
  });
  EXPECT_EQ(fence_turn_callback(coord, "p1", "s1").error().message(),
            "pipeline callback rejected: session s1 belongs to stale generation 1");
  // Stopping raises the generation from 2 to 3. By then s1 is stale as well, so the message shows
  // that a stop is reported ahead of staleness.
  record_stop(coord, "p1");
  EXPECT_EQ(fence_turn_callback(coord, "p1", "s1").error().message(),
            "pipeline callback rejected: project p1 stopped at generation 3");
}

TEST_F(TurnEndTest, EndingASessionNoPipelineRunsWritesNothing) {
  // Seeded in memory only, without registration, so no row exists yet. Any write made by the call
  // below would show up as one.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.turns.push_back(turn("s1")); });
  auto outcome = rt::block_on(end_cancelled_turn(env(), "nobody"));
  EXPECT_FALSE(outcome.project_id);
  EXPECT_FALSE(row());
  EXPECT_EQ(services_.live->copy_of("p1")->turns.size(), 1u);
}

// The end of a cancelled turn passes the queue through the bounds with no
// readiness context: the hops waiting on it go to the drain, a latched card's
// stays queued; an end that is refused or not written releases nothing.
TEST_F(TurnEndTest, TheEndOfACancelledTurnReleasesTheHopsWaitingOnIt) {
  ASSERT_TRUE(rt::block_on(register_running_turn(services_, "p1", turn("s1"))));
  ASSERT_TRUE(rt::block_on(register_running_turn(services_, "p1", turn("s2"))));
  // The queue and the latch are put in the live entry alone; the row gets them only when a later
  // step writes a snapshot.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.queue = {hop("review one", "C-1"), hop("held", "C-2"), hop("review two", std::nullopt)};
    e.verification_held.insert("C-2");
  });
  const auto before = services_.live->copy_of("p1");

  // Not written: nothing goes and nothing changes.
  freeze();
  auto frozen = rt::block_on(end_cancelled_turn(env(), "s1"));
  // The project is reported even when the end is refused, because it is found from the session id
  // and not from the write.
  EXPECT_EQ(frozen.project_id, std::optional<std::string>("p1"));
  ASSERT_TRUE(frozen.rejected);
  EXPECT_TRUE(frozen.rejected->starts_with("end role turn snapshot write failed; live pipeline "
                                           "restored: "))
      << *frozen.rejected;
  EXPECT_TRUE(frozen.released.empty());
  EXPECT_EQ(services_.live->copy_of("p1"), before);
  sql("DROP TRIGGER frozen_insert");
  sql("DROP TRIGGER frozen_update");

  // Ending s1 a second time can work only because the failed attempt put the turn back. The two
  // hops then leave in queue order, although s2, also a coder turn, is still running.
  auto ended = rt::block_on(end_cancelled_turn(env(), "s1"));
  EXPECT_FALSE(ended.rejected);
  EXPECT_EQ(messages(ended.released), (std::vector<std::string>{"review one", "review two"}));
  const auto entry = services_.live->copy_of("p1");
  EXPECT_EQ(messages(entry->queue), std::vector<std::string>{"held"});
  EXPECT_EQ(messages(row()->queue), std::vector<std::string>{"held"});
  ASSERT_EQ(row()->running.size(), 1u);
  EXPECT_EQ(row()->running[0].session_id, "s2");

  // A stopped run's turn stays, and nothing is released.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.verification_held.clear(); });
  // The latch on C-2 was cleared just before, so it can no longer be what keeps the hop queued. If
  // the hop stays now, the stop is the cause.
  record_stop(*services_.coordinator, "p1");
  auto stopped = rt::block_on(end_cancelled_turn(env(), "s2"));
  EXPECT_TRUE(stopped.rejected);
  EXPECT_TRUE(stopped.released.empty());
  EXPECT_EQ(messages(services_.live->copy_of("p1")->queue), std::vector<std::string>{"held"});
}

TEST_F(TurnEndTest, LatchingACardTwiceWarnsOnce) {
  // The capture has to exist before the first latch. The set would look the same after one call or
  // two, so only the log shows that the second call was silent.
  test::LogCapture log;
  latch_verification_hold(*services_.live, "p1", "c1");
  latch_verification_hold(*services_.live, "p1", "c1");
  EXPECT_EQ(services_.live->copy_of("p1")->verification_held, std::set<std::string>{"c1"});
  EXPECT_EQ(log.count("verification-held: LATCHED this card"), 1u);
}

// A released hop keeps its dispatch extras: its card gate and its need of a lane.
TEST_F(TurnEndTest, AReleasedHopKeepsItsDispatchExtras) {
  ASSERT_TRUE(rt::block_on(register_running_turn(services_, "p1", turn("s1"))));
  agents::QueuedHandoff gated = hop("review one", "C-1");
  gated.card_gate = true;
  gated.requires_card_lane = true;
  services_.live->with_entry("p1", [&](agents::ActivePipeline& e) { e.queue = {gated}; });
  auto ended = rt::block_on(end_turn_in_pipeline(env(), "p1", "s1", drain::ReadinessSnapshot{}));
  ASSERT_EQ(ended.released.size(), 1u);
  // Compares the whole hop, so a flag lost on the way from the queue to the released list fails
  // here.
  EXPECT_EQ(ended.released[0], gated);
}

// The drain at a turn's end: the session leaves the running turns and both
// session sets, the Lead's plan hop waits at the barrier, the other hop is
// started detached, and the facts say so.
TEST_F(TurnEndTest, TheTurnEndDrainHoldsThePlanHopAndStartsTheOthers) {
  ASSERT_TRUE(rt::block_on(register_running_turn(services_, "p1", turn("s1"))));
  agents::QueuedHandoff plan = hop("plan", std::nullopt);
  plan.target_role = RoleId::coder();
  plan.trigger_rule_id = HandoffRuleId::LeadPlan;
  agents::QueuedHandoff review = hop("research one", std::nullopt);
  review.target_role = RoleId::researcher();
  review.trigger_rule_id = HandoffRuleId::LeadResearchHop;
  // s9 is a bystander in one of the sets: the drain must take out the id of the ended session and
  // leave the others.
  services_.live->with_entry("p1", [&](agents::ActivePipeline& e) {
    e.queue = {plan, review};
    e.no_downstream_sessions = {"s1", "s9"};
    e.stop_notice_sessions = {"s1"};
  });
  // Shared ownership, because the start function is called from detached work on a runtime thread.
  // Its copies keep the list and the mutex alive whatever the test body does.
  auto started = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  drain::DrainEnv e = env();
  // The outer lambda is a plain function: it records the prompt, releases the lock and only then
  // makes the task. The inner coroutine captures nothing, so it holds no reference into a closure
  // that may be gone when it resumes.
  e.start = [started, mutex](RoleTurnRequest r) -> rt::Task<Result<std::string>> {
    {
      std::lock_guard lock(*mutex);
      started->push_back(r.prompt);
    }
    return []() -> rt::Task<Result<std::string>> { co_return std::string("sess-2"); }();
  };
  test::LogCapture logs;
  auto facts = rt::block_on(drain_at_turn_end(e, "p1", "s1", RoleId::coder()));
  EXPECT_FALSE(facts.nothing_drained);
  EXPECT_TRUE(facts.plan_hop_held);
  EXPECT_TRUE(facts.no_downstream_member);
  EXPECT_TRUE(facts.stop_notice_due);
  const auto entry = services_.live->copy_of("p1");
  // The released hop starts detached and may already be running; only the
  // ended turn must be gone.
  EXPECT_TRUE(std::ranges::none_of(entry->turns, [](const agents::RunningRoleTurn& t) {
    return t.session_id == "s1";
  }));
  EXPECT_EQ(entry->no_downstream_sessions, std::set<std::string>{"s9"});
  EXPECT_TRUE(entry->stop_notice_sessions.empty());
  EXPECT_EQ(messages(entry->barrier_held_hops), std::vector<std::string>{"plan"});
  EXPECT_TRUE(row()->queue.empty());
  // The start is detached, so its effect is polled for, under the same mutex that the start
  // function takes. The captured log is printed if it never arrives.
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(*mutex);
    return started->size() == 1;
  })) << logs.text();
  EXPECT_EQ(logs.count(std::string(kPlanBarrierHeldLine)), 1u);

  // Nothing left to release: nothing drained, no plan held.
  ASSERT_TRUE(rt::block_on(register_running_turn(services_, "p1", turn("s2"))));
  // The facts describe this drain alone: the plan held by the first one does not set the flag
  // again, and s2 was never due a stop notice.
  auto again = rt::block_on(drain_at_turn_end(e, "p1", "s2", std::nullopt));
  EXPECT_TRUE(again.nothing_drained);
  EXPECT_FALSE(again.plan_hop_held);
  EXPECT_FALSE(again.stop_notice_due);
}

}  // namespace
}  // namespace qb::pipeline

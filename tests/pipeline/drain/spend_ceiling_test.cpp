/*
 * Checks the token spend ceiling of a pipeline run: when a breach is due, how a hold is raised,
 * how it gates autonomous spawns, and how a continue or stop decision settles it. The tests put a
 * spend tally and a hold straight into the live map, call the real coroutines through a blocking
 * runtime, then compare the live entry, the snapshot row, the ledger and the recorded events,
 * which have to agree. Every database test works on a freshly migrated temporary database with one
 * project, p1. Steps within a test build on each other, because entries, rows, triggers and event
 * counts carry over from one step to the next.
 */
#include "pipeline/drain/spend_ceiling.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "core/events/emit.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "pipeline/drain/spend_ceiling_commands.h"
#include "pipeline/snapshot_store.h"
#include "support/pool_sql.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::pipeline::drain {
namespace {

using PermitAnswer = std::expected<SpawnPermit, PermitRefusal>;
// Callers move the answer out of the returned optional in the same expression, because the
// temporary that holds it dies at the end of that statement.
rt::Task<std::optional<PermitAnswer>> reserve_for_test(DrainContext ctx, std::uint32_t depth) {
  co_return co_await reserve_autonomous_spawn(std::move(ctx), "p1", depth);
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using S = SpendCeilingHoldState;

TEST(SpendCeilingRule, TheBreachRule) {
  struct Case {
    const char* name;
    std::optional<S> hold;
    std::uint64_t spent, ceiling, rearm;
    bool due;
  };
  // Without a hold, spend is compared with the ceiling, and reaching it exactly counts: 999 of
  // 1000 passes, 1000 is due. Held and Stopped stay due whatever the numbers say. Approved
  // compares spend with the re-arm point instead, so 1999 passes and 2000 is due, unless the
  // ceiling has been set to 0, which means no ceiling.
  const std::vector<Case> cases = {
      {"ceiling 0 is no ceiling", std::nullopt, kMax, 0, 0, false},
      {"999 of 1000", std::nullopt, 999, 1000, 0, false},
      {"1000 of 1000", std::nullopt, 1000, 1000, 0, true},
      {"held stays due with the ceiling removed", S::Held, 0, 0, 0, true},
      {"stopped stays due", S::Stopped, 0, 1000, 2000, true},
      {"approved below the re-arm point", S::Approved, 1999, 1000, 2000, false},
      {"approved at the re-arm point", S::Approved, 2000, 1000, 2000, true},
      {"releasing past the re-arm point", S::Releasing, 5000, 1000, 2000, true},
      {"approved, ceiling removed", S::Approved, 5000, 0, 2000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spend_ceiling_due(c.hold, c.spent, c.ceiling, c.rearm), c.due) << c.name;
  // Plain unsigned addition would wrap to 4 here, and a re-arm point that small would be reached
  // at once.
  EXPECT_EQ(saturating_add(kMax - 5, 10), kMax);
  EXPECT_EQ(saturating_add(1000, 1000), 2000u);
}

class SpendCeilingTest : public ::testing::Test {
 protected:
  // The order matters: the tables must exist before the project row goes in, and the services are
  // registered before the coordinator is given the pool it uses for snapshots.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one')");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(state_->put(registry_));
    register_pipeline_services(*state_, services_);
    ASSERT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
    events::attach_sink(sink_);
  }
  // The sink is attached through the events functions rather than owned by a service here, so
  // without this it would stay attached after the test ends.
  void TearDown() override { events::detach_sink(sink_.get()); }
  void exec(const std::string& sql) { test::pool_exec(pool_, sql); }
  DrainContext ctx() { return {state_, services_}; }
  // Writes the live entry and no snapshot row, creating the entry if there is none. Leaving out
  // the hold clears an earlier one, while total_turns keeps its value, so tests that depend on the
  // turn count set it separately.
  void run(std::uint64_t spent, std::optional<SpendCeilingHold> hold = std::nullopt) {
    services_.live->with_entry("p1", [&](agents::ActivePipeline& e) {
      e.active_run_id = "run-1";
      e.spend_run_tally = std::pair<std::string, std::uint64_t>{"run-1", spent};
      e.spend_ceiling_hold = hold;
    });
  }
  static DrainedHop hop(std::string message, RoleId role = RoleId::coder()) {
    DrainedHop h;
    h.target_role = role;
    h.message = std::move(message);
    h.depth = 1;
    return h;
  }
  RaiseOutcome raise(HeldHopWork work, std::uint64_t ceiling) {
    return rt::block_on(raise_spend_ceiling_hold(ctx(), "p1", std::move(work), ceiling));
  }
  // Needs a live entry for p1, since the copy is dereferenced without a check; an empty result
  // means the entry exists but carries no hold.
  std::optional<SpendCeilingHold> live_hold() {
    return services_.live->copy_of("p1")->spend_ceiling_hold;
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the pool that
  // has its database file open.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  PipelineServices services_ = make_pipeline_services();
  std::shared_ptr<test::RecordingEventSink> sink_ = std::make_shared<test::RecordingEventSink>();
};

TEST_F(SpendCeilingTest, ABoundaryHoldBecomesParkedKeepsItsBreachAndIsDurable) {
  run(1000);
  auto first = raise(BoundaryWork{}, 1000);
  ASSERT_TRUE(std::holds_alternative<HoldRaised>(first));
  const auto breach = std::get<HoldRaised>(first).hold.breach_id;
  EXPECT_EQ(breach.size(), 36u);
  // The re-arm point is spend plus ceiling: 1000 + 1000 = 2000, so an approved run gets one more
  // ceiling's worth of tokens.
  EXPECT_EQ(std::get<HoldRaised>(first).hold.rearm_at_tokens, 2000u);
  EXPECT_TRUE(std::get<HoldRaised>(first).hold.raised_at.ends_with("+00:00"));
  // The ceiling is now 0, yet raising still succeeds because the existing hold keeps the breach
  // due. The breach id survives, while the ceiling and the re-arm point are worked out again (1000
  // + 0 = 1000) and the boundary work gives way to the two parked hops.
  auto second = raise(std::vector<DrainedHop>{hop("a"), hop("b")}, 0);
  ASSERT_TRUE(std::holds_alternative<HoldRaised>(second));
  const auto& hold = std::get<HoldRaised>(second).hold;
  EXPECT_EQ(hold.breach_id, breach);
  EXPECT_EQ(hold.ceiling_tokens, 0u);
  EXPECT_EQ(hold.rearm_at_tokens, 1000u);
  ASSERT_TRUE(std::holds_alternative<SpendCeilingParked>(hold.work));
  EXPECT_EQ(std::get<SpendCeilingParked>(hold.work).handoffs.size(), 2u);
  // The first dereference unwraps the load result and the arrow goes through the optional row, so
  // the stored hold is compared field for field with the returned one.
  auto snap = rt::block_on(load_pipeline_snapshot(pool_, "p1"));
  EXPECT_EQ((*snap)->spend_ceiling_hold, hold);
  auto events = sink_->snapshot();
  // Raising the same breach again still emits an event and adds a ledger row, hence two of each
  // for one breach id.
  EXPECT_EQ(sink_->count("quillbark://spend-ceiling-reached"), 2u);
  EXPECT_NE(events.back().second.find("\"heldHops\":2"), std::string::npos) << events.back().second;
  EXPECT_EQ(test::pool_text(pool_, "SELECT count(*) FROM planning_ledger WHERE event_type = "
                                   "'system' AND payload_json LIKE '%spend_ceiling_reached%'"),
            "2");
}

TEST_F(SpendCeilingTest, AReleasingHoldAnOldRunsHoldAndOverflow) {
  SpendCeilingHold releasing;
  releasing.breach_id = "b-1";
  releasing.run_id = "run-1";
  releasing.state = S::Releasing;
  releasing.rearm_at_tokens = 10;
  releasing.work = SpendCeilingBoundary{};
  run(5000, releasing);
  // Spend of 5000 is past both the ceiling and the re-arm point of 10, but a hold that is being
  // released is not raised again, and the spawn below is let through for the same reason.
  EXPECT_TRUE(std::holds_alternative<NoBreach>(raise(BoundaryWork{}, 1000)));
  auto permit = std::move(*rt::block_on(reserve_for_test(ctx(), 1)));
  ASSERT_TRUE(permit);
  // Ends the permit and so frees the transition lock; the variable itself lives until the end of
  // the test.
  permit->commit();

  // A hold from run-0 says nothing about run-1, so the breach gets a new id. Spend of kMax - 1
  // plus 1000 would wrap to 998, so the re-arm point stops at kMax.
  auto old = releasing;
  old.run_id = "run-0";
  old.state = S::Held;
  run(kMax - 1, old);
  auto raised = raise(BoundaryWork{}, 1000);
  ASSERT_TRUE(std::holds_alternative<HoldRaised>(raised));
  EXPECT_NE(std::get<HoldRaised>(raised).hold.breach_id, "b-1");
  EXPECT_EQ(std::get<HoldRaised>(raised).hold.rearm_at_tokens, kMax);

  // A failed write leaves the entry as it was and emits nothing.
  run(5000);
  // This trigger fires on updates, and it blocks the write because the earlier steps have already
  // left a row for p1.
  exec("CREATE TRIGGER frozen BEFORE UPDATE ON pipeline_snapshot BEGIN SELECT RAISE(ABORT, "
       "'frozen'); END");
  const auto before = sink_->count("quillbark://spend-ceiling-reached");
  auto failed = raise(BoundaryWork{}, 1000);
  ASSERT_TRUE(std::holds_alternative<Error>(failed));
  EXPECT_EQ(std::get<Error>(failed).message(),
            "spend ceiling hold snapshot write failed; live pipeline restored: upsert "
            "pipeline_snapshot: frozen");
  EXPECT_FALSE(live_hold());
  EXPECT_EQ(sink_->count("quillbark://spend-ceiling-reached"), before);
}

TEST_F(SpendCeilingTest, ThePermitCountsTurnsUpToTheCapAndRollsBack) {
  // A depth of 0 is exempt from the turn cap: the permit is granted at 50 turns and the count
  // stays at 50.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.total_turns = 50; });
  auto root = std::move(*rt::block_on(reserve_for_test(ctx(), 0)));
  ASSERT_TRUE(root);
  root->commit();
  EXPECT_EQ(services_.live->copy_of("p1")->total_turns, 50u);

  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.total_turns = 49; });
  // The turn is counted when the permit is reserved, not when it is committed: 49 becomes 50 at
  // once, and the rollback takes both the live entry and the row back to 49.
  auto counted = std::move(*rt::block_on(reserve_for_test(ctx(), 3)));
  ASSERT_TRUE(counted);
  EXPECT_EQ(services_.live->copy_of("p1")->total_turns, 50u);
  rt::block_on(counted->rollback());
  EXPECT_EQ(services_.live->copy_of("p1")->total_turns, 49u);
  auto snap = rt::block_on(load_pipeline_snapshot(pool_, "p1"));
  EXPECT_EQ((*snap)->total_turns, 49u);

  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.total_turns = 50; });
  auto capped = std::move(*rt::block_on(reserve_for_test(ctx(), 3)));
  ASSERT_FALSE(capped);
  EXPECT_EQ(permit_refusal_text(capped.error()), "TotalTurnsExceeded { current: 50, cap: 50 }");

  // The state is left at its default, which the gate treats as still awaiting a decision.
  SpendCeilingHold held;
  held.breach_id = "b-9";
  held.run_id = "run-1";
  held.spent_tokens = 1200;
  held.ceiling_tokens = 1000;
  held.work = SpendCeilingBoundary{};
  run(1200, held);
  // Ten turns is well under the cap of 50, so the refusal can come from the hold alone, and a
  // refused spawn must not count a turn.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.total_turns = 10; });
  auto refused = std::move(*rt::block_on(reserve_for_test(ctx(), 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(permit_refusal_text(refused.error()),
            "spend-ceiling hold b-9: spend ceiling reached (1200 of 1000 tokens); awaiting a "
            "continue or stop decision");
  EXPECT_EQ(services_.live->copy_of("p1")->total_turns, 10u);
}

// The permit owns the project's transition lock until it ends, whichever
// way, and every end but a commit leaves the entry and the row as they were.
TEST_F(SpendCeilingTest, ThePermitHoldsTheTransitionLockAndEveryOtherEndUndoesItsTurn) {
  auto lock = services_.coordinator->transition_lock("p1");
  // Reads the database afresh on each call; an empty result means there is no row.
  const auto row = [&] { return *rt::block_on(load_pipeline_snapshot(pool_, "p1")); };

  // No entry before: the rollback removes the entry and the row it wrote.
  auto first = std::move(*rt::block_on(reserve_for_test(ctx(), 1)));
  ASSERT_TRUE(first);
  ASSERT_TRUE(row());
  EXPECT_EQ(row()->total_turns, 1u);
  // Moving hands over the lock and the duty to undo. The source must stop being live, or two
  // permits would both try to end the same reservation.
  SpawnPermit moved = std::move(*first);
  EXPECT_FALSE(first->live());
  EXPECT_TRUE(moved.live());
  EXPECT_TRUE(lock->is_locked());
  rt::block_on(moved.rollback());
  EXPECT_FALSE(lock->is_locked());
  EXPECT_FALSE(services_.live->copy_of("p1"));
  EXPECT_FALSE(row());

  // Dropped without either: the counted turn goes back and the lock is free.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.total_turns = 5; });
  {
    // Leaving this scope runs the permit's destructor, which has to finish the undo before the
    // checks that follow the brace.
    auto dropped = std::move(*rt::block_on(reserve_for_test(ctx(), 2)));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(services_.live->copy_of("p1")->total_turns, 6u);
  }
  EXPECT_FALSE(lock->is_locked());
  EXPECT_EQ(services_.live->copy_of("p1")->total_turns, 5u);

  // A reservation whose write fails counts nothing and holds nothing.
  exec("CREATE TRIGGER refuse_all BEFORE INSERT ON pipeline_snapshot BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  // Paired with the insert trigger so that the write is refused whether or not a row already
  // exists.
  exec("CREATE TRIGGER refuse_all_u BEFORE UPDATE ON pipeline_snapshot BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  auto failed = std::move(*rt::block_on(reserve_for_test(ctx(), 1)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(permit_refusal_text(failed.error())
                  .starts_with("autonomous spawn reservation snapshot write failed; live pipeline "
                               "restored: "))
      << permit_refusal_text(failed.error());
  EXPECT_FALSE(lock->is_locked());
  EXPECT_EQ(services_.live->copy_of("p1")->total_turns, 5u);
}

// The commands' domain: the four kinds of reply the acceptance names.
class SpendCeilingResolveTest : public SpendCeilingTest {
 protected:
  // A static coroutine that takes the fixture as a parameter keeps that pointer in its own frame;
  // a capturing lambda written as a coroutine would depend on the lambda object outliving it. The
  // first two calls return s-1 and s-2, and every later call in the same test fails.
  static rt::Task<Result<std::string>> start_two(SpendCeilingResolveTest* self, RoleTurnRequest) {
    if (++self->starts_ > 2) co_return std::unexpected(Error(ErrorKind::Internal, "spawn failed"));
    co_return "s-" + std::to_string(self->starts_);
  }
  DrainEnv env() {
    DrainEnv e;
    e.ctx = ctx();
    e.start = [this](RoleTurnRequest r) { return start_two(this, std::move(r)); };
    e.bounds = release_ready_hops;
    return e;
  }
  // Flattens both outcomes into one string, so a test can compare a JSON reply or an error text in
  // the same way.
  std::string resolve(std::string run, std::string breach, std::string decision) {
    auto reply = rt::block_on(
        resolve_spend_ceiling(env(), AdvanceToNextCard{}, "p1", std::move(run), std::move(breach), std::move(decision)));
    return reply ? boost::json::serialize(*reply) : "error: " + reply.error().message();
  }
  SpendCeilingHold held(SpendCeilingHeldWork work) {
    SpendCeilingHold h;
    h.breach_id = "b-1";
    h.run_id = "run-1";
    h.spent_tokens = 1000;
    h.ceiling_tokens = 1000;
    h.work = std::move(work);
    return h;
  }
  int starts_ = 0;
};

TEST_F(SpendCeilingResolveTest, RepliesForEachState) {
  EXPECT_EQ(resolve("run-1", "b-1", "continue"), R"({"outcome":"notFound"})");
  // There is still no live entry, yet the reply is an error and not notFound: the decision word is
  // checked before the hold is looked up.
  EXPECT_EQ(resolve("run-1", "b-1", "pause"), "error: unrecognised spend-ceiling decision: pause");
  SpendCeilingParked parked;
  for (const char* m : {"a", "b", "c"}) parked.handoffs.push_back(to_snapshot_handoff(hop(m, RoleId::researcher())));
  run(1000, held(parked));
  // The run id and the breach id must both match the live hold; one wrong id is enough to make the
  // decision stale.
  EXPECT_EQ(resolve("run-0", "b-1", "continue"), R"({"outcome":"stale"})");
  EXPECT_EQ(resolve("run-1", "b-0", "continue"), R"({"outcome":"stale"})");
  // The decision is trimmed and its case ignored. Three hops are released but the third start
  // fails, giving released 3 and started 2.
  EXPECT_EQ(resolve("run-1", "b-1", " Continue "),
            R"({"outcome":"partiallyDispatched","released":3,"started":2})");
  // A partial dispatch still settles the hold: it is approved and its parked hops are gone, so a
  // repeated continue is stale and cannot start them twice.
  EXPECT_EQ(live_hold()->state, S::Approved);
  EXPECT_TRUE(std::holds_alternative<SpendCeilingBoundary>(live_hold()->work));
  EXPECT_EQ(resolve("run-1", "b-1", "continue"), R"({"outcome":"stale"})");
  // Six calls have been made so far. The unrecognised word leaves no record, while the notFound,
  // the three stale replies and the partial dispatch each leave one, which makes 5.
  EXPECT_EQ(test::pool_text(pool_, "SELECT count(*) FROM planning_ledger WHERE payload_json LIKE "
                                   "'%spend_ceiling_resolved%'"),
            "5");
  EXPECT_EQ(test::pool_text(pool_, "SELECT count(*) FROM planning_ledger WHERE payload_json LIKE "
                                   "'%\"expected_hops\":3%'"),
            "1");

  run(1000, held(SpendCeilingBoundary{}));
  EXPECT_EQ(resolve("run-1", "b-1", "stop"), R"({"outcome":"stopped"})");
  EXPECT_EQ(resolve("run-1", "b-1", "stop"), R"({"outcome":"stale"})");
  // Stopping is not final: a second stop is stale, but a stopped hold still accepts a continue,
  // which gets as far as looking for a card.
  EXPECT_EQ(resolve("run-1", "b-1", "continue"),
            R"({"outcome":"boundaryDeclined","reason":"no ready card to continue"})");
  // The five recorded decisions above plus the three on the boundary hold, stale replies included.
  EXPECT_EQ(sink_->count("quillbark://spend-ceiling-resolved"), 8u);
}

TEST_F(SpendCeilingResolveTest, TheReadDoorBringsBackAHoldAfterARestart) {
  auto hold = held(SpendCeilingBoundary{});
  hold.state = S::Releasing;
  run(1000, hold);
  // The setup touched the live map alone, so this reservation is what writes the releasing hold to
  // the snapshot row that the restart below relies on.
  auto permit = std::move(*rt::block_on(reserve_for_test(ctx(), 0)));
  ASSERT_TRUE(permit && permit->live());
  permit->commit();
  // A restart: the live map is empty, the row stays.
  services_.live->drop("p1");
  // Resolving looks at live entries and does not fall back to the row, so the hold cannot be
  // decided until a listing has brought it back.
  EXPECT_EQ(resolve("run-1", "b-1", "continue"), R"({"outcome":"notFound"})");
  auto listed = rt::block_on(list_pending_spend_ceiling(ctx(), "p1"));
  ASSERT_TRUE(listed.is_object()) << boost::json::serialize(listed);
  // The row was stored as releasing. A release cut short by a restart comes back as held, so it
  // can be decided again.
  EXPECT_EQ(listed.at("state").as_string(), "held");
  EXPECT_EQ(listed.at("breachId").as_string(), "b-1");
  EXPECT_EQ(resolve("run-1", "b-1", "continue"),
            R"({"outcome":"boundaryDeclined","reason":"no ready card to continue"})");
  // A declined boundary still settles the hold, so nothing is pending any more.
  EXPECT_TRUE(rt::block_on(list_pending_spend_ceiling(ctx(), "p1")).is_null());

  EXPECT_EQ(boost::json::serialize(run_dispatch_odometer(*services_.live, "p2")),
            R"({"runId":null,"committedDispatches":0})");
  EXPECT_EQ(rt::block_on(get_project_spend_ceiling(ctx(), "p1")), 0u);
  // A value above the limit is accepted and clamped, not refused: 5000000000 is stored as
  // 1000000000.
  ASSERT_TRUE(rt::block_on(set_project_spend_ceiling(ctx(), "p1", 5000000000)));
  EXPECT_EQ(rt::block_on(get_project_spend_ceiling(ctx(), "p1")), 1000000000u);
  EXPECT_FALSE(rt::block_on(get_project_milestone_autocontinue(ctx(), "p1")));
  ASSERT_TRUE(rt::block_on(set_project_milestone_autocontinue(ctx(), "p1", true)));
  EXPECT_TRUE(rt::block_on(get_project_milestone_autocontinue(ctx(), "p1")));
}

}  // namespace
}  // namespace qb::pipeline::drain

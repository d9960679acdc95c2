/*
 * Checks how a project's live pipeline state is written to a database row, read back and changed.
 * A transition takes the project's lock, changes the live entry and writes a snapshot of it; if
 * the write fails, the change is taken back. The coordinator holds the pool, the locks and a run
 * record per project, while the dispatcher map holds the live entries. Writes fail until the
 * coordinator has been given its pool. A second fixture extends the first to test undoing a newly
 * started run, which touches the rows, the run record and the live entry together.
 */
#include "pipeline/snapshot_store.h"
#include "support/pool_sql.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "db/migrate.h"
#include "pipeline/snapshot_coordinator.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/task.h"

namespace qb::pipeline {
namespace {

// Leaves the coordinator without a pool, so the state before seeding can be tested; tests that
// write through it call seed() first. Two projects exist so that a test can show one being blocked
// or changed while the other isn't.
class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    exec(
        "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one'), "
        "('p2', 'Two', '/tmp/two')");
  }
  void seed() { ASSERT_TRUE(coord_->snapshot_pool.set(pool_)); }
  void exec(const std::string& sql) { test::pool_exec(pool_, sql); }
  std::string text(const std::string& sql) { return test::pool_text(pool_, sql); }
  Result<void> persist(std::string project, PipelineSnapshotV1 s) {
    return rt::block_on(persist_pipeline_snapshot(coord_, std::move(project), std::move(s)));
  }
  // Uses pool_ directly and so works without seeding. There are three outcomes: an error, success
  // with an empty optional when the project has no row, and success with a snapshot. That is why
  // callers check both the result and what it holds.
  Result<std::optional<PipelineSnapshotV1>> load(std::string project) {
    return rt::block_on(load_pipeline_snapshot(pool_, std::move(project)));
  }
  // One transition: bumps total_turns and notes the order it ran in.
  Result<Unit> bump(std::string project, std::string name = "end role turn") {
    std::function<Result<Unit>(agents::ActivePipeline&)> change =
        [](agents::ActivePipeline& e) -> Result<Unit> {
      e.total_turns += 1;
      return Unit{};
    };
    return rt::block_on(run_pipeline_transition<Unit>(coord_, live_, std::move(project),
                                                      std::move(name), std::move(change)));
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{4};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<PipelineSnapshotCoordinator> coord_ =
      std::make_shared<PipelineSnapshotCoordinator>();
  std::shared_ptr<agents::DispatcherMap> live_ = std::make_shared<agents::DispatcherMap>();
};

TEST_F(SnapshotStoreTest, BeforeSeedingPersistAndDeleteFailAndLoadIfSeededFindsNothing) {
  auto p = persist("p1", PipelineSnapshotV1{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "pipeline snapshot durability has not been initialized");
  auto d = rt::block_on(delete_pipeline_snapshot(coord_, "p1"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "pipeline snapshot durability has not been initialized");
  // Where persist and delete report an error, this load treats the absent pool as having no
  // snapshot: it succeeds with an empty optional.
  auto l = rt::block_on(load_pipeline_snapshot_if_seeded(coord_, "p1"));
  ASSERT_TRUE(l);
  EXPECT_FALSE(*l);
}

TEST_F(SnapshotStoreTest, TheGenerationColumnWinsOverTheRecordsCopy) {
  seed();
  PipelineSnapshotV1 s;
  s.resume_generation = 3;
  ASSERT_TRUE(persist("p1", s));
  EXPECT_EQ(text("SELECT resume_generation FROM pipeline_snapshot"), "3");
  // Column and JSON copy are raised together, because load refuses a row in which the two differ.
  exec(
      "UPDATE pipeline_snapshot SET resume_generation = 7, "
      "snapshot_json = json_set(snapshot_json, '$.resume_generation', 7)");
  s.resume_generation = 5;
  s.total_turns = 2;
  ASSERT_TRUE(persist("p1", s));
  // The record said 5 but the stored 7 stays, while the rest of the record, such as total_turns,
  // is taken over.
  EXPECT_EQ(text("SELECT resume_generation FROM pipeline_snapshot"), "7");
  auto back = load("p1");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(*back);
  // A row with 7 in the column and 5 in the JSON would have failed to load, so the write must also
  // have put 7 into the stored text.
  EXPECT_EQ((*back)->resume_generation, 7u);
  EXPECT_EQ((*back)->total_turns, 2u);
  ASSERT_TRUE(rt::block_on(delete_pipeline_snapshot(coord_, "p1")));
  // Deleting a snapshot that is already gone succeeds, so a repeated delete does no harm.
  ASSERT_TRUE(rt::block_on(delete_pipeline_snapshot(coord_, "p1")));
  EXPECT_FALSE(*load("p1"));
}

TEST_F(SnapshotStoreTest, ARewrittenRowReadsBackWithItsWidestNumbersAndTexts) {
  // The second write goes through the upsert's rewrite of the stored text.
  seed();
  PipelineSnapshotV1 s;
  // The largest 32-bit and 64-bit values show that numbers survive as integers. Passing through a
  // double would turn 18446744073709551615 into 18446744073709551616.
  s.total_turns = 4294967295u;
  s.spend_run_tally =
      std::pair<std::string, std::uint64_t>{"run \"1\" \u00e9\n", 18446744073709551615ull};
  // A backslash, a four-byte character and an embedded zero byte must all survive the JSON text.
  // The last string gives its length of 6 because a plain literal would end at the zero byte. The
  // keys are not in sorted order, so the comparison below also shows that their order is kept.
  s.seen_request_keys = {"a\\b", "\xF0\x9F\x8E\xAE", std::string("nul\0in", 6)};
  ASSERT_TRUE(persist("p1", s));
  ASSERT_TRUE(persist("p1", s));
  auto back = load("p1");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, s);
  EXPECT_EQ(encode_pipeline_snapshot(**back), encode_pipeline_snapshot(s));
}

TEST_F(SnapshotStoreTest, LoadRefusesRowsItCannotTrustWithTheirTexts) {
  seed();
  const std::string good = encode_pipeline_snapshot(PipelineSnapshotV1{});
  struct Case {
    std::string json;
    int version;
    int generation;
    std::string error;
  };
  std::string v2 = good;
  // The replaced part is the whole key with its digit: 16 letters, two quotes, a colon and the
  // digit make 20 characters, and 21 for the longer key below. The encoder must write no space
  // after the colon, or find would miss and replace would throw.
  v2.replace(v2.find("\"snapshot_version\":1"), 20, "\"snapshot_version\":2");
  std::string gen4 = good;
  gen4.replace(gen4.find("\"resume_generation\":0"), 21, "\"resume_generation\":4");
  // Each row breaks one rule. The version column is compared as well as the version inside the
  // JSON, then the two generations must agree: column 5 against JSON 4 is refused. The empty
  // object passes the column check and fails on its first missing field.
  const std::vector<Case> cases = {
      {good, 2, 0, "pipeline_snapshot version 2 != reader version 1"},
      {v2, 1, 0, "pipeline_snapshot JSON version 2 != reader version 1"},
      {gen4, 1, 5, "pipeline_snapshot generation mismatch: column 5, JSON 4"},
      {"{}", 1, 0, "deserialize PipelineSnapshotV1: missing field `snapshot_version`"},
  };
  for (const Case& c : cases) {
    // The insert below has no conflict clause, so the row of the previous case has to go first.
    exec("DELETE FROM pipeline_snapshot");
    // Inserts the row by hand, since persist would write matching columns and JSON and could not
    // produce these mismatches.
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& conn) -> Result<void> {
      ASSIGN_OR_RETURN(
          db::Statement s,
          conn.prepare("INSERT INTO pipeline_snapshot (project_id, snapshot_json, "
                       "snapshot_version, resume_generation) VALUES ('p1', ?1, ?2, ?3)"));
      TRY(s.bind(1, c.json));
      TRY(s.bind(2, std::int64_t{c.version}));
      TRY(s.bind(3, std::int64_t{c.generation}));
      return s.run();
    }));
    auto l = load("p1");
    ASSERT_FALSE(l) << c.error;
    // Only the start is compared, so further detail after the listed text doesn't fail the case.
    EXPECT_TRUE(l.error().message().starts_with(c.error)) << l.error().message();
  }
  exec("DROP TABLE pipeline_snapshot");
  // A missing table must come back as an error; reporting it as an empty optional would make a
  // broken database look like a project without a snapshot.
  auto l = load("p1");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "load pipeline_snapshot: no such table: pipeline_snapshot");
}

TEST_F(SnapshotStoreTest, AFailedWritePutsTheLiveEntryBackExactly) {
  seed();
  live_->with_entry("p1", [](agents::ActivePipeline& e) {
    e.total_turns = 4;
    e.seen_request_keys = {"k"};
  });
  // The copy is taken before the trigger exists and compared after the failed write, so every
  // field that takes part in the entry's equality has to be back in place.
  const auto before = live_->copy_of("p1");
  exec(
      "CREATE TRIGGER no_snapshots BEFORE INSERT ON pipeline_snapshot BEGIN "
      "SELECT RAISE(ABORT, 'snapshots are frozen'); END");
  auto r = bump("p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "end role turn snapshot write failed; live pipeline restored: upsert "
            "pipeline_snapshot: snapshots are frozen");
  EXPECT_EQ(live_->copy_of("p1"), before);
  // A project that had no entry has none after a failed write.
  ASSERT_FALSE(bump("p2"));
  EXPECT_FALSE(live_->holds("p2"));
  exec("DROP TRIGGER no_snapshots");
  ASSERT_TRUE(bump("p1"));
  auto back = load("p1");
  ASSERT_TRUE(back && *back);
  // Starting from 4, one successful transition gives 5. A 6 would mean that the failed one had
  // left its change behind.
  EXPECT_EQ((*back)->total_turns, 5u);
}

// While a transition's write is in flight, the entry is changed outside
// transitions (run start, bounce arm, verdict tally, latches, the operator's
// arming); the failed write takes back only the transition's own change.
TEST_F(SnapshotStoreTest, AFailedWriteKeepsWhatWasChangedOutsideItMeanwhile) {
  seed();
  exec(
      "CREATE TRIGGER no_snapshots BEFORE INSERT ON pipeline_snapshot BEGIN "
      "SELECT RAISE(ABORT, 'snapshots are frozen'); END");
  live_->with_entry("p1", [](agents::ActivePipeline& e) {
    e.total_turns = 4;
    e.seen_request_keys = {"k", "gone"};
    e.router_session_notes = {{"s1", "note"}};
  });
  // Makes each kind of change an undo has to reverse: a raised counter, an added and a removed
  // key, an overwritten note and a new note.
  PipelineChange<Unit> change = [](agents::ActivePipeline& e) -> Result<Unit> {
    e.total_turns += 1;
    e.seen_request_keys.insert("mine");
    e.seen_request_keys.erase("gone");
    e.router_session_notes["s1"] = "mine";
    e.router_session_notes["s2"] = "mine";
    return Unit{};
  };
  // Runs after the change and before the write: the write is in flight.
  auto outside = [this](const std::string& project) {
    // The inner lambda keeps its own copy of the project name, because it is called after
    // outside() has returned. The snapshot it receives is left alone; only the live entry changes.
    return [this, project](PipelineSnapshotV1&) {
      live_->with_entry(project, [](agents::ActivePipeline& e) {
        e.run_started = true;
        e.bounce_arm = agents::BounceArm{"ask", true};
        e.verdict_tally = agents::VerdictTally{2, 1};
        e.latched_hops.emplace(HandoffRuleId::CoderHop, "C-1");
        e.operator_armed = true;
        e.seen_request_keys.insert("theirs");
        e.router_session_notes["s3"] = "theirs";
      });
    };
  };
  auto r = rt::block_on(
      run_pipeline_transition<Unit>(coord_, live_, "p1", "end role turn", change, outside("p1")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "end role turn snapshot write failed; live pipeline restored: upsert "
            "pipeline_snapshot: snapshots are frozen");
  agents::ActivePipeline expected;
  expected.total_turns = 4;
  // The keys go from {gone, k} to {k, mine} by the transition and to {k, mine, theirs} by the
  // outside change. The undo removes "mine" and puts "gone" back but must keep "theirs", so
  // restoring a full copy from before the transition would be wrong.
  expected.seen_request_keys = {"gone", "k", "theirs"};
  // The overwritten note s1 returns to its old text, the transition's s2 disappears, and s3 stays
  // because it came from outside.
  expected.router_session_notes = {{"s1", "note"}, {"s3", "theirs"}};
  expected.run_started = true;
  expected.bounce_arm = agents::BounceArm{"ask", true};
  expected.verdict_tally = agents::VerdictTally{2, 1};
  expected.latched_hops = {{HandoffRuleId::CoderHop, "C-1"}};
  expected.operator_armed = true;
  EXPECT_EQ(live_->copy_of("p1"), expected);
  // A project without an entry keeps the one the outside change needed, with
  // nothing of the transition's in it.
  ASSERT_FALSE(rt::block_on(
      run_pipeline_transition<Unit>(coord_, live_, "p2", "end role turn", change, outside("p2"))));
  auto p2 = live_->copy_of("p2");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->total_turns, 0u);
  // The change also erased "gone" here, but p2 never had that key, so the undo must not add it. In
  // the same way s1 was new for p2 and is removed, not set back to a text.
  EXPECT_EQ(p2->seen_request_keys, (std::set<std::string>{"theirs"}));
  EXPECT_EQ(p2->router_session_notes, (std::map<std::string, std::string>{{"s3", "theirs"}}));
  EXPECT_TRUE(p2->operator_armed);
}

TEST_F(SnapshotStoreTest, AChangeThatThrowsHalfWayLeavesTheLiveEntryAsItWas) {
  seed();
  live_->with_entry("p1", [](agents::ActivePipeline& e) { e.total_turns = 4; });
  const auto before = live_->copy_of("p1");
  std::function<Result<Unit>(agents::ActivePipeline&)> change =
      [](agents::ActivePipeline& e) -> Result<Unit> {
    e.total_turns += 1;
    e.seen_request_keys.insert("half");
    // Thrown after two fields have already changed, so the entry is half-way between its old and
    // new state at this point.
    throw std::runtime_error("change failed half-way");
  };
  // The exception reaches the caller as it is and isn't turned into an error result, but the live
  // entry still has to be restored on the way out.
  EXPECT_THROW(rt::block_on(run_pipeline_transition<Unit>(coord_, live_, "p1", "throwing",
                                                          std::move(change))),
               std::runtime_error);
  EXPECT_EQ(live_->copy_of("p1"), before);
  // Nothing was written either: the load succeeds and finds no row.
  EXPECT_FALSE(*load("p1"));
  // The lock was released: the next transition runs.
  ASSERT_TRUE(bump("p1"));
}

TEST_F(SnapshotStoreTest, RestoreEvidenceRefusesOnlyItsProjectUntilStop) {
  seed();
  // The marker sits in the run record of p1, so it blocks writes for that project only. Clearing
  // it is part of record_stop, after which the same write goes through.
  coord_->with_run_record(
      "p1", [](PipelineRunRecord& r) { r.restore_marker = RestoreMarker::EvidencePreserved; });
  auto r = persist("p1", PipelineSnapshotV1{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "pipeline transition refused: preserved restore evidence for p1 must be cleared by "
            "Stop");
  EXPECT_TRUE(persist("p2", PipelineSnapshotV1{}));
  record_stop(*coord_, "p1");
  EXPECT_TRUE(persist("p1", PipelineSnapshotV1{}));
}

TEST_F(SnapshotStoreTest, SessionsJoinTheCurrentGenerationUntilStop) {
  // The first session opens generation 1 and the second joins it, so the counter is still 1 after
  // both.
  EXPECT_EQ(register_pipeline_session(*coord_, "p1", "s1").value(), 1u);
  EXPECT_EQ(register_pipeline_session(*coord_, "p1", "s2").value(), 1u);
  EXPECT_EQ(coord_->run_record("p1")->generation_counter, 1u);
  // Stopping moves the counter from 1 to 2 and empties the session list. A later session is
  // refused with the number of the stop and isn't added to the record.
  record_stop(*coord_, "p1");
  auto r = register_pipeline_session(*coord_, "p1", "s3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pipeline session rejected: project p1 stopped at generation 2");
  EXPECT_TRUE(coord_->run_record("p1")->sessions.empty());
  // Asking for a project that was never registered gives an empty result and doesn't reveal a
  // record of another project.
  EXPECT_FALSE(coord_->run_record("p2"));
}

TEST_F(SnapshotStoreTest, CaptureSortsSetsAndLatchesAndRestoreReadsThemBack) {
  agents::ActivePipeline e;
  e.seen_request_keys = {"b", "a"};
  // The same rule is latched twice, once with a card and once without, and the entries are listed
  // out of order.
  e.latched_hops = {{HandoffRuleId::LeadPlan, "C-2"},
                    {HandoffRuleId::CoderHop, "C-1"},
                    {HandoffRuleId::CoderHop, std::nullopt},
                    {HandoffRuleId::LeadApprove, "C-1"}};
  agents::RunningRoleTurn turn;
  turn.session_id = "s1";
  turn.role = RoleId::coder();
  turn.roles = {RoleId::custom("designer"), RoleId::coder(), RoleId::custom("art")};
  turn.card_id = "C-1";
  turn.depth = 1;
  e.turns.push_back(turn);
  e.run_started = true;
  e.active_run_id = "run-1";
  PipelineSnapshotV1 s = capture_pipeline_snapshot(e, {{"coder", "C-1", "cli-1"}});
  EXPECT_EQ(s.seen_request_keys, (std::vector<std::string>{"a", "b"}));
  // Four latches give three rules, since the rule latched twice is listed once here. The
  // occurrences in the encoded text keep all four, with the one without a card ahead of C-1.
  EXPECT_EQ(s.dispatched_autonomous,
            (std::vector<HandoffRuleId>{HandoffRuleId::CoderHop, HandoffRuleId::LeadApprove,
                                        HandoffRuleId::LeadPlan}));
  const std::string text = encode_pipeline_snapshot(s);
  EXPECT_NE(text.find(R"("dispatched_autonomous_occurrences":[{"rule":"coder_hop","card":null},)"
                      R"({"rule":"coder_hop","card":"C-1"},{"rule":"lead_approve","card":"C-1"},)"
                      R"({"rule":"lead_plan","card":"C-2"}])"),
            std::string::npos)
      << text;
  // The turn's roles are written as plain names in sorted order, custom ones included, whatever
  // order they were added in.
  EXPECT_NE(text.find(R"("outputs":["art","coder","designer"])"), std::string::npos) << text;
  agents::ActivePipeline back = active_pipeline_from_snapshot(s);
  EXPECT_EQ(back.latched_hops, e.latched_hops);
  EXPECT_EQ(back.seen_request_keys, e.seen_request_keys);
  EXPECT_EQ(back.turns[0].roles, e.turns[0].roles);
  // Capturing the restored entry again must give the same record, so nothing is lost in either
  // direction. The CLI sessions are passed in again because capture takes them as a separate
  // argument.
  EXPECT_EQ(capture_pipeline_snapshot(back, s.role_cli_sessions), s);
}

TEST_F(SnapshotStoreTest, OneProjectsTransitionsRunOneAtATimeBesideAnothers) {
  seed();
  // While the lock is held, the project's transitions wait; another project's run.
  auto held = rt::block_on(snapshot_coordinator_lock(coord_, "p1"));
  std::mutex seen_mutex;
  std::vector<std::uint32_t> seen;
  std::vector<std::future<Result<Unit>>> waiting;
  for (int i = 0; i < 6; ++i) {
    std::function<Result<Unit>(agents::ActivePipeline&)> change =
        [&seen, &seen_mutex](agents::ActivePipeline& e) -> Result<Unit> {
      std::lock_guard lock(seen_mutex);
      seen.push_back(e.total_turns);
      e.total_turns += 1;
      return Unit{};
    };
    // Each block_on needs its own thread, because it doesn't return while the lock is held; run
    // inline, the first one would hang the test.
    waiting.push_back(std::async(std::launch::async, [this, change] {
      return rt::block_on(
          run_pipeline_transition<Unit>(coord_, live_, "p1", "t", std::move(change)));
    }));
    // Finishes during each pass of the loop while p1 is still locked, which shows that the lock
    // belongs to one project. Six passes give the 6 turns checked at the end.
    ASSERT_TRUE(bump("p2"));
  }
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(seen.empty());
  }
  // Has to come before the futures are read, since none of the waiting transitions can finish
  // until the lock is free.
  held.unlock();
  for (auto& f : waiting) ASSERT_TRUE(f.get());
  // Each saw the one before it: no change was lost or interleaved.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(live_->copy_of("p2")->total_turns, 6u);
  EXPECT_EQ(load("p1").value()->total_turns, 6u);
}

TEST_F(SnapshotStoreTest, EachProjectsQueuedTransitionsApplyInArrivalOrderBesideTheOthers) {
  seed();
  // Each project's transitions queue behind its held lock, one strand each, so
  // they arrive in the order they were started; the projects' strands run in
  // parallel on the runtime's threads once released.
  struct Queue {
    Queue(std::string p, rt::AsyncMutex::Guard h, rt::Strand s)
        : project(std::move(p)), held(std::move(h)), strand(std::move(s)) {}
    std::string project;
    rt::AsyncMutex::Guard held;
    rt::Strand strand;
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::future<Result<Unit>>> done;
  };
  // A Queue contains a mutex and so can't be moved, and the queued changes keep a raw pointer to
  // it. Holding it by unique_ptr keeps its address fixed while the vector grows.
  std::vector<std::unique_ptr<Queue>> queues;
  for (std::string project : {"p1", "p2"}) {
    auto q = std::make_unique<Queue>(project, rt::block_on(snapshot_coordinator_lock(coord_, project)),
                                     rt::Runtime::current().new_strand());
    queues.push_back(std::move(q));
  }
  constexpr int kQueued = 8;
  for (auto& q : queues) {
    for (int i = 0; i < kQueued; ++i) {
      std::function<Result<Unit>(agents::ActivePipeline&)> change =
          [queue = q.get(), i](agents::ActivePipeline& e) -> Result<Unit> {
        std::lock_guard lock(queue->order_mutex);
        queue->order.push_back(i);
        e.total_turns += 1;
        return Unit{};
      };
      // Returns at once with a future, so the loop can start all eight without blocking. The
      // strand starts them in the order of the loop, and each runs until it has to wait for the
      // lock.
      q->done.push_back(boost::asio::co_spawn(
          q->strand,
          run_pipeline_transition<Unit>(coord_, live_, q->project, "t", std::move(change)),
          boost::asio::use_future));
    }
    // Runs once every transition before it on the strand is parked on the lock.
    boost::asio::post(q->strand, boost::asio::use_future).get();
  }
  for (auto& q : queues) {
    std::lock_guard lock(q->order_mutex);
    EXPECT_TRUE(q->order.empty()) << q->project << " ran past its held lock";
  }
  // The second project's whole queue runs while the first's is still held.
  queues[1]->held.unlock();
  for (auto& f : queues[1]->done) ASSERT_TRUE(f.get());
  {
    std::lock_guard lock(queues[0]->order_mutex);
    EXPECT_TRUE(queues[0]->order.empty());
  }
  queues[0]->held.unlock();
  for (auto& f : queues[0]->done) ASSERT_TRUE(f.get());
  // The expected order is 0 to 7, the numbers given out by the loop that started the transitions.
  std::vector<int> arrival(kQueued);
  std::iota(arrival.begin(), arrival.end(), 0);
  for (auto& q : queues) {
    SCOPED_TRACE(q->project);
    EXPECT_EQ(q->order, arrival);
    // The live entry and the stored row must both show all eight, so the last write didn't hold an
    // older count.
    EXPECT_EQ(live_->copy_of(q->project)->total_turns, static_cast<std::uint32_t>(kQueued));
    EXPECT_EQ(load(q->project).value()->total_turns, static_cast<std::uint32_t>(kQueued));
  }
}

}  // namespace
}  // namespace qb::pipeline

namespace qb::pipeline {
namespace {

// Sets up a project as it stands just after a new run has started: a message was taken from the
// queue, leaving a and b, and there is a snapshot row, a run record at generation 3 and a changed
// live entry. The tests then undo that start.
class StartNewRunUndoTest : public SnapshotStoreTest {
 protected:
  void SetUp() override {
    SnapshotStoreTest::SetUp();
    seed();
    exec(
        "INSERT INTO user_input_queue (project_id, item_id, body, preview, position, "
        "enqueued_at) VALUES ('p1', 'a', 'first', 'first', 0, '2026-01-01T00:00:00Z'), "
        "('p1', 'b', 'second', 'second', 1, '2026-01-01T00:00:01Z')");
    ASSERT_TRUE(persist("p1", PipelineSnapshotV1{}));
    // Stopped at 2, then the run of generation 3 started with session s3.
    coord_->with_run_record("p1", [](PipelineRunRecord& r) {
      r.generation_counter = 3;
      r.current_generation = 3;
      r.sessions = {{"s2", 2}, {"s3", 3}};
    });
    live_->with_entry("p1", [](agents::ActivePipeline& e) { e.total_turns = 1; });
  }
  // Describes the start to be undone: the generation it got, the generation of the stop before it,
  // the live entry as it was, and the message it took from the queue. The generation is a
  // parameter so that a test can pass one that is out of date.
  StartNewRunUndo undo(std::uint64_t generation) {
    agents::ActivePipeline before;
    before.operator_armed = true;
    return StartNewRunUndo{.project_id = "p1",
                           .generation = generation,
                           .stopped_at_generation = 2,
                           .live_before = before,
                           .consumed = {"c", "typed", "typed", "2026-01-01T00:00:02Z", false}};
  }
  Result<void> compensate(StartNewRunUndo u) {
    return rt::block_on(compensate_start_new_run(coord_, live_, std::move(u)));
  }
  // Gives the queue as id and position pairs, such as "a:0,b:1". The inner query sorts the rows so
  // that they are joined by position.
  std::string queue() {
    return text(
        "SELECT group_concat(item_id || ':' || position, ',') FROM (SELECT * FROM "
        "user_input_queue ORDER BY position)");
  }
};

TEST_F(StartNewRunUndoTest, PutsTheMessageFirstAndForgetsTheRun) {
  ASSERT_TRUE(compensate(undo(3)));
  // The message goes back in at position 0, and a and b each move up by one. Its place comes from
  // having been taken first, not from its time, which is later than theirs.
  EXPECT_EQ(queue(), "c:0,a:1,b:2");
  EXPECT_EQ(text("SELECT count(*) FROM pipeline_snapshot"), "0");
  const auto record = coord_->run_record("p1");
  // The run is no longer current and the earlier stop at 2 is in force again, but the counter
  // stays at 3, so the number of the undone run isn't handed out again.
  EXPECT_FALSE(record->current_generation);
  EXPECT_EQ(record->stopped_at_generation, 2u);
  EXPECT_EQ(record->generation_counter, 3u);
  // Only the session of generation 3 is dropped; the one from generation 2 remains.
  EXPECT_EQ(record->sessions, (std::map<std::string, std::uint64_t>{{"s2", 2}}));
  agents::ActivePipeline before;
  before.operator_armed = true;
  EXPECT_EQ(live_->copy_of("p1"), before);
  // A project that had no entry before the run has none after.
  coord_->with_run_record("p1", [](PipelineRunRecord& r) { r.current_generation = 4; });
  auto none = undo(4);
  none.live_before.reset();
  // Message c is back in the queue by now, so the second undo needs an id of its own. The snapshot
  // row is already gone as well, and deleting nothing must not fail.
  none.consumed.item_id = "d";
  ASSERT_TRUE(compensate(none));
  EXPECT_FALSE(live_->holds("p1"));
  EXPECT_EQ(queue(), "d:0,c:1,a:2,b:3");
}

TEST_F(StartNewRunUndoTest, RefusesOrFailsWithoutChangingAnything) {
  const auto record_before = coord_->run_record("p1");
  const auto live_before = live_->copy_of("p1");
  struct Case {
    std::string name;
    std::uint64_t generation;
    std::string setup;
    std::string error;
  };
  // The cases run in order on the same data, so the third drops the trigger of the second before
  // making its own. Generation 2 is stale because 3 is current. In the other two, one statement is
  // refused and the work of the rest must be rolled back with it.
  const std::vector<Case> cases = {
      {"stale", 2, "", "StartNewRun compensation rejected for stale generation"},
      {"delete refused", 3,
       "CREATE TRIGGER keep BEFORE DELETE ON pipeline_snapshot BEGIN SELECT RAISE(ABORT, "
       "'kept'); END",
       "delete pipeline_snapshot in StartNewRun compensation: kept"},
      {"insert refused", 3,
       "DROP TRIGGER keep; CREATE TRIGGER keep BEFORE INSERT ON user_input_queue BEGIN SELECT "
       "RAISE(ABORT, 'full'); END",
       "insert user_input_queue row: full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) exec(c.setup);
    auto r = compensate(undo(c.generation));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(queue(), "a:0,b:1");
    // Still one row when the insert was refused, so the delete of the snapshot took no lasting
    // effect without the message being put back.
    EXPECT_EQ(text("SELECT count(*) FROM pipeline_snapshot"), "1");
    // The record and the live entry are in memory and no rollback covers them, so they may change
    // only once the database work has succeeded.
    EXPECT_EQ(coord_->run_record("p1"), record_before);
    EXPECT_EQ(live_->copy_of("p1"), live_before);
  }
  // No run was ever recorded for p2, so there is no current generation to match, and the undo is
  // refused with the same text as a stale one.
  EXPECT_EQ(rt::block_on(compensate_start_new_run(coord_, live_,
                                                  [] {
                                                    StartNewRunUndo u;
                                                    u.project_id = "p2";
                                                    return u;
                                                  }()))
                .error()
                .message(),
            "StartNewRun compensation rejected for stale generation");
}

}  // namespace
}  // namespace qb::pipeline

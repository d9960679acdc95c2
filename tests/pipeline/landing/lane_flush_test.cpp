/*
 * Checks the landing pass from the pipeline's side, through the flush hook of the program's drain
 * environment and through direct calls to lane_integration_flush_pass. The fixture joins the real
 * landing services to a recording event sink and a list of ladder notices, and its tests write the
 * board straight into the database. After the flushes they read files, events, ledger rows and the
 * log. A wrapper around the services holds the first board read open, which forces two passes of
 * one project to overlap. The last test compares the event payload alone.
 */
#include "pipeline/lane_flush.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "history/worktree/worktree_test_fixture.h"
#include "pipeline/landing/db_landing_services.h"
#include "pipeline/pipeline_services.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "util/env/env.h"
#include "util/rt/notify.h"
#include "util/json/json.h"
#include "util/json/parse.h"

namespace qb::pipeline {
namespace {

namespace fs = std::filesystem;

// The program's landing services with the pass's first board read held
// until `second`, started from inside it on a strand of its own, has run as
// far as it can without waiting for anything but the project's lock.
class HeldFirstBoardRead final : public landing::LandingServices {
 public:
  HeldFirstBoardRead(std::shared_ptr<landing::LandingServices> inner, rt::Runtime& runtime)
      : inner_(std::move(inner)), runtime_(runtime) {}

  // Has to be set before the first board read, which calls it without checking. second_done
  // becomes valid only at that same moment.
  std::function<rt::Task<void>()> second;
  std::future<void> second_done;
  // Counts the board reads of both passes, since both go through this object.
  std::atomic<int> reads{0};
  // Stays at -1 until the held read is let go, so a test can tell "never released" from a real
  // count.
  std::atomic<int> reads_when_released{-1};

  // The work is done in a static coroutine that takes its arguments by value, so the project id
  // lives in the coroutine's frame. The object itself is passed as a plain pointer and must
  // outlive the read.
  rt::Task<Result<std::string>> read_board(std::string project_id) override {
    return held_board_read(this, std::move(project_id));
  }
  // From here on the calls go to the inner services unchanged, so the passes work on the real
  // board, leases and ledger, and only the timing of the first read differs.
  rt::Task<void> set_card_integration(std::string project_id, std::string card_id,
                                      std::string status, std::optional<std::string> detail,
                                      std::optional<std::string> branch) override {
    return inner_->set_card_integration(std::move(project_id), std::move(card_id),
                                        std::move(status), std::move(detail), std::move(branch));
  }
  rt::Task<void> park_card_landing(std::string project_id, std::string card_id,
                                   std::string reason) override {
    return inner_->park_card_landing(std::move(project_id), std::move(card_id), std::move(reason));
  }
  rt::Task<Result<fs::path>> project_root(std::string project_id) override {
    return inner_->project_root(std::move(project_id));
  }
  std::vector<worktree::WorktreeLaneView> lane_leases(std::string project_id) override {
    return inner_->lane_leases(std::move(project_id));
  }
  rt::Task<Result<void>> release_card_lane(std::string project_id, std::string card_id,
                                           fs::path repo) override {
    return inner_->release_card_lane(std::move(project_id), std::move(card_id), std::move(repo));
  }
  rt::Task<Result<std::vector<ledger::LedgerRow>>> ledger_rows(
      std::string project_id, std::vector<std::string> event_types,
      std::optional<std::vector<std::string>> arms, std::int64_t limit) override {
    return inner_->ledger_rows(std::move(project_id), std::move(event_types), std::move(arms),
                               limit);
  }
  rt::Task<void> write_ledger_row(std::string project_id, std::string actor,
                                  std::string event_type, std::string payload_json) override {
    return inner_->write_ledger_row(std::move(project_id), std::move(actor),
                                    std::move(event_type), std::move(payload_json));
  }
  std::optional<std::uint32_t> defer_next_occurrence(std::string project_id) override {
    return inner_->defer_next_occurrence(std::move(project_id));
  }
  void store_defer_occurrence(std::string project_id, std::uint32_t next) override {
    inner_->store_defer_occurrence(std::move(project_id), next);
  }
  rt::Task<bool> lead_seated(std::string project_id) override {
    return inner_->lead_seated(std::move(project_id));
  }
  void send_lead_hop(std::string project_id, std::string text) override {
    inner_->send_lead_hop(std::move(project_id), std::move(text));
  }
  void surface_landing_blocked(std::string project_id, std::string text) override {
    inner_->surface_landing_blocked(std::move(project_id), std::move(text));
  }
  void emit_parallel_integration(std::string project_id, std::string card_id, std::string status,
                                 std::optional<std::string> detail) override {
    inner_->emit_parallel_integration(std::move(project_id), std::move(card_id),
                                      std::move(status), std::move(detail));
  }

 private:
  // Takes the gate by value, which keeps it alive in a detached task that nobody waits for.
  static rt::Task<void> open_gate(std::shared_ptr<rt::Notify> gate) {
    gate->notify_all();
    co_return;
  }
  // The gate opens from a task queued on the second pass's strand after the
  // second pass itself, so the second has run to its first wait by then.
  static rt::Task<Result<std::string>> held_board_read(HeldFirstBoardRead* self,
                                                       std::string project_id) {
    // fetch_add returns the count before the increment, so only the first reader sees 0 and is
    // held. The second pass's read sees 1 and goes straight through; otherwise it would start yet
    // another pass.
    if (self->reads.fetch_add(1) == 0) {
      auto strand = self->runtime_.new_strand();
      auto gate = std::make_shared<rt::Notify>();
      // The ticket is taken before either task is queued, because the gate may open before this
      // coroutine gets as far as waiting.
      const auto ticket = gate->ticket();
      self->second_done = boost::asio::co_spawn(strand, self->second(), boost::asio::use_future);
      boost::asio::co_spawn(strand, open_gate(gate), boost::asio::detached);
      co_await gate->wait(ticket);
      // Noted before the first pass goes on. A count of 1 means that the second pass had not read
      // the board by then, while 2 would mean that both were inside at once.
      self->reads_when_released = self->reads.load();
    }
    // The board is read only now, after the gate, so the first pass sees it as it stands once the
    // second has started and stopped at the lock.
    co_return co_await self->inner_->read_board(std::move(project_id));
  }

  std::shared_ptr<landing::LandingServices> inner_;
  rt::Runtime& runtime_;
};

// A project with one finished card whose lane holds a commit, the program's
// landing services over it, and the front end's events recorded.
class LaneFlushPassTest : public worktree::WorktreeFixture {
 protected:
  void SetUp() override {
    WorktreeFixture::SetUp();
    // Lane requests below name main as base, whatever branch name git chose for the new
    // repository.
    repo_.git({"branch", "-M", "main"});
    registry_->install(db::kAppDbKey, pool_);
    landing::LandingHooks hooks;
    // Events go through the program's own emitter and end up in the attached sink, so the tests
    // see the same event name and payload as the front end.
    hooks.emit = emit_parallel_integration;
    // Both kinds of notice go into one list and differ by their prefix, so its size counts hops
    // and blocked messages together.
    hooks.send_lead_hop = [notices = notices_](const std::string&, const std::string& text) {
      notices->push_back("hop: " + text);
    };
    hooks.surface_blocked = [notices = notices_](const std::string&, const std::string& text) {
      notices->push_back("blocked: " + text);
    };
    landing_ = std::make_shared<landing::DbLandingServices>(registry_, lanes_, mgr_, hooks);
    events::attach_sink(sink_);
  }
  // Pairs with the attach in SetUp. Without it the sink of a finished test could go on receiving
  // the events of later ones.
  void TearDown() override { events::detach_sink(sink_.get()); }

  // Replaces the whole board with this one done card and gives it a lane holding one commit. The
  // card id is spliced into both SQL and JSON, so it has to be free of quotes.
  void finished_lane(const std::string& card) {
    test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '[{\"cards\":[{\"id\":\"" +
                               card + "\",\"status\":\"done\"}]}]' WHERE id = 'p1'");
    worktree::LaneRequest request{.project_id = "p1", .project_path = repo_.root(),
                                  .seat_key = "coder", .card_id = card, .base_ref = "main",
                                  .main_branch = "main"};
    auto lane = run(worktree::lane_reacquire(pool_, lanes_, mgr_, request));
    // A failed assertion leaves this helper only; the calling test goes on and fails in its later
    // checks.
    ASSERT_TRUE(lane.isolated);
    write_file(fs::path(lane.path) / (card + ".txt"), "work\n");
    // The commit brings its own name and address, because the fixture hides the git configuration
    // that would supply them.
    test::run_git_in(lane.path, {"add", "-A"});
    test::run_git_in(lane.path, {"-c", "user.name=t", "-c", "user.email=t@e.invalid", "commit",
                                 "-qm", "work " + card});
  }
  // An env whose bounds count their calls and release nothing.
  drain::DrainEnv counting_env(bool with_agents, bool queued) {
    drain::DrainEnv env;
    env.ctx.services = make_pipeline_services();
    // Without this the agent state stays null, which is one of the conditions under which the
    // queue must not be looked at.
    if (with_agents) env.agents = std::make_shared<agents::AgentState>();
    env.ctx.services.live->with_entry("p1", [queued](agents::ActivePipeline& e) {
      if (!queued) return;
      agents::QueuedHandoff hop;
      hop.card_id = "c9";
      e.queue.push_back(hop);
    });
    // The counter is captured by shared pointer, so it stays valid when the environment is moved
    // into a pass. The empty result means that no hop is released and no agent gets started.
    env.bounds = [calls = bounds_calls_](agents::ActivePipeline&, const drain::ReadinessSnapshot&) {
      ++*calls;
      return std::vector<agents::QueuedHandoff>{};
    };
    return env;
  }
  std::vector<std::pair<std::string, std::string>> integration_events() {
    std::vector<std::pair<std::string, std::string>> out;
    // Matches the end of the event name only, so other events recorded in the meantime do not
    // disturb the comparison.
    for (auto& e : sink_->snapshot())
      if (e.first.ends_with("parallel-integration")) out.push_back(e);
    return out;
  }

  test::ScopedEnv home_{"HOME", data_.path().string()};
  test::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<landing::DbLandingServices> landing_;
  std::shared_ptr<test::RecordingEventSink> sink_ = std::make_shared<test::RecordingEventSink>();
  std::shared_ptr<std::atomic<int>> bounds_calls_ = std::make_shared<std::atomic<int>>(0);
  // The ladders' notices; the flush runs on this test's thread.
  std::shared_ptr<std::vector<std::string>> notices_ = std::make_shared<std::vector<std::string>>();
};

// The drain's settle point in the program reaches the landing pass: the lane
// lands, the front end hears "merged" with no detail.
TEST_F(LaneFlushPassTest, TheProgramsDrainFlushLandsAFinishedLaneAndReportsMerged) {
  finished_lane("c1");
  auto app = std::make_shared<ManagedState>();
  register_pipeline_services(*app, make_pipeline_services());
  // The services are stored under their interface type, because the state is looked up by type and
  // the drain asks for the interface and not the database class.
  app->put(std::static_pointer_cast<landing::LandingServices>(landing_));
  auto env = drain::default_drain_env(app, std::make_shared<agents::AgentState>());
  // Checked first because calling an empty function object would throw instead of giving a
  // readable failure.
  ASSERT_TRUE(env.flush);

  test::LogCapture log;
  run(env.flush("p1", "drain-spawned-nothing"));
  EXPECT_TRUE(fs::exists(repo_ / "c1.txt"));
  // The payload is compared as text, so exactly one event is allowed, its keys have to keep this
  // order, and an absent detail is written as null.
  EXPECT_EQ(integration_events(),
            (std::vector<std::pair<std::string, std::string>>{
                {"quillbark://parallel-integration",
                 R"({"projectId":"p1","cardId":"c1","status":"merged","detail":null})"}}));
  EXPECT_NE(log.text().find("lane integrate: flush pass (drain-spawned-nothing)"),
            std::string::npos);
}

// The queue is looked at again only when something landed, there is an agent
// state, and hops are queued.
TEST_F(LaneFlushPassTest, TheQueueIsDrainedAgainOnlyAfterALandingWithHopsQueued) {
  struct Case {
    const char* name;
    bool lane;
    bool agents;
    bool queued;
    int bounds_calls;
  };
  // The first case meets all three conditions, and each of the others takes away exactly one, so a
  // condition that was dropped from the code would show as one unexpected call.
  const Case cases[] = {
      {"landed, hops queued", true, true, true, 1},
      {"nothing landed", false, true, true, 0},
      {"landed, empty queue", true, true, false, 0},
      {"landed, no agent state", true, false, true, 0},
  };
  int card = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *bounds_calls_ = 0;
    // The cases share one repository. A fresh id per case, k1 to k4, keeps a file landed by an
    // earlier case from passing as the result of this one.
    const std::string id = "k" + std::to_string(++card);
    if (c.lane)
      finished_lane(id);
    else
      test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '[]' WHERE id = 'p1'");
    run(lane_integration_flush_pass(counting_env(c.agents, c.queued), landing_, "p1",
                                    "continue-boundary"));
    // Shows that a case failed to land because it had no lane, so a count of zero in the other
    // cases is due to the queue or the agent state.
    EXPECT_EQ(fs::exists(repo_ / (id + ".txt")), c.lane);
    EXPECT_EQ(bounds_calls_->load(), c.bounds_calls);
  }
}

// A pass that arrives while another of the same project runs waits for it:
// its board read comes only after the first pass has finished.
TEST_F(LaneFlushPassTest, ASecondPassOfTheProjectStartsOnlyAfterTheFirstHasFinished) {
  finished_lane("c1");
  auto held = std::make_shared<HeldFirstBoardRead>(landing_, runtime_);
  // An aliasing pointer with no owner behind it. The function stored in held captures this
  // pointer; an owning one would make the object keep itself alive and never be freed.
  const std::shared_ptr<landing::LandingServices> unowned(std::shared_ptr<void>{}, held.get());
  // Runs inside the first pass's board read. The label "second" is what tells the two passes apart
  // in the log.
  held->second = [this, unowned] {
    return lane_integration_flush_pass(counting_env(false, false), unowned, "p1", "second");
  };
  test::LogCapture log;
  run(lane_integration_flush_pass(counting_env(false, false), held, "p1", "first"));
  ASSERT_TRUE(held->second_done.valid());
  // The first run returns when its own pass is over, while the second may still be at work on its
  // strand. The limit turns a deadlock on the project's lock into a failure and not a hang.
  ASSERT_EQ(held->second_done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(held->reads_when_released.load(), 1);
  const auto first = log.text().find("lane integrate: flush pass (first)");
  const auto second = log.text().find("lane integrate: flush pass (second)");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // The first pass merged c1 and stamped it, so the second one, which reads the board afterwards,
  // finds nothing left to land.
  EXPECT_EQ(integration_events().size(), 1u);
}

// A drain that started nothing in a project with done cards and no lanes runs
// the history ladder on every flush: a healthy project gets no wedge row and
// no notice however often it settles; finished work that never reached
// history still climbs the ladder.
TEST_F(LaneFlushPassTest, ADrainFlushInAProjectWithDoneCardsAndNoLanesWritesNothingWhenHealthy) {
  auto app = std::make_shared<ManagedState>();
  register_pipeline_services(*app, make_pipeline_services());
  app->put(std::static_pointer_cast<landing::LandingServices>(landing_));
  auto env = drain::default_drain_env(app, std::make_shared<agents::AgentState>());
  ASSERT_TRUE(env.flush);
  // One card is done, the other is not, and no lane exists, so the pass has nothing to merge and
  // only the history check can speak.
  test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '[{\"cards\":[{\"id\":\"c1\","
                         "\"status\":\"done\"},{\"id\":\"c2\",\"status\":\"up-next\"}]}]' "
                         "WHERE id = 'p1'");
  // Records the HEAD at which a run began. The ladder can compare it with the present HEAD to see
  // whether anything was committed since.
  const auto run_started = [&] {
    run(landing_->write_ledger_row(
        "p1", "system", "run_started",
        R"({"role":"coder","identity_head":")" + repo_.git({"rev-parse", "HEAD"}) + R"("})"));
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> states;
    std::size_t notices;
  };
  // The last two cases both start a run and end with an edited a.txt. Only the commit between
  // those steps in the third case separates them: HEAD has moved on, so the edit is taken for the
  // user's own and not for lost card work.
  const std::vector<Case> cases = {
      {"clean checkout", [] {}, {}, 0},
      {"only the studio's own folder changed",
       [&] { write_file(repo_ / ".quillbark" / "state.json", "{}\n"); }, {}, 0},
      {"the user's edit after a commit of this run",
       [&] {
         run_started();
         repo_.write("b.txt", "committed by the run\n");
         repo_.commit_all("card work");
         repo_.write("a.txt", "the user's own edit\n");
       },
       {},
       0},
      {"uncommitted work and nothing committed this run",
       [&] {
         run_started();
         repo_.write("a.txt", "never committed\n");
       },
       {"deferred", "escalated"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left by one case would appear among the states of the next, so the ledger, the working
    // tree and the notices are all emptied first. Commits stay, which does no harm because
    // run_started reads HEAD afresh.
    test::pool_exec(pool_, "DELETE FROM planning_ledger");
    repo_.git({"checkout", "-q", "--", "."});
    // The x flag removes ignored files too, so a state folder left by an earlier case cannot
    // survive through an ignore rule.
    repo_.git({"clean", "-fdqx"});
    notices_->clear();
    c.arrange();
    // Three flushes are one more than the ladder needs for its two rows, so its silence after the
    // escalation is checked as well.
    for (int pass = 0; pass < 3; ++pass) run(env.flush("p1", "drain-spawned-nothing"));
    auto rows = run(landing_->ledger_rows("p1", {"wedge"}, std::nullopt, 50));
    ASSERT_TRUE(rows);
    std::vector<std::string> states;
    // The ledger gives the newest row first, so the walk runs backwards to match the expected
    // order.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
      states.push_back(std::string(json::parse(it->payload_json)->as_object().at("state").as_string()));
    EXPECT_EQ(states, c.states);
    // In the last case the deferral is silent and the escalation speaks once, which gives one
    // notice for three flushes.
    EXPECT_EQ(notices_->size(), c.notices);
    EXPECT_TRUE(integration_events().empty());
  }
}

// Both results are compared as whole strings, so the order of the fields counts and a missing
// detail has to appear as null instead of being left out.
TEST(ParallelIntegrationPayload, CarriesItsFieldsInOrderAndADetailWhenGiven) {
  EXPECT_EQ(parallel_integration_json("p", "c", "conflict", std::string("CONFLICT in a.txt")),
            R"({"projectId":"p","cardId":"c","status":"conflict","detail":"CONFLICT in a.txt"})");
  EXPECT_EQ(parallel_integration_json("p", "c", "blocked", std::nullopt),
            R"({"projectId":"p","cardId":"c","status":"blocked","detail":null})");
}

}  // namespace
}  // namespace qb::pipeline

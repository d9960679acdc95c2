/*
 * Checks how a run carries on to further board cards: how many lanes it may open, what the prompt
 * says, and which ready cards it queues and marks as doing. The lane cap and the prompt are plain
 * functions tested on values. For the rest, a fixture writes a board and lane settings to the
 * project row, runs the continuation, and reads the result from the live entry, the stored board
 * and the log. The fan-out cases share one project, so the live entry and the row are set again
 * before each run.
 */
#include "pipeline/run_continuation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "db/migrate.h"
#include "db/pool_registry.h"
#include "pipeline/pipeline_services.h"
#include "support/log_capture.h"
#include "support/pool_sql.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::pipeline {
namespace {

// A value out of range falls back to 2 and isn't clamped to the nearest bound: 4 gives 2 and not
// 3, and 0 gives 2 and not 1.
TEST(ContinuationLaneCap, OneToThreeAsStoredAnythingElseTwo) {
  struct Case {
    std::int64_t stored;
    unsigned cap;
  };
  for (const Case& c : {Case{0, 2}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 2}, Case{-1, 2}})
    EXPECT_EQ(continuation_lane_cap(c.stored), c.cap) << c.stored;
}

TEST(ContinuationPrompt, NamesTheRoleByItsVariant) {
  // The role appears as its variant's name, so a custom role is written with its wrapper and
  // quotes, not as the bare name.
  EXPECT_EQ(continuation_prompt("c1", RoleId::coder()),
            "Continue the run: pick up the next ready board card (c1) as the Coder role and "
            "complete it per its task list.");
  EXPECT_EQ(continuation_prompt("c2", RoleId::custom("designer")),
            "Continue the run: pick up the next ready board card (c2) as the Custom(\"designer\") "
            "role and complete it per its task list.");
}

// A project on a real database; the dispatcher's bounds are replaced by one
// that releases nothing, so what the continuation queued and claimed stays
// to be read.
class RunContinuationTest : public ::testing::Test {
 protected:
  // The continuation gets no pool as an argument. The pool is installed in the registry under the
  // app key and the registry is put into state_, which env() passes on.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(dir_ / "quillbark.db"));
    test::pool_exec(pool_, "INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', '/x')");
    registry_->install(db::kAppDbKey, pool_);
    state_->put(registry_);
  }
  // Writes one phase whose cards c1 to cN are all up-next, so two ready cards give c1 and c2. This
  // also undoes the claims of an earlier case. The JSON is pasted into a quoted SQL literal, so
  // the board text must not contain a single quote.
  void project(int ready_cards, bool parallel, int max_lanes) {
    std::string cards;
    for (int i = 1; i <= ready_cards; ++i)
      cards += std::string(i > 1 ? "," : "") + R"({"id":"c)" + std::to_string(i) +
               R"(","role":"coder","status":"up-next"})";
    board_ = R"([{"id":"ph1","name":"Core","cards":[)" + cards + "]}]";
    test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '" + board_ +
                               "', parallel_enabled = " + (parallel ? "1" : "0") +
                               ", max_lanes = " + std::to_string(max_lanes) + " WHERE id = 'p1'");
  }
  drain::DrainEnv env() {
    drain::DrainEnv e;
    e.ctx = {state_, services_};
    e.bounds = [](agents::ActivePipeline&, const drain::ReadinessSnapshot&) {
      return std::vector<agents::QueuedHandoff>{};
    };
    return e;
  }
  // Passes the same board text that project() stored and names c1 as the card to go on with. The
  // time limit of 30 seconds bounds a continuation that doesn't finish.
  void run_it() {
    rt::test::run_within(runtime_, run_continuation(env(), "p1", board_, "c1", RoleId::coder()),
                         std::chrono::seconds(30));
  }
  // A hop without a card shows up as "-", so it breaks the comparison and isn't dropped unseen. A
  // project with no live entry gives an empty list.
  std::vector<std::string> queued_cards() {
    std::vector<std::string> out;
    if (auto e = services_.live->copy_of("p1"))
      for (const auto& hop : e->queue) out.push_back(hop.card_id.value_or("-"));
    return out;
  }
  // Reads the board back from the database because board_ keeps the text from before the run.
  // Looking at the first phase is enough, as project() writes just one.
  std::vector<std::string> doing_cards() {
    std::vector<std::string> out;
    auto v = json::parse(
        test::pool_text(pool_, "SELECT course_phases_json FROM projects WHERE id = 'p1'"));
    for (const auto& c : v->as_array()[0].as_object().at("cards").as_array())
      if (c.as_object().at("status").as_string() == "doing")
        out.emplace_back(c.as_object().at("id").as_string());
    return out;
  }

  test::TempDir dir_;
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  PipelineServices services_ = make_pipeline_services();
  std::string board_;
};

TEST_F(RunContinuationTest, TheFanOutQueuesAndClaimsReadyCardsUpToTheLaneCap) {
  struct Case {
    const char* name;
    int ready;
    bool parallel;
    int max_lanes;
    std::vector<std::string> queued;
    const char* line;
  };
  // The cap and the lanes used are logged apart. With five ready and a cap of 3, three are taken
  // and the cap is the bound; with two ready, the cards run out first. With parallel off the cap
  // is still logged as 3, but one lane is used and only c1 is taken.
  const Case cases[] = {
      {"five ready, cap 3", 5, true, 3, {"c1", "c2", "c3"},
       "bound_by=lane-cap selected=3 ready=5 lane_cap=3 lanes=3"},
      {"two ready, cap 3", 2, true, 3, {"c1", "c2"},
       "bound_by=ready-exhausted selected=2 ready=2 lane_cap=3 lanes=2"},
      {"cap 1", 3, true, 1, {"c1"},
       "bound_by=lane-cap selected=1 ready=3 lane_cap=1 lanes=1"},
      {"parallel off", 3, false, 3, {"c1"},
       "bound_by=parallel-off selected=1 ready=3 lane_cap=3 lanes=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hops queued by the case before would otherwise still be in the entry and be counted again.
    services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e = {}; });
    project(c.ready, c.parallel, c.max_lanes);
    test::LogCapture log;
    run_it();
    EXPECT_EQ(queued_cards(), c.queued);
    // The same list is expected twice: a card that is queued must also be claimed on the stored
    // board, and no other card may be.
    EXPECT_EQ(doing_cards(), c.queued);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    const auto entry = services_.live->copy_of("p1");
    // The entry was reset before the run, so these settings must have been taken over from the
    // project row.
    EXPECT_EQ(entry->parallel_enabled, c.parallel);
    EXPECT_EQ(entry->max_lanes, static_cast<unsigned>(c.max_lanes));
  }
}

}  // namespace
}  // namespace qb::pipeline

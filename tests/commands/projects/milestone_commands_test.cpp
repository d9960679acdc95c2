/*
 * Drives the milestone commands through a real command table and checks both their JSON replies
 * and the rows left in the database. Creating, listing, archiving, deleting and linking go through
 * the commands, while some states are arranged with direct SQL that bypasses the commands' rules.
 * The backfill sweep, the pool-level dependency insert and the pure dependency check are called as
 * plain functions. Steps within a test build on the rows of earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/milestones.h"
#include "commands/projects/course_command_fixture.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

class MilestoneCommands : public test_support::CourseCommandFixture {
 protected:
  // Listing is also a write: the command adds a known project's default milestone when it is
  // missing, so a call can change row counts. A reply that is not an array of milestones fails the
  // expectation and gives an empty list, so callers assert the size before they index.
  std::vector<Milestone> list(const std::string& project) {
    auto rows = json::from_value<std::vector<Milestone>>(
        json::parse(ok("milestone_list", R"({"projectId":")" + project + R"("})")).value());
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<Milestone>{});
  }
  // The key doubles as the title and is spliced into the JSON unescaped, so it must hold no quote
  // or backslash. A key the project already has gives back the id of the existing row.
  std::string create(const std::string& command, const std::string& key,
                     const std::string& project = "p1") {
    auto row = json::from_value<Milestone>(
        json::parse(ok(command, R"({"projectId":")" + project + R"(","title":")" + key +
                                    R"(","stableKey":")" + key + R"("})"))
            .value());
    EXPECT_TRUE(row);
    return row ? row->id : "";
  }
  // Looks through the rows of p1 only, so a milestone of p2 reads as "(gone)" even while it
  // exists.
  std::string status_of(const std::string& id) {
    auto rows = pool_.run_sync([&](db::Connection& c) { return load_milestones(c, "p1"); });
    for (const auto& r : *rows)
      if (r.id == id) return r.status;
    return "(gone)";
  }
  // Hands back the raw reply instead of asserting success, since callers test both outcomes: null
  // when the edge is accepted, a JSON string when it is refused. That is why the expected error
  // texts carry their own quotes.
  std::string add(const std::string& m, const std::string& d, const std::string& project = "p1") {
    test::Answer a =
        call("milestone_add_dependency", R"({"projectId":")" + project + R"(","milestoneId":")" +
                                             m + R"(","dependsOnMilestoneId":")" + d + R"("})");
    return a.json;
  }
  std::string next() { return ok("milestone_next_startable", R"({"projectId":"p1"})"); }
  // Writes the column directly, so none of the commands' checks or side effects on other
  // milestones take place.
  void set_status(const std::string& id, const std::string& status) {
    exec("UPDATE milestones SET status = '" + status + "' WHERE id = '" + id + "'");
  }
};

TEST_F(MilestoneCommands, CreatingIsKeyedByTheStableKeyAndOrderedAfterEveryRow) {
  test::Answer first =
      call("milestone_create", R"({"projectId":"p1","title":"First","stableKey":"k"})");
  ASSERT_TRUE(first.ok) << first.json;
  // The same project and stable key find the first row again. Neither the other title nor the
  // pending variant of the command changes it, and the reply is identical to the first.
  test::Answer again = call("milestone_create_pending",
                            R"({"projectId":"p1","title":"Other title","stableKey":"k"})");
  EXPECT_EQ(again.json, first.json);
  auto row = json::from_value<Milestone>(json::parse(first.json).value()).value();
  EXPECT_EQ(row.id.size(), 32u);
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.sort_order, 0);
  // The substring runs to the end of the reply, so this pins completedAt as the last field,
  // written as null and not left out.
  EXPECT_EQ(first.json.substr(first.json.find("\"completedAt\"")), R"("completedAt":null})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM milestones"), 1);

  // Stable keys are unique per project: k in p2 is a second row.
  create("milestone_create", "k", "p2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM milestones"), 2);

  const std::string b = create("milestone_create_pending", "b");
  const std::string c = create("milestone_create", "c");
  ok("milestone_archive", R"({"projectId":"p1","milestoneId":")" + c + R"("})");
  const std::string d = create("milestone_create_pending", "d");
  EXPECT_EQ(status_of(b), "pending");
  EXPECT_EQ(status_of(c), "archived");
  // The rows of p1 before d are k, b and c. The archived c still counts, so d gets 3 and not 2,
  // and the row of p2 does not push it to 4.
  EXPECT_EQ(count("SELECT sort_order FROM milestones WHERE id = '" + d + "'"), 3);

  ASSERT_EQ(add(d, b), "null");
  // Here b is the milestone depended on, not the one waiting, and its deletion still takes the
  // edge from d along.
  EXPECT_EQ(ok("milestone_delete", R"({"projectId":"p1","milestoneId":")" + b + R"("})"), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM milestone_dependencies"), 0);
  // An unknown id, or an id that belongs to another project, changes nothing and is still a
  // success: d stays pending after p2 tries to archive it.
  EXPECT_EQ(ok("milestone_delete", R"({"projectId":"p1","milestoneId":"unknown"})"), "null");
  EXPECT_EQ(ok("milestone_archive", R"({"projectId":"p2","milestoneId":")" + d + R"("})"), "null");
  EXPECT_EQ(status_of(d), "pending");
}

// A board and a project name, with the title and status the default milestone must get from them;
// name only labels the failure trace.
struct DefaultCase {
  std::string name;
  std::string board;
  std::string project_name;
  std::string title;
  std::string status;
};

TEST_F(MilestoneCommands, TheDefaultMilestoneTakesItsTitleAndStatusFromTheBoard) {
  // The title is the first milestone name on the board that is not blank, kept untrimmed, then the
  // trimmed project name, then "Milestone 1". The status is pending for no phases or only upcoming
  // ones, done when all are done, and active otherwise. A state of the wrong type spoils the whole
  // board, so its name M is not used, while an array is read as a phase by position.
  const std::vector<DefaultCase> cases = {
      {"an empty board", "[]", "  Game  ", "Game", "pending"},
      {"a blank name", "[]", "   ", "Milestone 1", "pending"},
      {"the first named milestone, untrimmed",
       R"([{"state":"upcoming","milestoneName":"  "},{"state":"upcoming","milestoneName":" M2 "}])",
       "Game", " M2 ", "pending"},
      {"all done", R"([{"state":"done"},{"state":"done"}])", "Game", "Game", "done"},
      {"done and upcoming", R"([{"state":"done"},{"state":"upcoming"}])", "Game", "Game", "active"},
      {"a phase without a state", R"([{"state":"upcoming"},{}])", "Game", "Game", "active"},
      {"not JSON", "not json", "Game", "Game", "active"},
      {"a state that is a number", R"([{"state":1,"milestoneName":"M"}])", "Game", "Game",
       "active"},
      {"a phase as a two-element array", R"([["done","Arr"]])", "Game", "Arr", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old rows must go first: an existing default would be kept as it is, and any row of the
    // project keeps the board's names out of the title.
    exec("DELETE FROM milestones");
    exec("UPDATE projects SET name = '" + c.project_name + "' WHERE id = 'p1'");
    set_board("p1", c.board);
    auto rows = list("p1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].stable_key, "default");
    EXPECT_EQ(rows[0].title, c.title);
    EXPECT_EQ(rows[0].status, c.status);
    EXPECT_EQ(rows[0].sort_order, 0);
  }
}

TEST_F(MilestoneCommands, TheListEnsuresTheDefaultOnceAndCreatesNothingForAnUnknownProject) {
  exec("UPDATE projects SET name = 'Game' WHERE id = 'p1'");
  set_board("p1", R"([{"state":"active","milestoneName":"Board name"}])");
  const std::string older = create("milestone_create", "older");
  // Both rows have sort order 0, so the creation time decides between them. Backdating the
  // existing row puts it before the default that the next listing adds.
  exec("UPDATE milestones SET created_at = '2000-01-01 00:00:00'");
  auto rows = list("p1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, older);
  EXPECT_EQ(rows[1].title, "Game");  // the project has rows: the board's names are not used
  EXPECT_EQ(rows[1].sort_order, 0);
  EXPECT_EQ(list("p1").size(), 2u);

  // Deleting the default does not last, since the next listing makes a new one with another id.
  // Archiving does last, because the archived row still holds the key.
  ok("milestone_delete", R"({"projectId":"p1","milestoneId":")" + rows[1].id + R"("})");
  auto recreated = list("p1");
  ASSERT_EQ(recreated.size(), 2u);
  EXPECT_NE(recreated[1].id, rows[1].id);
  ok("milestone_archive", R"({"projectId":"p1","milestoneId":")" + recreated[1].id + R"("})");
  auto kept = list("p1");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].status, "archived");

  // An unknown project gets an empty list rather than an error, and no default row is left behind
  // for it.
  EXPECT_EQ(ok("milestone_list", R"({"projectId":"ghost"})"), "[]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM milestones WHERE project_id = 'ghost'"), 0);
}

TEST_F(MilestoneCommands, TheSweepEnsuresDefaultsOfProjectsWithABoardOnce) {
  exec(
      "INSERT INTO projects (id, name, path, course_phases_json) VALUES "
      "('p3', 'Three', '/tmp/three', ''), ('p4', 'Four', '/tmp/four', '[{\"state\":\"done\"}]')");
  set_board("p2", R"([{"state":"upcoming"}])");
  test::LogCapture logs;
  // The second run finds the defaults in place and must add none, so the count below stays at 2.
  run(milestone_backfill_sweep(pool_));
  run(milestone_backfill_sweep(pool_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM milestones WHERE stable_key = 'default'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM milestones WHERE project_id = 'p4' AND status = 'done'"),
            1);
  const std::string text = logs.text();
  // The line appears once per run with the same number, so it counts the projects that were
  // ensured, not the rows created: the second run created none.
  EXPECT_EQ(
      test::LogCapture::count(
          text,
          "milestone backfill: ensured default milestone for 2 project(s) (Phase 151 GRP-02)"),
      2u);
}

TEST_F(MilestoneCommands, DependenciesRefuseSelfOtherProjectsAndCyclesAndDemoteARunningOne) {
  const std::string a = create("milestone_create", "a");
  const std::string b = create("milestone_create_pending", "b");
  const std::string c = create("milestone_create_pending", "c");
  const std::string other = create("milestone_create", "x", "p2");

  EXPECT_EQ(add(a, a), R"("a milestone cannot depend on itself")");
  EXPECT_EQ(add(a, other), R"("dependency rejected: both milestones must belong to this project")");
  EXPECT_EQ(add(other, a, "p2"),
            R"("dependency rejected: both milestones must belong to this project")");
  ASSERT_EQ(add(b, c), "null");
  EXPECT_EQ(status_of(a), "active");
  ASSERT_EQ(add(a, b), "null");  // b is pending: a goes back to waiting
  EXPECT_EQ(status_of(a), "pending");
  // The edges a to b and b to c exist by now, so c to a would close the loop a, b, c, a.
  EXPECT_EQ(add(c, a), R"("dependency rejected: would create a cycle")");
  EXPECT_EQ(add(a, c), "null");  // a second path is no cycle
  // Adding an existing edge again succeeds without a second row. The three rows are b to c, a to b
  // and a to c.
  EXPECT_EQ(add(a, c), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM milestone_dependencies"), 3);

  auto edges = ok("milestone_dependency_list", R"({"projectId":"p1"})");
  EXPECT_NE(edges.find(R"({"milestoneId":")" + a + R"(","dependsOnMilestoneId":")"),
            std::string::npos);
  EXPECT_EQ(ok("milestone_dependency_list", R"({"projectId":"p2"})"), "[]");

  set_status(a, "active");
  set_status(c, "done");
  // An archived dependency counts as met: unlike a, which was demoted for the pending b, d stays
  // active when it is linked to b.
  set_status(b, "archived");
  const std::string d = create("milestone_create", "d");
  ASSERT_EQ(add(d, b), "null");
  EXPECT_EQ(status_of(d), "active");

  // Taking away a to c leaves b to c, a to b and d to b, which makes three again. Removing an edge
  // that does not exist also succeeds and changes nothing.
  EXPECT_EQ(ok("milestone_remove_dependency", R"({"projectId":"p1","milestoneId":")" + a +
                                                  R"(","dependsOnMilestoneId":")" + c + R"("})"),
            "null");
  EXPECT_EQ(ok("milestone_remove_dependency",
               R"({"projectId":"p1","milestoneId":"no","dependsOnMilestoneId":"edge"})"),
            "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM milestone_dependencies"), 3);
}

TEST_F(MilestoneCommands, OppositeEdgesAddedAtOnceNeverBothPass) {
  const std::string a = create("milestone_create_pending", "a");
  const std::string b = create("milestone_create_pending", "b");
  for (int round = 0; round < 20; ++round) {
    // Each round must start without edges, or the winner of the last round would decide this one.
    // The interleaving is not fixed, so the race is run repeatedly.
    exec("DELETE FROM milestone_dependencies");
    auto pool = pool_;
    // The parameters are taken by value and so live in the coroutine's frame. The lambda captures
    // nothing, since a coroutine does not keep its lambda's captures alive.
    auto one = [](db::PoolHandle p, std::string m, std::string d) -> rt::Task<bool> {
      auto r = co_await add_dependency_in_pool(std::move(p), "p1", std::move(m), std::move(d));
      co_return r.has_value();
    };
    auto both = [&]() -> rt::Task<int> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto forward = one(pool, a, b);
      auto backward = one(pool, b, a);
      // Both tasks run at once and both results are awaited. A refusal comes back as false and not
      // as an exception, so it does not cancel the other task.
      auto [x, y] = co_await (std::move(forward) && std::move(backward));
      co_return int(x) + int(y);
    };
    // A sum of 2 would mean that a and b wait on each other, and 0 that both were refused.
    EXPECT_EQ(run(both()), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM milestone_dependencies"), 1);
  }
}

TEST_F(MilestoneCommands, TheNextStartableMilestoneIsTheFirstWaitingOneWithItsDependenciesMet) {
  const std::string p0 = create("milestone_create", "p0");
  const std::string p1 = create("milestone_create_pending", "p1");
  const std::string p2 = create("milestone_create_pending", "p2");
  ASSERT_EQ(add(p1, p0), "null");
  // p1 comes first in order but waits on p0, which is active and not done, so p2 is offered
  // instead.
  EXPECT_NE(next().find(p2), std::string::npos);
  set_status(p0, "done");
  EXPECT_NE(next().find(p1), std::string::npos);
  set_status(p1, "active");
  set_status(p2, "done");
  // Nothing is pending any more: p0 and p2 are done and p1 is active.
  EXPECT_EQ(next(), "null");

  // An edge to a milestone missing from the list holds nothing back.
  std::vector<Milestone> rows = {{"m", "", "", "pending"}, {"d", "", "", "active"}};
  EXPECT_TRUE(milestone_dependencies_satisfied("m", {{"m", "elsewhere"}}, rows));
  // One unmet edge is enough to hold m back: the edge to the missing milestone is passed over, but
  // d is active and not done.
  EXPECT_FALSE(milestone_dependencies_satisfied("m", {{"m", "elsewhere"}, {"m", "d"}}, rows));
}

}  // namespace
}  // namespace qb::course

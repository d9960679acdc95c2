#include "board/dispatch_readers.h"

#include <gtest/gtest.h>

#include "board/course_fixture.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

using test_support::CourseFixture;

std::string card(std::string id, std::string status, std::string extra = "") {
  return R"({"id":")" + id + R"(","status":")" + status + "\"" + extra + "}";
}
std::string phase(std::vector<std::string> cards, std::string extra = "") {
  std::string out = R"({"cards":[)";
  for (std::size_t i = 0; i < cards.size(); ++i) out += (i ? "," : "") + cards[i];
  return out + "]" + extra + "}";
}
std::string board(std::vector<std::string> phases) {
  std::string out = "[";
  for (std::size_t i = 0; i < phases.size(); ++i) out += (i ? "," : "") + phases[i];
  return out + "]";
}

TEST(DispatchReaders, ListsTheReadyCardsOfTheFirstOpenPhase) {
  test::LogCapture logs;
  const std::string b = board({
      phase({card("arch", "review")}, R"(,"archived":true)"),
      phase({card("x", "done")}),
      phase({card("r1", "up-next", R"(,"dependsOn":["arch"])"),
             card("r2", "up-next", R"(,"role":"tester","dependsOn":["x",3,null])"),
             card("b1", "up-next", R"(,"dependsOn":["blk"])"),
             card("b2", "up-next", R"(,"dependsOn":["doing","ghost"])"),
             card("g", "up-next", R"(,"role":"designer","dependsOn":["ghost"])"),
             card("blk", "blocked"), card("doing", "doing"), R"({"status":"up-next"})"}),
      phase({card("later", "up-next"), card("x", "up-next")}),
  });
  EXPECT_EQ(next_ready_cards(b), (std::vector<ReadyCard>{{"r1", RoleId::coder()},
                                                         {"r2", RoleId::tester()},
                                                         {"g", RoleId::custom("designer")}}));
  for (const std::string& empty :
       std::vector<std::string>{"", "[]", "nope", board({phase({card("a", "done")})}),
                                board({phase({card("a", "up-next")}, R"(,"archived":"yes")")})})
    EXPECT_TRUE(next_ready_cards(empty).empty()) << empty;
  const std::string text = logs.text();
  EXPECT_EQ(
      test::LogCapture::count(
          text, "next_ready_cards: unknown dep id, counting satisfied (lenient) dep=ghost card=g"),
      1u)
      << "b2 stops at its first unmet id";
  EXPECT_EQ(test::LogCapture::count(text, "dep=ghost card=b2"), 0u);
}

TEST(DispatchReaders, JudgesOnlyTheRolesFirstLiveCard) {
  const std::string b = board({phase({
      card("done", "done", R"(,"role":"coder")"),
      card("c1", "blocked", R"(,"role":"coder","dependsOn":["t1","t1","zz"])"),
      card("c2", "up-next", R"(,"role":"coder")"),
      card("t1", "doing", R"(,"role":"tester")"),
      card("n", "up-next"),
  })});
  EXPECT_EQ(role_dispatch_ready(b, "coder"), (RoleReadiness{"c1", false, {"t1", "t1"}}));
  EXPECT_EQ(role_dispatch_ready(b, "tester"), (RoleReadiness{"t1", true, {}}));
  EXPECT_EQ(role_dispatch_ready(b, "Coder"), RoleReadiness{});
  EXPECT_EQ(role_dispatch_ready("[]", "coder"), RoleReadiness{});
  EXPECT_EQ(role_dispatch_ready("{", "coder"), RoleReadiness{});
}

TEST(DispatchReaders, ResolvesTheCardOfAnUnboundTurn) {
  const std::string b = board({
      phase({card("a", "done", R"(,"role":"coder")")}),
      phase({card("k", "doing", R"(,"role":"coder","stableKey":"  key-1 ")"),
             card("m", "up-next", R"(,"role":"coder")"),
             card("  ", "up-next", R"(,"role":"tester")")}),
      phase({card("later", "up-next", R"(,"role":"reviewer")")}),
  });
  EXPECT_EQ(resolve_unbound_card(b, "coder"), "key-1");
  EXPECT_EQ(resolve_unbound_card(b, "tester"), std::nullopt);
  EXPECT_EQ(resolve_unbound_card(b, "reviewer"), std::nullopt);
  EXPECT_EQ(resolve_unbound_card("[{\"cards\":[{\"role\":\"coder\",\"id\":\"s\"}]}]", "coder"),
            "s");
  EXPECT_EQ(resolve_unbound_card("not json", "coder"), std::nullopt);
}

using DispatchSettings = CourseFixture;

TEST_F(DispatchSettings, ReadTheStoredValuesWithTheirClampsAndDefaults) {
  exec("INSERT INTO project_state (project_id) VALUES ('p1')");
  struct Case {
    std::string sql;
    bool parallel;
    unsigned lanes;
    std::uint64_t ceiling;
    bool autocontinue;
    ModelStrategy strategy;
  };
  const Case cases[] = {
      {"UPDATE projects SET parallel_enabled = 1, max_lanes = 3, spend_ceiling_tokens = 900, "
       "milestone_boundary_autocontinue = 1 WHERE id = 'p1'",
       true, 3, 900, true, ModelStrategy::Max},
      {"UPDATE projects SET parallel_enabled = 2, max_lanes = 0, spend_ceiling_tokens = -5, "
       "milestone_boundary_autocontinue = 2 WHERE id = 'p1'",
       false, 2, 0, false, ModelStrategy::Max},
      {"UPDATE projects SET max_lanes = 4 WHERE id = 'p1'", false, 2, 0, false, ModelStrategy::Max},
      {"UPDATE projects SET max_lanes = -1 WHERE id = 'p1'", false, 2, 0, false,
       ModelStrategy::Max},
      {"UPDATE projects SET max_lanes = 1 WHERE id = 'p1'", false, 1, 0, false, ModelStrategy::Max},
      {"UPDATE project_state SET model_strategy = 'economy-alloy' WHERE project_id = 'p1'", false,
       1, 0, false, ModelStrategy::EconomyAlloy},
  };
  for (const auto& c : cases) {
    // Values the table's checks refuse today may come from older rows.
    exec("PRAGMA ignore_check_constraints = ON; " + c.sql +
         "; PRAGMA ignore_check_constraints = OFF");
    EXPECT_EQ(run(read_parallel_enabled(registry_, "p1")), c.parallel) << c.sql;
    EXPECT_EQ(run(read_max_lanes(registry_, "p1")), c.lanes) << c.sql;
    EXPECT_EQ(run(read_spend_ceiling_tokens(registry_, "p1")), c.ceiling) << c.sql;
    EXPECT_EQ(run(read_milestone_boundary_autocontinue(registry_, "p1")), c.autocontinue) << c.sql;
    EXPECT_EQ(run(fetch_model_strategy(registry_, "p1")), c.strategy) << c.sql;
  }

  // No pool, or no row: the defaults; a failed strategy read says so.
  test::LogCapture logs;
  auto none = std::make_shared<db::PoolRegistry>();
  EXPECT_FALSE(run(read_parallel_enabled(none, "p1")));
  EXPECT_EQ(run(read_max_lanes(none, "p1")), 2u);
  EXPECT_EQ(run(read_spend_ceiling_tokens(registry_, "ghost")), 0u);
  EXPECT_EQ(run(fetch_model_strategy(none, "p1")), ModelStrategy::Max);
  EXPECT_EQ(run(fetch_model_strategy(registry_, "p2")), ModelStrategy::Max);
  EXPECT_NE(logs.text().find("fetch_model_strategy: read failed — defaulting to Max (no behavior "
                             "change) project_id=p1 error=quillbark.db connection not initialized"),
            std::string::npos);
}

TEST(DispatchSettingsApply, StoresTheFlagAndTheClampedLaneCap) {
  agents::DispatcherMap map;
  const std::pair<unsigned, unsigned> caps[] = {{0, 2}, {1, 1}, {2, 2}, {3, 3}, {9, 3}};
  for (auto [given, stored] : caps) {
    apply_lane_settings(map, "p", given % 2 == 1, given);
    auto [parallel, lanes] = map.with_entry("p", [](agents::ActivePipeline& e) {
      return std::make_pair(e.parallel_enabled, e.max_lanes);
    });
    EXPECT_EQ(lanes, stored) << given;
    EXPECT_EQ(parallel, given % 2 == 1);
  }
}

}  // namespace
}  // namespace qb::course

// Claude's rate-limit reports in a replayed turn: readings for the usage
// store, and a refused limit latched on the project and parking the role's
// card; the store's batch writer on a real database.

#include "agents/turn/usage_limits.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>

#include "agents/usage/store.h"
#include "board/course_fixture.h"
#include "board/dispatcher_map.h"
#include "core/managed_state.h"
#include "support/log_capture.h"
#include "support/turn_replay.h"
#include "util/rt/task_group.h"

namespace qb::agents::turn {
namespace {

using namespace std::chrono_literals;
using test::TurnReplay;

// Splices both arguments into the JSON unescaped, so windows has to be valid JSON itself. The
// report's own resetsAt is fixed at 1767225600, which the blocked card and the latch are later
// expected to carry. The closing newline makes it a whole line of the agent's output.
std::string limit_line(std::string_view status, std::string_view windows) {
  return R"({"type":"rate_limit_event","rate_limit_info":{"status":")" + std::string(status) +
         R"(","resetsAt":1767225600,"unifiedWindows":)" + std::string(windows) +
         R"(},"session_id":"cli-1"})" + "\n";
}

const std::string kLimitInit =
    R"({"type":"system","subtype":"init","session_id":"cli-1","model":"claude-x","tools":[],"mcp_servers":[]})"
    "\n";
const std::string kLimitResult =
    R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})"
    "\n";

TEST(ClaudeUsageReadings, EachUsableWindowGivesOneReading) {
  // The tuple in want holds, in order, the window key, the used percentage, the reset time in
  // seconds and the status.
  struct Case {
    std::string windows;
    std::vector<std::tuple<std::string, double, std::optional<std::int64_t>, std::string>> want;
  };
  // Utilization is a fraction and the reading a percentage kept to six decimals: 0.4567891234
  // becomes 45.67891234 and then 45.678912. The comparison below is exact, so the code must arrive
  // at the same double as the literal.
  const std::vector<Case> cases{
      {R"({"five_hour":{"utilization":0.4567891234,"resetsAt":1767225600,"status":"allowed"}})",
       {{"five_hour", 45.678912, 1767225600, "allowed"}}},
      // No status reads "unknown"; a fractional reset time is truncated.
      {R"({"seven_day":{"utilization":1,"resetsAt":1767225600.9}})",
       {{"seven_day", 100.0, 1767225600, "unknown"}}},
      // Without a usable utilization, or with an empty key, a window gives nothing.
      {R"({"a":{"status":"allowed"},"b":{"utilization":"half"},"":{"utilization":0.1},"c":{"utilization":0.25}})",
       {{"c", 25.0, std::nullopt, "unknown"}}},
      {R"({"a":{"status":"allowed"}})", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    auto data = boost::json::parse(
        R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":)" + c.windows + "}}");
    auto rows = claude_usage_readings(data);
    // This has to be an ASSERT, because the loop indexes want by the row number and would run past
    // its end if there were more rows than expected.
    ASSERT_EQ(rows.size(), c.want.size()) << c.windows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& [key, pct, resets, status] = c.want[i];
      EXPECT_EQ(rows[i].window_key, key);
      EXPECT_EQ(rows[i].used_pct, pct) << c.windows;
      EXPECT_EQ(rows[i].resets_at, resets) << c.windows;
      EXPECT_EQ(rows[i].status, status);
      EXPECT_EQ(rows[i].account, "claude");
      EXPECT_EQ(rows[i].source, "claude-rate-limit-event");
      // A reading taken from Claude's report carries no window length; only the key tells which
      // window it is.
      EXPECT_FALSE(rows[i].window_mins);
    }
  }
  // Another line type gives none, whatever it holds.
  EXPECT_TRUE(claude_usage_readings(boost::json::parse(
                  R"({"type":"system","rate_limit_info":{"unifiedWindows":{"a":{"utilization":0.1}}}})"))
                  .empty());
}

// Converting a double outside the range of int64 is undefined in C++, so the limits must be
// checked before the cast. The cases cover both ends, NaN giving 0, and truncation toward zero
// (-2.7 gives -2, not -3). The unsigned 2^63 is one more than the int64 maximum and is clamped to
// it rather than wrapping to a negative time.
TEST(ClaudeUsageReadings, ResetTimesSaturateAtTheLimits) {
  EXPECT_EQ(reset_seconds(boost::json::value(1e30)), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(reset_seconds(boost::json::value(-1e30)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(reset_seconds(boost::json::value(std::nan(""))), 0);
  EXPECT_EQ(reset_seconds(boost::json::value(-2.7)), -2);
  EXPECT_EQ(reset_seconds(boost::json::value(std::uint64_t{1} << 63)),
            std::numeric_limits<std::int64_t>::max());
}

// Adds to the course fixture the managed state a replayed turn is given. The pool registry in it
// leads the usage store to the test database, and the dispatcher map is kept as a member so that a
// test can look at the latch after the turn has ended.
class UsageLimitTest : public course::test_support::CourseFixture {
 protected:
  void SetUp() override {
    CourseFixture::SetUp();
    ASSERT_TRUE(state_->put<db::PoolRegistry>(registry_));
    ASSERT_TRUE(state_->put(live_));
  }
  void TearDown() override {
    // The readings' store runs detached; it ends before the database goes.
    (void)runtime_.tasks().cancel_and_wait(5s);
    CourseFixture::TearDown();
  }
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::shared_ptr<DispatcherMap> live_ = std::make_shared<DispatcherMap>();
};

// Of the three cards only c1 is both a coder's and in progress, so it alone may change; c0 shows
// that a finished card of the same role is left alone, r1 that another role's is. The report is
// sent twice to show that the latch is logged once although each report is passed on.
TEST_F(UsageLimitTest, ARejectedLimitBlocksTheCodersCardAndLatchesTheProjectOnce) {
  test::LogCapture log;
  set_board("p1", R"([{"title":"P","cards":[{"status":"done","id":"c0","role":"coder"},)"
                  R"({"status":"doing","id":"c1","role":"coder"},)"
                  R"({"status":"todo","id":"r1","role":"reviewer"}]}])");
  const std::string windows = R"({"five_hour":{"utilization":1.0,"status":"rejected"}})";
  TurnReplay turn({{0s, kLimitInit},
                   {1s, limit_line("rejected", windows)},
                   {2s, limit_line("rejected", windows)},
                   {3s, kLimitResult}});
  run(role_turn_task(turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_)));
  // The board is compared as text, so the order of the keys counts too. The five_hour window has
  // no resetsAt here, so the 1767225600 on the card comes from the report's own resetsAt.
  EXPECT_EQ(board("p1"),
            R"([{"cards":[{"status":"done","role":"coder","id":"c0"},{"status":"blocked","role":)"
            R"("coder","blockedReason":"Provider usage limit","id":"c1","limitProvider":"Claude",)"
            R"("limitResetsAt":1767225600},{"status":"todo","role":"reviewer","id":"r1"}],)"
            R"("title":"P"}])");
  auto entry = live_->copy_of("p1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->provider_limit_latch, "Claude");
  EXPECT_EQ(entry->provider_limit_resets_at, 1767225600);
  EXPECT_EQ(log.count("provider usage limit: Claude refused further work"), 1u);
  // The report still goes on to the front end.
  std::size_t reports = 0;
  for (const auto& e : turn.events("systemEvent"))
    if (e.at("subtype").as_string() == "rate_limit_event") ++reports;
  EXPECT_EQ(reports, 2u);
}

// Two turns run over the same board: one whose report is "allowed", and one that is refused but
// marked as a shell session. The board text must come out exactly as it was set, with no key moved
// or added.
TEST_F(UsageLimitTest, AnAllowedLimitOrAShellSessionBlocksNothing) {
  const std::string board_text = R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder"}]}])";
  set_board("p1", board_text);
  const std::string windows = R"({"five_hour":{"utilization":0.5}})";
  TurnReplay allowed({{0s, kLimitInit}, {1s, limit_line("allowed", windows)}, {2s, kLimitResult}});
  run(role_turn_task(allowed.spawn("claude", line_translator(AgentId::Claude), "p1", state_)));
  TurnReplay shell({{0s, kLimitInit}, {1s, limit_line("rejected", windows)}, {2s, kLimitResult}});
  auto spawn = shell.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
  spawn.shell_session = true;
  run(role_turn_task(std::move(spawn)));
  EXPECT_EQ(board("p1"), board_text);
  // The map may have no entry for the project at all, so the entry is tested before its latch is
  // read; a missing entry and an entry without a latch both pass.
  EXPECT_FALSE(live_->copy_of("p1") && live_->copy_of("p1")->provider_limit_latch);
}

// With a provider id set, the reading is skipped and traced as "skipped-provider", while the
// refusal still blocks the card. The latch names "Claude", the engine, and not the provider id.
TEST_F(UsageLimitTest, AProviderSeatStoresNoReadingButStillLatches) {
  test::LogCapture log;
  set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder"}]}])");
  TurnReplay turn({{0s, kLimitInit},
                   {1s, limit_line("rejected", R"({"five_hour":{"utilization":1}})")},
                   {2s, kLimitResult}});
  auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
  spawn.provider_id = "acme";
  run(role_turn_task(std::move(spawn)));
  EXPECT_EQ(log.count("skipped-provider"), 1u);
  EXPECT_EQ(live_->copy_of("p1")->provider_limit_latch, "Claude");
  EXPECT_NE(board("p1").find(R"("status":"blocked")"), std::string::npos);
}

TEST_F(UsageLimitTest, TheStoreWritesABatchWholeAndPrunesReadingsOlderThanThirtyFiveDays) {
  using usage::UsageReadingRow;
  // One day in milliseconds, the unit of the time passed to the writer as its last argument. The
  // tests pass that time in, so they can move 36 days ahead without a clock.
  constexpr std::int64_t kDay = 86'400'000;
  const auto row = [](std::string key, std::string account = "claude") {
    return UsageReadingRow{account, std::move(key), std::nullopt, 10.5, std::nullopt,
                           "allowed", "claude-rate-limit-event"};
  };
  ASSERT_EQ(run(usage::write_usage_readings(pool_, {row("day0")}, 0)).value(), 1u);
  ASSERT_EQ(run(usage::write_usage_readings(pool_, {row("day1")}, kDay)).value(), 1u);
  // The second row breaks the account check: nothing of the batch stays and
  // nothing is pruned.
  auto failed = run(usage::write_usage_readings(pool_, {row("a"), row("b", "gemini")}, 36 * kDay));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("usage store: write usage_readings: "))
      << failed.error().message();
  // Both earlier readings are still there. At day 36 the one from day 0 was already due for
  // pruning, so its survival shows that the pruning is undone along with the failed batch.
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_readings"), 2);
  // At day 36 the reading of day 0 is 36 days old and goes, while that of day 1 is exactly 35 days
  // old and stays: the limit itself still counts as young enough.
  ASSERT_EQ(run(usage::write_usage_readings(pool_, {row("day36")}, 36 * kDay)).value(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_readings WHERE window_key = 'day0'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_readings WHERE window_key IN ('day1', 'day36')"), 2);
  // An empty batch is a success that wrote 0 rows, not an error.
  EXPECT_EQ(run(usage::write_usage_readings(pool_, {}, 36 * kDay)).value(), 0u);
}

TEST_F(UsageLimitTest, TheClaudeStoreTracesEachReadingAndTellsTheViews) {
  test::LogCapture log;
  // The line also carries the report's own reset time, 1767225600, but five_hour has its own value
  // of 5. The query below expects 5, so a window's reset time is its own.
  auto data = boost::json::parse(limit_line(
      "allowed", R"({"five_hour":{"utilization":0.25,"resetsAt":5},"seven_day":{"utilization":0.5}})"));
  run(usage::store_claude_readings_now(state_, claude_usage_readings(data)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_readings WHERE account = 'claude' AND source = "
                  "'claude-rate-limit-event' AND window_mins IS NULL"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_readings WHERE window_key = 'five_hour' AND "
                  "used_pct = 25 AND resets_at = 5"),
            1);
  // The trace is written per reading, hence two lines, while the views are told once for the whole
  // batch.
  EXPECT_EQ(log.count(R"("decision":"claude")"), 2u);
  EXPECT_EQ(sink_->count("usage-readings-changed"), 1u);
}

// Uses no fixture, since the point is a state with no pool registry in it. The call must return
// normally and leave the failure in the trace, because it has no result through which a caller
// could learn of it.
TEST(ClaudeUsageStore, WithoutADatabaseStateOneFailedTraceIsAllThereIs) {
  rt::Runtime runtime(1);
  test::LogCapture log;
  std::shared_ptr<const ManagedState> bare = std::make_shared<ManagedState>();
  rt::block_on(usage::store_claude_readings_now(bare, {usage::UsageReadingRow{}}));
  EXPECT_EQ(log.count(R"("decision":"failed","error":"usage store: no database")"), 1u);
}

}  // namespace
}  // namespace qb::agents::turn

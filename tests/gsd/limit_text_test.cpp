/*
 * Checks how the text of a failed turn becomes the stop reason of a chain: a usage limit with its
 * window and reset time, or a plain seat failure. Each case builds a record with a running stage,
 * passes it to classify_seat_failure with a fixed current time, and reads the changed record.
 * Reset times in the texts are local clock times, so the fixture pins the time zone for the
 * process.
 */
#include "gsd/limit_text.h"

#include <gtest/gtest.h>

#include <time.h>

#include <optional>
#include <string>

#include "gsd/chain/registry.h"
#include "support/scoped_env.h"

namespace qb::gsd {
namespace {

using std::chrono::system_clock;

// A fixed zone two hours east of UTC, without daylight saving.
class LimitTextTest : public ::testing::Test {
 protected:
  // TZ is already set here, because env_ is built with the fixture object before SetUp runs. The
  // call makes the C library take up the new zone.
  void SetUp() override { tzset(); }
  void TearDown() override {
    // The old TZ has to be back before tzset reads it; in the other order, later tests in this
    // process would keep the fixed zone.
    env_.reset();
    tzset();
  }
  // POSIX writes the offset as what is added to local time to get UTC, so -2 lies east: 15:00 here
  // is 13:00 UTC.
  std::optional<qb::test::ScopedProcessEnv> env_{std::in_place, "TZ", "QBT-2"};
};

// Unix seconds of a local wall-clock moment in that zone.
std::int64_t local(int year, int month, int day, int hour, int minute) {
  // The tm fields count years from 1900 and months from 0, so March 2026 is 126 and 2. A tm_isdst
  // of 0 states that no daylight saving applies instead of letting mktime work it out.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = 0;
  return static_cast<std::int64_t>(mktime(&tm));
}

system_clock::time_point at(std::int64_t seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

// A chain in the middle of its planning stage. The verb and phase appear in both the stage and the
// started step and must agree with limit() and with the memo key "plan-phase 3" expected below.
ChainRecord failing_record(std::string agent) {
  ChainRecord record;
  CurrentStage stage;
  stage.stage_id = "s1";
  stage.meta = StageMeta{.stage_id = "s1",
                         .seat = "plan",
                         .agent_id = std::move(agent),
                         .verb = "plan-phase",
                         .phase = "3",
                         .phase_name = std::nullopt,
                         .command = "/gsd-plan-phase 3",
                         .auto_run = false,
                         .review_lanes = {}};
  stage.turn_running = true;
  record.current_stage = stage;
  // The agent string was moved into the stage's meta above, so it is read from there.
  record.state = chain_state::Running{"/gsd-plan-phase 3", "plan", stage.meta.agent_id};
  record.started_step = StartedStep{GsdCommand{"plan-phase", "3", {}}, false};
  return record;
}

// The expected reason, in which only account, window and reset time vary; verb and phase repeat
// those of failing_record.
stop::UsageLimit limit(std::string account, std::string window,
                       std::optional<std::int64_t> resets_at) {
  return stop::UsageLimit{
      std::move(account), std::move(window), 100.0, "reached", resets_at, true, "plan-phase", "3"};
}

TEST_F(LimitTextTest, FailureTextsStopTheChainWithTheirLimitOrTheSeatFailure) {
  struct Case {
    const char* agent;
    const char* text;
    std::int64_t now;
    StopReason expected;
  };
  const std::int64_t ten = local(2026, 3, 10, 10, 0);
  const std::int64_t four_pm = local(2026, 3, 10, 16, 0);
  // The two escaped bytes are a middle dot in UTF-8. This string and the next must outlive the
  // cases, which keep only pointers to their characters.
  const std::string hit = "You've hit your limit \xC2\xB7 resets 3pm";
  const std::string jan = "You've hit your usage limit. Try again at January 5th, 9:30 AM.";
  // A bare clock time means its next occurrence: 3pm is today when asked at 10:00 and tomorrow at
  // 16:00. A date may cross into the next year, so 30 December 2025 gives January 2026, but one
  // passed five days ago gives no reset time. "7" alone and "13:00 pm" give no time either, yet
  // the limit stands. The cursor case has limit wording and still stays a seat failure, as does a
  // text that merely says "reset".
  const Case cases[] = {
      {"claude", hit.c_str(), ten, limit("claude", "unknown", local(2026, 3, 10, 15, 0))},
      {"claude", hit.c_str(), four_pm, limit("claude", "unknown", local(2026, 3, 11, 15, 0))},
      // The 5 of "5th" is no time; the month word before the time and the day after it are.
      {"codex", jan.c_str(), local(2026, 1, 1, 8, 0),
       limit("codex", "unknown", local(2026, 1, 5, 9, 30))},
      {"codex", jan.c_str(), local(2025, 12, 30, 8, 0),
       limit("codex", "unknown", local(2026, 1, 5, 9, 30))},
      {"codex", jan.c_str(), local(2026, 1, 10, 8, 0), limit("codex", "unknown", std::nullopt)},
      {"claude", "5-hour limit reached - resets 2am", ten,
       limit("claude", "five_hour", local(2026, 3, 11, 2, 0))},
      {"codex", "You've hit your weekly usage limit, try again at 23:15", ten,
       limit("codex", "codex:10080", local(2026, 3, 10, 23, 15))},
      {"claude", "Weekly Opus limit reached, resets 7", ten,
       limit("claude", "seven_day_opus", std::nullopt)},
      {"claude", "Usage limit reached, resets at 13:00 pm", ten,
       limit("claude", "unknown", std::nullopt)},
      {"cursor", "You've hit your limit, resets 3pm", ten,
       stop::SeatFailed{"plan", "cursor", "/gsd-plan-phase 3",
                        "You've hit your limit, resets 3pm"}},
      {"claude", "the connection was reset by the peer", ten,
       stop::SeatFailed{"plan", "claude", "/gsd-plan-phase 3",
                        "the connection was reset by the peer"}},
  };
  for (const Case& c : cases) {
    // Classifying changes the record, so each case starts from a new one.
    ChainRecord record = failing_record(c.agent);
    classify_seat_failure(record, c.text, at(c.now));
    const auto* stopped = std::get_if<chain_state::Stopped>(&record.state);
    ASSERT_TRUE(stopped) << c.text;
    // Both reasons are compared as JSON text, which also makes a mismatch readable.
    EXPECT_EQ(json::to_string(stopped->reason), json::to_string(c.expected))
        << c.agent << ": " << c.text;
    // Whichever reason is chosen, the turn ends, the stage keeps the raw failure text and the memo
    // is set for the step.
    EXPECT_FALSE(record.current_stage->turn_running);
    EXPECT_EQ(record.current_stage->outcome, StageOutcome{outcome::Failed{c.text}});
    ASSERT_TRUE(record.usage_limit_memo);
    EXPECT_EQ(record.usage_limit_memo->first, "plan-phase 3");
  }
}

TEST_F(LimitTextTest, ARejectedRateLimitSignalMakesAnyFailureAUsageLimit) {
  const std::int64_t now = local(2026, 3, 10, 10, 0);
  ChainRecord record = failing_record("claude");
  // The text itself names no limit. The signal alone turns it into one, and the reset time is
  // taken from the record, an hour from now.
  record.usage_signal = UsageSignal::ReachedWithReset;
  record.usage_resets_at = now + 3600;
  classify_seat_failure(record, "API Error: Request rejected (429)", at(now));
  EXPECT_EQ(std::get<chain_state::Stopped>(record.state).reason,
            StopReason{limit("claude", "unknown", now + 3600)});

  // The same text without a signal stays a seat failure.
  ChainRecord plain = failing_record("claude");
  classify_seat_failure(plain, "API Error: Request rejected (429)", at(now));
  EXPECT_TRUE(
      std::holds_alternative<stop::SeatFailed>(std::get<chain_state::Stopped>(plain.state).reason));
}

// The number must lie in 1 to 31, and letters after it must form an ordinal: "21st," is 21, while
// "5x" is refused.
TEST(LimitText, DaysOfTheMonthTakeOrdinalsAndPunctuation) {
  EXPECT_EQ(parse_day_of_month("5th"), 5u);
  EXPECT_EQ(parse_day_of_month("21st,"), 21u);
  EXPECT_EQ(parse_day_of_month("3"), 3u);
  EXPECT_EQ(parse_day_of_month("2nd."), 2u);
  EXPECT_EQ(parse_day_of_month("32"), std::nullopt);
  EXPECT_EQ(parse_day_of_month("0th"), std::nullopt);
  EXPECT_EQ(parse_day_of_month("5x"), std::nullopt);
  EXPECT_EQ(parse_day_of_month("th"), std::nullopt);
}

}  // namespace
}  // namespace qb::gsd

#include "log/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace qb::log {
namespace {

using namespace std::chrono;

TimePoint at(sys_days day, microseconds time_of_day) {
  return TimePoint(day + time_of_day);
}

TEST(FormatLine, LaysOutEveryPartOfTheLine) {
  const TimePoint t =
      at(2026y / 11 / 13, hours(3) + minutes(54) + seconds(23) + microseconds(123456));
  const std::vector<Field> fields = {{"path", "/tmp/x"}, {"count", 3}};
  const std::vector<Field> none;
  const std::vector<Field> crlf = {{"k", "a\r\nb"}};
  const std::vector<std::string> spans = {
      format_span("turn", std::vector<Field>{{"role", "coder"}, {"n", 2}}),
      format_span("step", none)};
  struct Case {
    Record record;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{t, Level::Info, "quillbark_lib::log", "hello", {}, {}},
       "2026-11-13T03:54:23.123456Z  INFO quillbark_lib::log: hello\n"},
      {{t, Level::Warn, "a::b", "careful", fields, {}},
       "2026-11-13T03:54:23.123456Z  WARN a::b: careful path=/tmp/x count=3\n"},
      {{t, Level::Error, "x", "boom", {}, {}}, "2026-11-13T03:54:23.123456Z ERROR x: boom\n"},
      {{t, Level::Debug, "x", "", {}, {}}, "2026-11-13T03:54:23.123456Z DEBUG x: \n"},
      {{t, Level::Trace, "x", "m", {}, spans},
       "2026-11-13T03:54:23.123456Z TRACE turn{role=coder n=2}:step: x: m\n"},
      // Whole seconds still carry six digits; a line break cannot split the event.
      {{at(1999y / 1 / 2, seconds(5)),
        Level::Info,
        "x",
        "two\nlines",
        std::span(fields).first(1),
        {}},
       "1999-01-02T00:00:05.000000Z  INFO x: two\\nlines path=/tmp/x\n"},
      {{at(2026y / 1 / 1, microseconds(1)), Level::Info, "x", "v", crlf, {}},
       "2026-01-01T00:00:00.000001Z  INFO x: v k=a\\r\\nb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_line(c.record), c.expected);
}

TEST(FormatLine, NamesDailyFilesByUtcDate) {
  const TimePoint before =
      at(2026y / 11 / 13, hours(23) + minutes(59) + seconds(59) + microseconds(999999));
  const TimePoint after = before + microseconds(1);
  EXPECT_EQ(daily_file_name(utc_day(before)), "quillbark.log.2026-11-13");
  EXPECT_EQ(daily_file_name(utc_day(after)), "quillbark.log.2026-11-14");
  EXPECT_EQ(daily_file_name(utc_day(at(2024y / 2 / 29, {}))), "quillbark.log.2024-02-29");
}

}  // namespace
}  // namespace qb::log

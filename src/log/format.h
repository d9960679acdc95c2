#pragma once
// The daily-file line layout:
//   2026-11-13T03:54:23.123456Z  INFO outer{a=1}:inner: quillbark_lib::log: message key=value

#include "log/log.h"

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace qb::log {

using TimePoint = std::chrono::system_clock::time_point;

struct Record {
  TimePoint time;
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  // Already formatted as "name" or "name{a=1 b=2}", outermost first.
  std::span<const std::string> spans;
};

// The five-character, right-aligned level word.
std::string_view level_text(Level level) noexcept;

// RFC 3339 in UTC with six fractional digits and "Z".
void append_utc_timestamp(std::string& out, TimePoint time);

// "name" or "name{a=1 b=2}" for a span.
std::string format_span(std::string_view name, std::span<const Field> fields);

// The event as text, ended by a line feed; line breaks inside the message and
// the values are kept, so that the redactor still sees them as white space.
std::string format_event(const Record& record);

// Appends the event as one file line: its inner line breaks written as \n and
// \r, then the line feed that ends it.
void append_one_line(std::string& out, std::string_view event);

// One complete line as the daily file shows it (format_event, then one line).
std::string format_line(const Record& record);

// Days since 1970-01-01 of the UTC date of `time`; names the daily file.
std::int64_t utc_day(TimePoint time) noexcept;

// "quillbark.log.YYYY-MM-DD" for a day number of utc_day.
std::string daily_file_name(std::int64_t day);

}  // namespace qb::log

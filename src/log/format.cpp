/*
 * Builds the text of log lines, their timestamps and the names of the daily files. format_event
 * lays out a record and ends it with a line feed, and append_one_line then escapes the breaks
 * inside it; they are separate steps so that other work can be done on the text in between.
 * Timestamps and day numbers both come from the UTC date, so a line and its file name agree.
 */
#include "log/format.h"

#include <fmt/format.h>

namespace qb::log {

namespace {

void append_fields(std::string& out, std::span<const Field> fields, bool space_before_first) {
  bool first = true;
  for (const Field& field : fields) {
    if (!first || space_before_first) out += ' ';
    first = false;
    out += field.name;
    out += '=';
    out += field.value;
  }
}

// Works for 0 to 99 only: 7 gives "07", but from 100 on the first character is no longer a digit.
void append_two(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

// floor rounds down before 1970 too, so one second before the epoch is day -1; a plain cast would
// give 0.
std::int64_t utc_day(TimePoint time) noexcept {
  return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

void append_utc_timestamp(std::string& out, TimePoint time) {
  using namespace std::chrono;
  // Rounding down keeps the time within the day from going negative. For 03:54:23.123456 that
  // leaves 14063 seconds and 123456 microseconds: 14063 / 3600 is 3, 14063 / 60 % 60 is 54 and
  // 14063 % 60 is 23.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const auto micros = floor<microseconds>(time - day).count();
  const auto secs = micros / 1'000'000;
  const auto frac = static_cast<unsigned>(micros % 1'000'000);
  fmt::format_to(std::back_inserter(out), "{:04}-", static_cast<int>(ymd.year()));
  append_two(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  append_two(out, static_cast<unsigned>(ymd.day()));
  out += 'T';
  append_two(out, static_cast<unsigned>(secs / 3600));
  out += ':';
  append_two(out, static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  append_two(out, static_cast<unsigned>(secs % 60));
  out += '.';
  char digits[6];
  unsigned rest = frac;
  // Filled from the right so that leading zeros are kept: 42 becomes "000042".
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  out.append(digits, 6);
  out += 'Z';
}

std::string format_span(std::string_view name, std::span<const Field> fields) {
  std::string out(name);
  if (!fields.empty()) {
    out += '{';
    append_fields(out, fields, false);
    out += '}';
  }
  return out;
}

std::string format_event(const Record& record) {
  std::string out;
  // Only an estimate to save reallocations; longer text still fits.
  out.reserve(64 + record.target.size() + record.message.size() + 24 * record.fields.size());
  append_utc_timestamp(out, record.time);
  out += ' ';
  out += level_text(record.level);
  out += ' ';
  if (!record.spans.empty()) {
    for (const std::string& span : record.spans) {
      out += span;
      out += ':';
    }
    out += ' ';
  }
  out += record.target;
  out += ": ";
  out += record.message;
  append_fields(out, record.fields, true);
  out += '\n';
  return out;
}

void append_one_line(std::string& out, std::string_view event) {
  // Just one line feed is removed, the one format_event adds. Any other is part of the event and
  // gets escaped, so the result has a single real line feed, at its end.
  if (event.ends_with('\n')) event.remove_suffix(1);
  for (char c : event) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += '\n';
}

std::string format_line(const Record& record) {
  std::string out;
  append_one_line(out, format_event(record));
  return out;
}

// Day 0 gives "quillbark.log.1970-01-01". With zero padding, names with four-digit years sort by
// date.
std::string daily_file_name(std::int64_t day) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{day}}};
  return fmt::format("quillbark.log.{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace qb::log

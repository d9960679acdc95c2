/*
 * Reads an agent's failure text for signs of a usage limit and stops the chain record accordingly.
 * read_limit_text lower-cases the text once, then looks separately for a limit phrase, a reset
 * time and a window name. The reset time goes from marker to time of day to optional date, and is
 * then turned into a moment in the process's local time zone. classify_seat_failure combines that
 * reading with the usage signal already on the record and picks either a plain seat failure or a
 * usage limit as the stop reason.
 */
#include "gsd/limit_text.h"

#include <time.h>

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "gsd/chain/registry.h"
#include "gsd/chain/stage_turn_end.h"
#include "gsd/router/command_line.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

// Compared with >=, so the longest wait accepted is 691200 seconds, exactly 8 days.
constexpr std::int64_t kLongestWaitSeconds = 691201;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// None for an empty run, a non-digit or a value beyond 32 bits, so an overlong number is rejected
// and never wraps.
std::optional<std::uint32_t> to_u32(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// first_digit is the offset of the hour in the scanned text; read_reset looks for a date only in
// front of it.
struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  std::size_t first_digit = 0;
};

// The first number in `rest` that reads as a time of day.
std::optional<TimeOfDay> scan_time(std::string_view rest) {
  // In "jun 5 at 3:30pm" the 5 has neither minutes nor am/pm and is passed over; 3:30pm gives
  // 15:30 with first_digit 9. The index already stands past the digits at each continue, so the
  // scan moves forward.
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && !is_digit(rest[i])) ++i;
    if (i >= rest.size()) break;
    const std::size_t start = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    auto hour = to_u32(rest.substr(start, i - start));
    if (!hour) continue;
    std::optional<std::uint32_t> minute;
    bool minute_overflow = false;
    if (i + 1 < rest.size() && rest[i] == ':' && is_digit(rest[i + 1])) {
      const std::size_t m = i + 1;
      i = m;
      while (i < rest.size() && is_digit(rest[i])) ++i;
      minute = to_u32(rest.substr(m, i - m));
      // Tells minutes too large to read from minutes that were not given; the latter count as zero
      // after am or pm.
      minute_overflow = !minute;
    }
    std::size_t j = i;
    while (j < rest.size() && rest[j] == ' ') ++j;
    std::string_view after = rest.substr(j);
    const bool am = after.starts_with("am") || after.starts_with("a.m");
    const bool pm = after.starts_with("pm") || after.starts_with("p.m");
    if (minute_overflow) continue;
    int hour_of_day = 0;
    if (am || pm) {
      if (*hour < 1 || *hour > 12) continue;
      // The remainder maps 12am to 0 and 12pm to 12, while 3pm becomes 15.
      hour_of_day = static_cast<int>(*hour % 12) + (pm ? 12 : 0);
    } else {
      // Without am or pm, minutes are required: "15:00" is a time, but a lone "15" may be a day of
      // the month.
      if (!minute || *hour >= 24) continue;
      hour_of_day = static_cast<int>(*hour);
    }
    const std::uint32_t minutes = minute.value_or(0);
    if (minutes >= 60) continue;
    return TimeOfDay{hour_of_day, static_cast<int>(minutes), start};
  }
  return std::nullopt;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The month counts from zero to match tm_mon, while the day counts from one.
struct MonthDay {
  int month = 0;  // 0 = January
  int day = 0;
};

// Takes the first month name that has a day beside it, trying the following word before the
// preceding one, so both "jun 5" and "5 june" are read. Matching is by prefix, so "may" also
// matches "maybe", but without a day next to it the search goes on.
std::optional<MonthDay> scan_date(std::string_view before_time) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const auto words = split_words(before_time);
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::string_view word = words[w];
    std::size_t a = 0;
    while (a < word.size() && !is_letter(word[a])) ++a;
    std::size_t b = a;
    while (b < word.size() && is_letter(word[b])) ++b;
    const std::string_view run = word.substr(a, b - a);
    if (run.size() < 3) continue;
    std::optional<int> month;
    for (std::size_t m = 0; m < kMonths.size(); ++m)
      if (run.starts_with(kMonths[m])) {
        month = static_cast<int>(m);
        break;
      }
    if (!month) continue;
    std::optional<std::uint32_t> day;
    if (w + 1 < words.size()) day = parse_day_of_month(words[w + 1]);
    if (!day && w > 0) day = parse_day_of_month(words[w - 1]);
    if (day) return MonthDay{*month, static_cast<int>(*day)};
  }
  return std::nullopt;
}

// The local moment of that calendar day and time, when it exists.
std::optional<std::int64_t> local_moment(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = mktime(&tm);
  // mktime also returns -1 for the last second before the epoch, which is therefore treated as a
  // failure too.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime moves a day or an hour that does not exist; such a moment is refused.
  if (tm.tm_year != year - 1900 || tm.tm_mon != month || tm.tm_mday != day || tm.tm_hour != hour ||
      tm.tm_min != minute)
    return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// A date without a year means this year, or next year if that moment has passed or does not exist:
// "jan 2" read on 30 December lands in the coming January. A time without a date means today, or
// tomorrow if it is not later than now.
std::optional<std::int64_t> reset_moment(const TimeOfDay& time, const std::optional<MonthDay>& date,
                                         std::int64_t now) {
  const std::time_t now_t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&now_t, &local);
  const int year = local.tm_year + 1900;
  if (date) {
    auto at = local_moment(year, date->month, date->day, time.hour, time.minute);
    if (at && *at > now) return at;
    return local_moment(year + 1, date->month, date->day, time.hour, time.minute);
  }
  auto at = local_moment(year, local.tm_mon, local.tm_mday, time.hour, time.minute);
  if (at && *at > now) return at;
  // Tomorrow, through mktime's own day arithmetic.
  std::tm next{};
  next.tm_year = local.tm_year;
  next.tm_mon = local.tm_mon;
  // This may be day 32 of a month; mktime normalises it and writes the real year, month and day
  // back into next.
  next.tm_mday = local.tm_mday + 1;
  // Noon keeps the day step clear of clock changes around midnight, which could otherwise shift
  // the date.
  next.tm_hour = 12;
  next.tm_isdst = -1;
  if (mktime(&next) == static_cast<std::time_t>(-1)) return std::nullopt;
  return local_moment(next.tm_year + 1900, next.tm_mon, next.tm_mday, time.hour, time.minute);
}

// Expects lower-cased text, since the markers, am/pm and month names are matched in lower case.
std::optional<std::int64_t> read_reset(std::string_view lower, std::int64_t now) {
  static constexpr std::array<std::string_view, 6> kMarkers = {
      "resets at ", "reset at ", "try again at ", "resets ", "reset ", "resume at "};
  std::size_t best = std::string_view::npos;
  std::size_t best_length = 0;
  for (std::string_view marker : kMarkers) {
    const std::size_t at = lower.find(marker);
    // The earliest marker in the text wins. On a tie the one listed first stays, so "resets at
    // 3pm" is cut after "resets at " and not after "resets ".
    if (at != std::string_view::npos && (best == std::string_view::npos || at < best)) {
      best = at;
      best_length = marker.size();
    }
  }
  if (best == std::string_view::npos) return std::nullopt;
  const std::string_view rest = lower.substr(best + best_length);
  auto time = scan_time(rest);
  if (!time) return std::nullopt;
  auto date = scan_date(rest.substr(0, time->first_digit));
  auto at = reset_moment(*time, date, now);
  // A moment that is not in the future, or too far ahead, is dropped rather than clamped.
  if (!at || *at <= now || *at - now >= kLongestWaitSeconds) return std::nullopt;
  return at;
}

// A five-hour wording wins over a weekly one when both occur, and "opus" counts only beside a
// weekly wording.
LimitWindow read_window(std::string_view lower) {
  for (std::string_view w : {"5-hour", "5 hour", "five-hour", "five hour"})
    if (contains(lower, w)) return LimitWindow::FiveHour;
  for (std::string_view w : {"weekly", "7-day", "7 day", "seven-day", "seven day"})
    if (contains(lower, w))
      return contains(lower, "opus") ? LimitWindow::WeeklyOpus : LimitWindow::Weekly;
  return LimitWindow::None;
}

}  // namespace

// Accepts digits with an optional ordinal ending and commas or dots around it, such as "5", "5,"
// or "5th,". "15:30" is refused because ":30" is left over, and so is a value outside 1 to 31.
std::optional<std::uint32_t> parse_day_of_month(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && is_digit(word[i])) ++i;
  if (i == 0) return std::nullopt;
  std::string_view rest = word.substr(i);
  while (!rest.empty() && (rest.front() == ',' || rest.front() == '.')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ',' || rest.back() == '.')) rest.remove_suffix(1);
  if (!rest.empty() && rest != "st" && rest != "nd" && rest != "rd" && rest != "th")
    return std::nullopt;
  auto day = to_u32(word.substr(0, i));
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  return day;
}

LimitTextReading read_limit_text(std::string_view text, std::chrono::system_clock::time_point now) {
  const std::string lower = ascii_lower(text);
  LimitTextReading reading;
  // "usage limit" by itself is not enough; it needs a mention of a reset or of trying again.
  reading.phrase = (contains(lower, "hit your") && contains(lower, "limit")) ||
                   contains(lower, "limit reached") ||
                   (contains(lower, "usage limit") &&
                    (contains(lower, "reset") || contains(lower, "try again at")));
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  // Filled in whether or not a limit phrase was found, so callers must test phrase before treating
  // the text as a limit.
  reading.resets_at = read_reset(lower, now_s.count());
  reading.window = read_window(lower);
  return reading;
}

// Any agent other than "claude" gets the codex names, where the Opus window shares the weekly one.
std::string limit_window_text(std::string_view agent_id, LimitWindow window) {
  const bool claude = agent_id == "claude";
  switch (window) {
    case LimitWindow::FiveHour:
      return claude ? "five_hour" : "codex:300";
    case LimitWindow::Weekly:
      return claude ? "seven_day" : "codex:10080";
    case LimitWindow::WeeklyOpus:
      return claude ? "seven_day_opus" : "codex:10080";
    case LimitWindow::None:
      break;
  }
  return "unknown";
}

void classify_seat_failure(ChainRecord& record, std::string_view text) {
  classify_seat_failure(record, text, std::chrono::system_clock::now());
}

void classify_seat_failure(ChainRecord& record, std::string_view text,
                           std::chrono::system_clock::time_point now) {
  // Without a current stage the record is left wholly unchanged.
  if (!record.current_stage) return;
  CurrentStage& stage = *record.current_stage;
  stage.turn_running = false;
  stage.outcome = outcome::Failed{std::string(text)};
  record.start_description.reset();
  // The memo pairs the started command with its failure text, and is written before the text is
  // classified, so it does not prove that a limit was hit.
  if (record.started_step)
    record.usage_limit_memo =
        std::pair{command_text(record.started_step->command), std::string(text)};
  record.next_step.reset();

  const StageMeta& meta = stage.meta;
  const bool reads_limits = meta.agent_id == "claude" || meta.agent_id == "codex";
  // The default reason, kept for agents whose limits are not read and for texts with neither a
  // limit phrase nor a usage signal.
  StopReason reason = stop::SeatFailed{meta.seat, meta.agent_id, meta.command, std::string(text)};
  if (reads_limits) {
    const LimitTextReading reading = read_limit_text(text, now);
    const bool signalled = record.usage_signal != UsageSignal::None;
    std::optional<std::int64_t> resets_at = reading.resets_at;
    // The reset time recorded with the signal takes precedence over the one parsed from the text.
    if (record.usage_signal == UsageSignal::ReachedWithReset) resets_at = record.usage_resets_at;
    // A signal is enough without a phrase, but the window is then "unknown", because wording
    // outside a limit phrase is not relied on.
    if (reading.phrase || signalled)
      reason =
          stop::UsageLimit{.account = meta.agent_id,
                           .window = limit_window_text(
                               meta.agent_id, reading.phrase ? reading.window : LimitWindow::None),
                           .used_pct = 100.0,
                           .rule = "reached",
                           .resets_at = resets_at,
                           .reached = true,
                           .verb = meta.verb,
                           .phase = meta.phase};
  }
  // The row must be queued before the next line moves the reason into the stopped state.
  queue_stage_end_row(record, 2, reason);
  record.state = chain_state::Stopped{std::move(reason)};
}

}  // namespace qb::gsd

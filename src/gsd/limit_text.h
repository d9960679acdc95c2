#pragma once
// When a stage's agent program fails, the chain stops: with "usageLimit" when
// Claude Code or Codex said the account hit its usage limit (with the reset
// time the message names, in the computer's local time), else "seatFailed"
// carrying the failure text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::gsd {

struct ChainRecord;

enum class LimitWindow : std::uint8_t { None, FiveHour, Weekly, WeeklyOpus };

struct LimitTextReading {
  bool phrase = false;
  LimitWindow window = LimitWindow::None;
  // Unix seconds; only a moment later than now by at most 8 days.
  std::optional<std::int64_t> resets_at;
};

// Reads a failure text of claude or codex against `now`, in the local time zone.
LimitTextReading read_limit_text(std::string_view text, std::chrono::system_clock::time_point now);

// "five_hour" / "codex:300" ..., "unknown" without a window.
std::string limit_window_text(std::string_view agent_id, LimitWindow window);

// "5", "5th", "21st,", "3rd." give the day; anything else nothing.
std::optional<std::uint32_t> parse_day_of_month(std::string_view word);

// Stops the chain on its current stage's failure. Registry lock held.
void classify_seat_failure(ChainRecord& record, std::string_view text);
void classify_seat_failure(ChainRecord& record, std::string_view text,
                           std::chrono::system_clock::time_point now);

}  // namespace qb::gsd

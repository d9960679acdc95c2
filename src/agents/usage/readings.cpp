/*
 * Decides which stored usage windows are still open and returns the newest reading of each.
 * latest_open_readings lets SQL pick the newest row per window, and reading_is_open then tests
 * that row against now_ms. Since the choice comes before the test, an older reading with a later
 * end cannot keep a window open. The end is computed in milliseconds with saturating arithmetic,
 * so an extreme stored value cannot wrap round and flip the answer.
 */
#include "agents/usage/readings.h"

#include <charconv>
#include <limits>

namespace qb::usage {

namespace {

constexpr std::int64_t kFiveHoursMs = 18'000'000;
constexpr std::int64_t kSevenDaysMs = 604'800'000;

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A product with a zero factor cannot overflow, so the signs of the operands alone tell which
  // limit to take.
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum overflows only when both operands have the same sign, so looking at b is enough.
  if (__builtin_add_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  return out;
}

// For "codex" a positive window_mins wins, then the minutes in the key, then five hours. The key
// "codex:300" gives 300 * 60000 = 18000000 ms.
std::int64_t window_length_ms(const UsageReading& r) {
  if (r.account == "codex") {
    if (r.window_mins && *r.window_mins > 0) return saturating_mul(*r.window_mins, 60'000);
    constexpr std::string_view kPrefix = "codex:";
    if (std::string_view key = r.window_key; key.starts_with(kPrefix)) {
      key.remove_prefix(kPrefix.size());
      std::int64_t mins = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), mins);
      // The digits must fill the whole rest of the key: "codex:", "codex:300x" and "codex:0" all
      // fall through to five hours.
      if (ec == std::errc() && end == key.data() + key.size() && mins > 0)
        return saturating_mul(mins, 60'000);
    }
    return kFiveHoursMs;
  }
  return r.window_key == "seven_day" ? kSevenDaysMs : kFiveHoursMs;
}

}  // namespace

bool reading_is_open(const UsageReading& r, std::int64_t now_ms) {
  // resets_at is in seconds and read_at in milliseconds, hence the factor: 1700000000 becomes
  // 1700000000000. A window that ends exactly at now_ms is closed.
  const std::int64_t end = r.resets_at ? saturating_mul(*r.resets_at, 1000)
                                       : saturating_add(r.read_at, window_length_ms(r));
  return end > now_ms;
}

Result<std::vector<UsageReading>> latest_open_readings(db::Connection& conn,
                                                       std::string_view account,
                                                       std::int64_t now_ms) {
  auto read = [&]() -> Result<std::vector<UsageReading>> {
    ASSIGN_OR_RETURN(
        db::Statement s,
        conn.prepare("SELECT account, window_key, window_mins, used_pct, resets_at, status, "
                     "source, read_at FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY account, "
                     "window_key ORDER BY read_at DESC, id DESC) AS newest FROM usage_readings "
                     "WHERE account = ?1) WHERE newest = 1 ORDER BY window_key ASC"));
    TRY(s.bind(1, account));
    std::vector<UsageReading> out;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      UsageReading r{.account = s.column_text(0),
                     .window_key = s.column_text(1),
                     .window_mins = std::nullopt,
                     .used_pct = s.column_double(3),
                     .resets_at = std::nullopt,
                     .status = s.column_text(5),
                     .source = s.column_text(6),
                     .read_at = s.column_int64(7)};
      // NULL must stay nullopt, since reading_is_open chooses its rule by whether a value is
      // present.
      if (!s.column_is_null(2)) r.window_mins = s.column_int64(2);
      if (!s.column_is_null(4)) r.resets_at = s.column_int64(4);
      if (reading_is_open(r, now_ms)) out.push_back(std::move(r));
    }
    return out;
  };
  auto readings = read();
  if (!readings)
    return std::unexpected(prefixed("usage store: read usage_readings: ", readings.error()));
  return readings;
}

}  // namespace qb::usage

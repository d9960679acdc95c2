/*
 * Turns raw measurements into one printed verdict per figure and an exit status for the whole
 * program. Both kinds of figure go through spread(), and the resulting median is held against the
 * goal. The constructor reads the options first, each judged figure may then raise the failure
 * count, and finish() comes last because it reads that count.
 */
#include "bench_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qb::bench {

// The limit itself passes in both directions.
bool Goal::met(double value) const {
  return better == Better::lower ? value <= limit : value >= limit;
}

std::string Goal::text() const {
  if (limit == std::numeric_limits<double>::infinity()) return "none, shown only";
  return fmt::format("{} {:.2f}", better == Better::lower ? "<=" : ">=", limit);
}

Spread spread(std::vector<double> values) {
  // No values give all zeros, so callers have to check for emptiness themselves.
  if (values.empty()) return {};
  std::ranges::sort(values);
  const std::size_t n = values.size();
  // An even count averages the middle two: 1, 2, 4, 10 gives 3.
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

namespace {

// Enough digits for ms and µs figures alike without a unit change.
std::string number(double v) {
  // Picks the precision by magnitude: 123.4 prints as 123, 12.34 as 12.3 and 0.1234 as 0.123.
  const double a = v < 0 ? -v : v;
  if (a >= 100) return fmt::format("{:.0f}", v);
  if (a >= 10) return fmt::format("{:.1f}", v);
  if (a >= 1) return fmt::format("{:.2f}", v);
  return fmt::format("{:.3f}", v);
}

std::string three(const Spread& s) {
  return fmt::format("{} {} {}", number(s.min), number(s.median), number(s.max));
}

void emit(std::string line) {
  std::fputs(line.c_str(), stdout);
  // Shows each verdict as soon as it is known, even when the output is piped.
  std::fflush(stdout);
}

}  // namespace

Bench::Bench(int argc, char** argv, std::string_view what) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check_ = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that isn't a number, which the lower bound raises to one round.
      rounds_ = std::max(1, std::atoi(argv[++i]));
    } else {
      // Also reached by --rounds with no number after it. Only --help exits with 0.
      std::fprintf(stderr, "%.*s\nusage: %s [--check] [--rounds N]\n",
                   static_cast<int>(what.size()), what.data(), argv[0]);
      std::exit(std::strcmp(argv[i], "--help") == 0 ? 0 : 2);
    }
  }
}

bool Bench::ratio(std::string_view figure, std::string_view unit, const Pairs& pairs, Goal goal,
                  Sides sides) {
  // Rounds with a zero baseline are left out, as are entries without a partner.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < pairs.ours.size() && i < pairs.base.size(); ++i)
    if (pairs.base[i] != 0) ratios.push_back(pairs.ours[i] / pairs.base[i]);
  const Spread r = spread(ratios);
  // The emptiness check matters: with no ratios the median is 0, which would meet an upper limit.
  const bool pass = !ratios.empty() && goal.met(r.median);
  if (!pass) ++failed_;
  emit(
      fmt::format("{} {}: {:.2f}x {} (min {:.2f}, max {:.2f}, {} rounds; goal {}{}) | {} {} {} | "
                  "{} {} {} (min median max)\n",
                  pass ? "PASS" : "FAIL", figure, r.median, sides.base, r.min, r.max, ratios.size(),
                  goal.text(), std::isinf(goal.limit) ? "" : "x", sides.ours, three(spread(pairs.ours)), unit, sides.base,
                  three(spread(pairs.base)), unit));
  return pass;
}

bool Bench::absolute(std::string_view figure, std::string_view unit, std::vector<double> values,
                     Goal goal) {
  // Taken before the values are moved away.
  const std::size_t n = values.size();
  const Spread s = spread(std::move(values));
  const bool pass = n > 0 && goal.met(s.median);
  if (!pass) ++failed_;
  emit(fmt::format("{} {}: {} {} (min {}, max {}, {} rounds; goal {} {})\n", pass ? "PASS" : "FAIL",
                   figure, number(s.median), unit, number(s.min), number(s.max), n, goal.text(),
                   unit));
  return pass;
}

int Bench::finish() const {
  return check_ && failed_ > 0 ? 1 : 0;
}

}  // namespace qb::bench

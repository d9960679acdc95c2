// Every benchmark here judges itself: each figure is our side measured beside
// a bare baseline in the same run, in paired rounds, and the median of the
// pairwise ratios is held against a stated goal. One line per figure:
//
//   PASS checkpoint, 10k files unchanged: 1.08x bare git (min 1.01, max 1.19,
//        11 rounds; goal <= 1.20x) | ours 21.3 22.0 25.1 ms | bare git ... (min median max)
//
// A program built on it takes `--check` (exit 1 when a figure fails its goal)
// and `--rounds N` (default 11).
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::bench {

struct Goal {
  enum class Better { lower, higher };
  Better better = Better::lower;
  double limit = 1.0;

  static Goal at_most(double limit) { return {Better::lower, limit}; }
  static Goal at_least(double limit) { return {Better::higher, limit}; }
  // A figure shown beside judged ones, never failing.
  static Goal shown() { return {Better::lower, std::numeric_limits<double>::infinity()}; }
  bool met(double value) const;
  std::string text() const;  // "<= 1.20" or ">= 0.50"
};

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> values);

// One measurement per round for each side, in the same units.
struct Pairs {
  std::vector<double> ours, base;
  void add(double o, double b) {
    ours.push_back(o);
    base.push_back(b);
  }
};

// Runs `prepare(round)` (not timed), then both sides once per round,
// alternating which goes first so that neither always meets the warmer cache.
// Each side returns its measurement.
template <class Ours, class Base, class Prepare>
Pairs paired_rounds(int rounds, Ours&& ours, Base&& base, Prepare&& prepare) {
  Pairs pairs;
  for (int round = 0; round < rounds; ++round) {
    prepare(round);
    double o = 0, b = 0;
    if (round % 2 == 0) {
      o = ours();
      b = base();
    } else {
      b = base();
      o = ours();
    }
    pairs.add(o, b);
  }
  return pairs;
}

template <class Ours, class Base>
Pairs paired_rounds(int rounds, Ours&& ours, Base&& base) {
  return paired_rounds(rounds, std::forward<Ours>(ours), std::forward<Base>(base), [](int) {});
}

// Wall seconds of one call of fn.
template <class F>
double seconds_of(F&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Mean wall seconds per call of fn, calling it in batches until `budget` has
// passed (at least one call).
template <class F>
double seconds_per_call(F&& fn,
                        std::chrono::duration<double> budget = std::chrono::milliseconds(50)) {
  std::size_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> took{};
  for (std::size_t batch = 1;; batch = batch < (1u << 20) ? batch * 2 : batch) {
    for (std::size_t i = 0; i < batch; ++i) fn();
    calls += batch;
    took = std::chrono::steady_clock::now() - start;
    if (took >= budget) break;
  }
  return took.count() / static_cast<double>(calls);
}

struct Sides {
  std::string_view ours = "ours";
  std::string_view base = "baseline";
};

class Bench {
 public:
  // Reads --check and --rounds N; --help prints the usage and exits.
  Bench(int argc, char** argv, std::string_view what);

  int rounds() const { return rounds_; }
  bool check() const { return check_; }

  // ours / base, pair by pair; the median ratio is judged. Returns whether it passed.
  bool ratio(std::string_view figure, std::string_view unit, const Pairs& pairs, Goal goal,
             Sides sides = {});
  // A figure judged on its own (a latency bound): its median against the goal.
  bool absolute(std::string_view figure, std::string_view unit, std::vector<double> values,
                Goal goal);

  // The exit status: 1 when running with --check and a figure failed.
  int finish() const;

 private:
  int rounds_ = 11;
  bool check_ = false;
  int failed_ = 0;
};

}  // namespace qb::bench

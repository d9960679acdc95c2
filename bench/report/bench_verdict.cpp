// The same verdict line for benchmarks written as scripts. Reads one round per
// line from standard input: "ours base", or one value with --absolute.
//
//   bench_verdict --figure TEXT --unit UNIT --goal '<=1.5' [--ours NAME]
//                 [--base NAME] [--absolute] [--check] < rounds
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "bench_report.h"

namespace {

// Never returns, so the parsing below can call it wherever a value would be needed.
[[noreturn]] void usage() {
  std::fputs(
      "usage: bench_verdict --figure TEXT --unit UNIT --goal '<=X'|'>=X' [--ours NAME] "
      "[--base NAME] [--absolute] [--check] < rounds\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string figure, unit, goal_text, ours = "ours", base = "baseline";
  bool absolute = false, check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the argument after the current option and moves the loop's index past it, so the value
    // isn't read as an option itself. A missing value ends in the usage text.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--figure")
      figure = value();
    else if (arg == "--unit")
      unit = value();
    else if (arg == "--goal")
      goal_text = value();
    else if (arg == "--ours")
      ours = value();
    else if (arg == "--base")
      base = value();
    else if (arg == "--absolute")
      absolute = true;
    else if (arg == "--check")
      check = true;
    else
      usage();
  }
  // The shortest goal is an operator and one digit, such as <=1. The unit may be left out, but the
  // figure may not.
  if (figure.empty() || goal_text.size() < 3 ||
      (goal_text.substr(0, 2) != "<=" && goal_text.substr(0, 2) != ">="))
    usage();
  // Parsing starts after the two operator characters, so >=0.5 gives 0.5.
  const double limit = std::strtod(goal_text.c_str() + 2, nullptr);
  const auto goal =
      goal_text[0] == '<' ? qb::bench::Goal::at_most(limit) : qb::bench::Goal::at_least(limit);

  // Bench reads its options from an argument list, so a small one is built for it here, with
  // --check in a writable array because the list holds char pointers.
  char check_arg[] = "--check";
  char* args[] = {argv[0], check ? check_arg : nullptr, nullptr};
  qb::bench::Bench bench(check ? 2 : 1, args, "bench_verdict");
  qb::bench::Pairs pairs;
  std::vector<double> values;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    double a = 0, b = 0;
    // Lines that don't start with a number are skipped. Without --absolute, a line holding just
    // one number is dropped as well.
    if (!(in >> a)) continue;
    if (absolute) {
      values.push_back(a);
    } else if (in >> b) {
      pairs.add(a, b);
    }
  }
  // If no round was read, either call reports a failure.
  if (absolute)
    bench.absolute(figure, unit, std::move(values), goal);
  else
    bench.ratio(figure, unit, pairs, goal, {ours, base});
  return bench.finish();
}

// The autonomous permission decision over 10,000 generated shell command
// lines beside the bare cost of reading the same lines with wordexp(3)
// (WRDE_NOCMD: no command is run), in the same run. The decision's p99 per
// line is held under 1 ms.
//   guard_decision_bench [--check] [--rounds N]
#include <wordexp.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agents/guard/autonomous_decision.h"
#include "bench_report.h"

namespace {

namespace fs = std::filesystem;

// Shell-significant pieces joined at random, as the never-crash test makes
// them; the same seed gives the same corpus every run.
std::vector<std::string> corpus() {
  const std::vector<std::string> pieces = {
      "rm",    "-rf",        "cat",  "curl", "|",          "||",   "&&",      ";",         "&",
      "$(",    ")",          "`",    "'",    "\"",         "$x",   "${HOME}", "%APPDATA%", "~",
      "~bob",  "../",        "/etc", "C:",   "\\\\srv\\s", "bash", "-c",      "cmd",       "/c",
      "^",     "powershell", "-enc", "for",  "in",         "do",   "done",    "x=1",       "env",
      "xargs", "(",          ")",    "{",    "}",          "=",    "@",       "\n",        " ",
      "\t",    "$",          "%",    "..",   "git",        "push", "src/main.c", "ls", "touch"};
  // The generator's sequence is fixed by the C++ standard, and the remainders below avoid the
  // library's distributions, whose results may differ between implementations.
  std::mt19937 random(20261219);
  std::vector<std::string> lines;
  for (int line = 0; line < 10000; ++line) {
    std::string command;
    // One to 24 pieces per line.
    const int n = 1 + static_cast<int>(random() % 24);
    for (int k = 0; k < n; ++k) {
      command += pieces[random() % pieces.size()];
      // About half the pieces get no space after them, so neighbours may fuse: rm, -rf and cat can
      // become "rm-rf cat".
      if (random() % 2) command += ' ';
    }
    lines.push_back(std::move(command));
  }
  return lines;
}

// Takes its own copy because it sorts. For 10,000 values the index is 0.99 * 9999 = 9899.01, cut
// to 9899, which leaves 100 values above it. The list must not be empty, since size() - 1 would
// wrap around.
double p99(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(0.99 * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::Bench bench(argc, argv,
                         "The autonomous permission decision per command line beside wordexp(3).");
  const auto lines = corpus();
  // The JSON inputs are built ahead of the rounds, so their cost is in neither side's time.
  std::vector<boost::json::value> inputs;
  for (const auto& line : lines) inputs.emplace_back(boost::json::object{{"command", line}});
  const fs::path project = fs::temp_directory_path() / ("qb-guard-bench-" + std::to_string(::getpid()));
  fs::create_directories(project / "src");
  // A sibling of the project folder, passed only as a path; it is not created here.
  const std::vector<std::string> other_roots = {(project.parent_path() / "other-game").string()};

  std::vector<double> p99s;
  std::size_t sink = 0;
  auto pairs = qb::bench::paired_rounds(
      bench.rounds(),
      [&] {
        std::vector<double> each;
        // Reserving up front keeps reallocation out of the total, which is measured around the
        // whole loop.
        each.reserve(inputs.size());
        const double total = qb::bench::seconds_of([&] {
          for (const auto& input : inputs) {
            // Each decision is timed on its own for the p99, while the outer total gives the mean.
            // The total also holds the clock reads and the push_back, so the mean comes out
            // slightly above the decision alone.
            const auto start = std::chrono::steady_clock::now();
            const auto d = qb::agents::decide_autonomous_permission(
                true, "autonomous", "Bash", input, project.string(), other_roots);
            each.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            sink += d.message.size();
          }
        });
        // Adds one p99 per run of this side, so the absolute goal below is judged on a list of
        // p99s, not on single lines.
        p99s.push_back(p99(std::move(each)));
        return 1e6 * total / static_cast<double>(inputs.size());
      },
      [&] {
        const double total = qb::bench::seconds_of([&] {
          for (const auto& line : lines) {
            wordexp_t words;
            // Many lines fail here, for example on a bare | or on a command substitution, which
            // WRDE_NOCMD refuses. Their time still counts, as the division is by all lines, but
            // they add no words to the sink.
            if (wordexp(line.c_str(), &words, WRDE_NOCMD) == 0) {
              sink += words.we_wordc;
              wordfree(&words);
            }
          }
        });
        return 1e6 * total / static_cast<double>(lines.size());
      });
  bench.ratio("decision per command line", "us", pairs, qb::bench::Goal::shown(),
              {"decide_autonomous_permission", "wordexp WRDE_NOCMD"});
  bench.absolute("decision p99 per command line", "ms", p99s, qb::bench::Goal::at_most(1.0));
  std::error_code ec;
  fs::remove_all(project, ec);
  // Using the sink keeps the measured results observable, so the compiler cannot drop the work
  // that made them.
  if (sink == 0) return 2;
  return bench.finish();
}

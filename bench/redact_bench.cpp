// The redactor over daily-file lines beside the plain way to apply the same
// patterns: each token shape replaced in turn with RE2::GlobalReplace, then
// one scan for long runs of letters and digits.
//   redact_bench [--check] [--rounds N]
#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "bench_report.h"
#include "util/redact/redact.h"

namespace {

using namespace qb;

// Daily-file lines as the program writes them: one in twenty carries a secret.
std::vector<std::string> sample_lines(bool with_secrets) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) {
    std::string line = fmt::format(
        "2026-11-13T03:54:{:02}.{:06}Z  INFO quillbark::dispatcher: turn started project_id=42 "
        "role=coder session=123e4567-e89b-12d3-a456-4266141740{:02} path=/home/bob/games/demo "
        "commit=9fceb02d0ae598e95dc970b74767f19372d61af8 elapsed_ms={}",
        i % 60, i * 37 % 1000000, i % 100, i * 13 % 5000);
    if (with_secrets && i % 20 == 0) {
      line += (i % 40 == 0) ? " env=ANTHROPIC_API_KEY=sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123"
                            : " header=Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::size_t plain_redact(const std::string& line) {
  std::string out = line;
  for (const re2::RE2* pattern : redact::secret_patterns())
    re2::RE2::GlobalReplace(&out, *pattern, redact::kRedactedMarker);
  re2::StringPiece input(out), run;
  std::size_t runs = 0;
  while (re2::RE2::FindAndConsume(&input, redact::high_entropy_run_pattern(), &run)) ++runs;
  return out.size() + runs;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Bench bench(argc, argv, "The redactor beside the same patterns applied one by one.");
  for (bool with_secrets : {false, true}) {
    const auto lines = sample_lines(with_secrets);
    std::size_t sink = 0;
    auto pairs = bench::paired_rounds(
        bench.rounds(),
        [&] {
          return 1e9 / lines.size() * bench::seconds_of([&] {
                   for (const auto& line : lines) sink += redact::redact_secrets(line).size();
                 });
        },
        [&] {
          return 1e9 / lines.size() * bench::seconds_of([&] {
                   for (const auto& line : lines) sink += plain_redact(line);
                 });
        });
    bench.ratio(with_secrets ? "redacting a log line, one in twenty with a secret"
                             : "redacting a log line without secrets",
                "ns", pairs, bench::Goal::at_most(1.0), {"redact_secrets", "patterns in turn"});
    if (sink == 0) return 2;
  }
  return bench.finish();
}

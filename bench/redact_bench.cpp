#include "util/redact/redact.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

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

void run(benchmark::State& state, bool with_secrets) {
  const auto lines = sample_lines(with_secrets);
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(qb::redact::redact_secrets(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

void BM_RedactLogLinesWithoutSecrets(benchmark::State& state) {
  run(state, false);
}
void BM_RedactLogLinesOneInTwentyWithASecret(benchmark::State& state) {
  run(state, true);
}

}  // namespace

BENCHMARK(BM_RedactLogLinesWithoutSecrets);
BENCHMARK(BM_RedactLogLinesOneInTwentyWithASecret);

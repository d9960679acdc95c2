#include "log/log.h"
#include "log/logging.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// A pipeline with its writer running, in a fresh temporary folder.
class BenchPipeline {
 public:
  BenchPipeline() {
    std::string pattern = (fs::temp_directory_path() / "qb-log-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    qb::log::PipelineOptions options;
    options.logs_dir = dir_ / "logs";
    auto guards = qb::log::init_logging_with(std::move(options));
    if (guards) guards_.emplace(std::move(*guards));
  }
  ~BenchPipeline() {
    guards_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::uint64_t dropped() const { return guards_ ? guards_->writer.dropped_lines() : 0; }

 private:
  fs::path dir_;
  std::optional<qb::log::LogGuards> guards_;
};

void BM_LogCallFilteredIn(benchmark::State& state) {
  BenchPipeline pipeline;
  std::int64_t i = 0;
  for (auto _ : state) {
    QB_INFO("quillbark::dispatcher", "turn started", {"project_id", 42}, {"role", "coder"},
            {"n", ++i});
  }
  state.counters["dropped"] = static_cast<double>(pipeline.dropped());
}

void BM_LogCallFilteredOut(benchmark::State& state) {
  BenchPipeline pipeline;
  for (auto _ : state) {
    QB_DEBUG("quillbark::dispatcher", "turn started", {"project_id", 42}, {"role", "coder"});
  }
}

}  // namespace

BENCHMARK(BM_LogCallFilteredIn)->Iterations(100'000);
BENCHMARK(BM_LogCallFilteredIn)->Iterations(100'000)->Threads(4);
BENCHMARK(BM_LogCallFilteredOut);

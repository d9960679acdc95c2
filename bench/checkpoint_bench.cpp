// The per-turn checkpoint on a generated repository of 10,000 files (~100 MB).
// Each benchmark reports p50_ms and p95_ms of its iterations.
//   build/bench/quillbark_bench --benchmark_filter=Checkpoint
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "history/checkpoint/checkpoint_before_turn.h"
#include "history/checkpoint/checkpoint_git.h"
#include "util/process/child.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace qb;

constexpr int kFiles = 10000;
constexpr std::size_t kFileBytes = 10 * 1024;

rt::Runtime& runtime() {
  static rt::Runtime rt{4};
  return rt;
}

void git(const fs::path& folder, std::vector<std::string> args) {
  std::vector<std::string> full = {"-c", "user.name=Bench", "-c",
                                   "user.email=bench@example.invalid"};
  full.insert(full.end(), args.begin(), args.end());
  auto run = rt::block_on(process::run_to_completion(
      process::Command{.program = "git", .args = std::move(full), .cwd = folder},
      {.limit = std::chrono::minutes(5)}));
  if (!run || !run->status.success()) std::abort();
}

// Text-like files of random letters in 100 folders, committed once.
fs::path generated_repository() {
  static const fs::path root = [] {
    runtime();
    process::ignore_sigpipe();
    fs::path dir = fs::temp_directory_path() / "quillbark-checkpoint-bench" / "repo";
    fs::remove_all(dir.parent_path());
    fs::create_directories(dir);
    std::mt19937_64 random(42);
    std::string content(kFileBytes, ' ');
    for (int i = 0; i < kFiles; ++i) {
      for (auto& c : content) c = static_cast<char>('a' + random() % 26);
      fs::path file =
          dir / ("dir" + std::to_string(i % 100)) / ("file" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << content;
    }
    git(dir, {"init", "-q", "-b", "main"});
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "generated"});
    ::setenv("QUILLBARK_LOCAL_DATA_OVERRIDE", (dir.parent_path() / "data").c_str(), 1);
    return dir;
  }();
  return root;
}

// The user's index keeps its file dates but every file is touched: the index
// no longer vouches for any file.
void touch_every_file(const fs::path& repo) {
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      fs::last_write_time(it->path(), fs::last_write_time(it->path()) + std::chrono::seconds(10));
    }
  }
}

void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::ranges::sort(ms);
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

template <class F>
void timed(benchmark::State& state, F step) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    step();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000.0);
  }
  report(state, std::move(ms));
}

void checkpoint_turn(benchmark::State& state, const fs::path& repo) {
  auto made = rt::block_on(time_machine::checkpoint_before_turn("bench", repo, "session", "turn"));
  if (!made) state.SkipWithError(made.error().message().c_str());
}

void BM_CheckpointBeforeTurn(benchmark::State& state) {
  process::ignore_sigpipe();
  fs::path repo = generated_repository();
  runtime();
  timed(state, [&] { checkpoint_turn(state, repo); });
}
BENCHMARK(BM_CheckpointBeforeTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void tree_steps(benchmark::State& state, bool kept) {
  fs::path repo = generated_repository();
  runtime();
  time_machine::CheckpointContext ctx{.root = repo.parent_path() / "tree-data"};
  timed(state, [&] {
    auto tree = rt::block_on(kept ? time_machine::checkpoint_tree_kept(ctx, repo, "bench")
                                  : time_machine::checkpoint_tree(ctx, repo));
    if (!tree) state.SkipWithError(tree.error().message().c_str());
  });
}

void BM_CheckpointTreeThrowawayIndex(benchmark::State& state) {
  tree_steps(state, false);
}
void BM_CheckpointTreeKeptIndex(benchmark::State& state) {
  tree_steps(state, true);
}
BENCHMARK(BM_CheckpointTreeThrowawayIndex)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_CheckpointTreeKeptIndex)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Every file touched once before; the user's index stays out of date.
void BM_CheckpointTreeThrowawayIndexStale(benchmark::State& state) {
  touch_every_file(generated_repository());
  tree_steps(state, false);
}
void BM_CheckpointTreeKeptIndexStale(benchmark::State& state) {
  tree_steps(state, true);
}
void BM_CheckpointBeforeTurnStale(benchmark::State& state) {
  fs::path repo = generated_repository();
  timed(state, [&] { checkpoint_turn(state, repo); });
}
BENCHMARK(BM_CheckpointTreeThrowawayIndexStale)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_CheckpointTreeKeptIndexStale)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_CheckpointBeforeTurnStale)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

// A turn that added 100 MB of new binary files (images, sound).
void BM_CheckpointBeforeTurnNewMedia(benchmark::State& state) {
  fs::path repo = generated_repository();
  std::mt19937_64 random(7);
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string bytes(1024 * 1024, '\0');
    fs::create_directories(repo / "media" / std::to_string(round));
    for (int i = 0; i < 100; ++i) {
      for (std::size_t j = 0; j < bytes.size(); j += 8) {
        auto v = random();
        std::memcpy(bytes.data() + j, &v, 8);
      }
      std::ofstream(repo / "media" / std::to_string(round) / ("clip" + std::to_string(i) + ".ogg"),
                    std::ios::binary)
          << bytes;
    }
    ++round;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    checkpoint_turn(state, repo);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000.0);
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_CheckpointBeforeTurnNewMedia)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

namespace {

// The turns after it, while those files are still untracked.
void BM_CheckpointBeforeTurnAfterNewMedia(benchmark::State& state) {
  fs::path repo = generated_repository();
  timed(state, [&] { checkpoint_turn(state, repo); });
}
BENCHMARK(BM_CheckpointBeforeTurnAfterNewMedia)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

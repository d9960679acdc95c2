#include <benchmark/benchmark.h>

#include <future>

#include "util/rt/async_mutex.h"
#include "util/rt/runtime.h"

namespace qb::rt {
namespace {

Task<void> lock_unlock_loop(AsyncMutex& mutex, benchmark::State& state) {
  for (auto _ : state) {
    auto guard = co_await mutex.lock();
    benchmark::DoNotOptimize(guard);
  }
}

void BM_AsyncMutexLockAwaited(benchmark::State& state) {
  Runtime rt(1);
  AsyncMutex mutex;
  auto done = asio::co_spawn(rt.new_strand(), lock_unlock_loop(mutex, state), asio::use_future);
  done.get();
}
BENCHMARK(BM_AsyncMutexLockAwaited);

void BM_AsyncMutexTryLock(benchmark::State& state) {
  AsyncMutex mutex;
  for (auto _ : state) {
    auto guard = mutex.try_lock();
    benchmark::DoNotOptimize(guard);
  }
}
BENCHMARK(BM_AsyncMutexTryLock);

Task<void> run_blocking_loop(benchmark::State& state) {
  for (auto _ : state) {
    auto job = [] { return 1; };
    auto value = co_await run_blocking(std::move(job));
    benchmark::DoNotOptimize(value);
  }
}

void BM_RunBlockingRoundTrip(benchmark::State& state) {
  Runtime rt(1);
  asio::co_spawn(rt.new_strand(), run_blocking_loop(state), asio::use_future).get();
}
BENCHMARK(BM_RunBlockingRoundTrip)->UseRealTime();

}  // namespace
}  // namespace qb::rt

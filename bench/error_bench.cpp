/*
 * Times how long building a successful Result from an int takes.
 */
#include <benchmark/benchmark.h>

#include "util/error.h"

static void BM_ResultSuccess(benchmark::State& state) {
  for (auto _ : state) {
    qb::Result<int> r = 42;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResultSuccess);

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "board/ledger/planning_ledger.h"
#include "db/migrate.h"
#include "db/pool.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("quillbark-db-bench-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_FreshMigration(benchmark::State& state) {
  const fs::path dir = scratch_dir("migrate");
  int n = 0;
  for (auto _ : state) {
    const fs::path db = dir / ("quillbark-" + std::to_string(n++) + ".db");
    auto report = qb::db::migrate_database(db);
    if (!report) state.SkipWithError(report.error().message().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_FreshMigration)->Unit(benchmark::kMillisecond);

void BM_UncontendedPoolTake(benchmark::State& state) {
  const fs::path dir = scratch_dir("take");
  qb::db::PoolHandle pool(qb::db::PoolOptions{.path = dir / "quillbark.db"});
  {
    auto warm = pool.acquire_blocking();
    (void)warm->connection();
  }
  for (auto _ : state) {
    auto lease = pool.acquire_blocking();
    benchmark::DoNotOptimize(lease);
  }
  pool.close_blocking();
  fs::remove_all(dir);
}
BENCHMARK(BM_UncontendedPoolTake);

void BM_LedgerAppend(benchmark::State& state) {
  const fs::path dir = scratch_dir("ledger");
  const fs::path db = dir / "quillbark.db";
  if (!qb::db::migrate_database(db)) {
    state.SkipWithError("migration failed");
    return;
  }
  qb::db::PoolHandle pool(qb::db::PoolOptions{.path = db});
  (void)pool.run_sync([](qb::db::Connection& c) {
    return c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one')");
  });
  for (auto _ : state) {
    auto row = qb::ledger::planning_ledger_append_sync(pool, "p1", "files_changed", "developer",
                                                       R"({"files":["src/main.ts"]})");
    if (!row) state.SkipWithError(row.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  pool.close_blocking();
  fs::remove_all(dir);
}
BENCHMARK(BM_LedgerAppend);

}  // namespace

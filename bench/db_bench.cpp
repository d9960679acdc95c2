// The database layer beside bare SQLite: a fresh database migrated by the
// runner (checksums, bookkeeping, one transaction per migration) against the
// same migration texts run in turn on a bare connection; a take from the pool
// against a take from a mutex-guarded list of open connections.
// (Ledger appends: ledger_append_bench.)
//   db_bench [--check] [--rounds N]
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench_report.h"
#include "db/migrate.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace qb;

void bare_migration(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(1);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
               nullptr);
  for (const auto& m : db::migrations()) {
    const std::string sql = fmt::format("BEGIN; {}\n; COMMIT;", m.sql);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "bare migration %lld: %s\n", static_cast<long long>(m.version),
                   sqlite3_errmsg(db));
      std::exit(1);
    }
  }
  sqlite3_close(db);
}

// What a hand-written pool does at its least: open connections in a list.
class BareConnections {
 public:
  explicit BareConnections(const fs::path& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    free_.push_back(db);
  }
  ~BareConnections() {
    for (auto* db : free_) sqlite3_close(db);
  }
  sqlite3* take() {
    std::lock_guard lock(mutex_);
    sqlite3* db = free_.back();
    free_.pop_back();
    return db;
  }
  void give(sqlite3* db) {
    std::lock_guard lock(mutex_);
    free_.push_back(db);
  }

 private:
  std::mutex mutex_;
  std::vector<sqlite3*> free_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Bench bench(argc, argv, "Migrations and pool takes beside bare SQLite.");
  const fs::path dir = fs::temp_directory_path() / fmt::format("quillbark-db-bench-{}", getpid());
  fs::create_directories(dir);
  int n = 0;
  auto migrations = bench::paired_rounds(
      bench.rounds(),
      [&] {
        const fs::path db = dir / fmt::format("ours-{}.db", n++);
        return 1e3 * bench::seconds_of([&] {
                 if (!db::migrate_database(db)) std::exit(1);
               });
      },
      [&] {
        const fs::path db = dir / fmt::format("bare-{}.db", n++);
        return 1e3 * bench::seconds_of([&] { bare_migration(db); });
      });
  bench.ratio("a fresh database migrated", "ms", migrations, bench::Goal::at_most(1.3),
              {"migration runner", "texts run in turn"});

  db::PoolHandle pool(db::PoolOptions{.path = dir / "pool.db"});
  {
    auto warm = pool.acquire_blocking();
    (void)warm->connection();
  }
  BareConnections bare(dir / "pool.db");
  auto takes = bench::paired_rounds(
      bench.rounds(),
      [&] {
        return 1e9 * bench::seconds_per_call([&] {
                 auto lease = pool.acquire_blocking();
                 if (!lease) std::exit(1);
               });
      },
      [&] { return 1e9 * bench::seconds_per_call([&] { bare.give(bare.take()); }); });
  bench.ratio("an uncontended connection take and return", "ns", takes, bench::Goal::at_most(4.0),
              {"pool", "locked list"});
  pool.close_blocking();
  fs::remove_all(dir);
  return bench.finish();
}

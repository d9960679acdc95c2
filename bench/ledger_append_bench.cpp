// Ledger appends through the application's path (a pool take, the cached
// INSERT ... RETURNING, the row decoded) against a bare SQLite program on the
// same schema and settings, one insert per transaction. The two sides take
// turns in every round, each on a fresh database.
//
//   ledger_append_bench [--check] [--rounds N]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_report.h"
#include "board/ledger/planning_ledger.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures how many ledger rows per second the application's append call and plain SQLite calls
// can insert. For every round main() prepares two new databases and lets paired_rounds run
// app_side() and bare_side() on them. Both time only the insert loop and return a rate, so higher
// is better and the goal is a lower bound on the ratio.
constexpr const char* kPayload = R"({"files":["src/main.ts"]})";
constexpr int kAppends = 5000;

// Migrates the file and adds project p1, which the inserts of both sides name. Returns false when
// a step fails; the connection is closed on return, before either side opens the file.
bool prepare_database(const fs::path& path) {
  if (auto migrated = qb::db::migrate_database(path); !migrated) {
    std::fprintf(stderr, "migration failed: %s\n", migrated.error().message().c_str());
    return false;
  }
  auto conn = qb::db::Connection::open_app(path);
  // exec runs only if the connection opened.
  return conn &&
         conn->exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one')");
}

// Opening and closing the pool stay outside the clock. A failed append ends the process, since the
// rate counts all appends as done: 5000 in 0.25 s gives 20000 per second.
double app_side(const fs::path& path, int appends) {
  qb::db::PoolHandle pool(qb::db::PoolOptions{.path = path});
  const auto start = Clock::now();
  for (int i = 0; i < appends; ++i) {
    auto row =
        qb::ledger::planning_ledger_append_sync(pool, "p1", "files_changed", "developer", kPayload);
    if (!row) {
      std::fprintf(stderr, "append failed: %s\n", row.error().message().c_str());
      std::exit(1);
    }
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  pool.close_blocking();
  return appends / took.count();
}

// Accepts the three success codes, because a finished insert returns SQLITE_DONE and not
// SQLITE_OK. Any other code ends the process with status 1.
void check(sqlite3* db, int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
  std::exit(1);
}

// What a hand-written program does: one connection, one prepared statement
// reused, every insert its own transaction.
double bare_side(const fs::path& path, int appends) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(path.c_str(), &db));
  // In WAL mode with synchronous NORMAL, SQLite does not sync the log at each commit, so the loop
  // is not dominated by waiting for the disk.
  check(db, sqlite3_exec(db,
                         "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                         "PRAGMA foreign_keys = ON;",
                         nullptr, nullptr, nullptr));
  sqlite3_busy_timeout(db, 15000);
  sqlite3_stmt* insert = nullptr;
  // Compiled before the clock starts, so the loop pays only for binding and stepping.
  check(db, sqlite3_prepare_v2(db,
                               "INSERT INTO planning_ledger (project_id, event_type, actor, "
                               "payload_json) VALUES (?1, ?2, ?3, ?4)",
                               -1, &insert, nullptr));
  const auto start = Clock::now();
  for (int i = 0; i < appends; ++i) {
    // SQLITE_STATIC makes SQLite keep the pointer without a copy, which holds here because these
    // texts live as long as the program.
    sqlite3_bind_text(insert, 1, "p1", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, "files_changed", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "developer", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, kPayload, -1, SQLITE_STATIC);
    // No BEGIN is open, so SQLite commits each step by itself.
    check(db, sqlite3_step(insert));
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return appends / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::Bench bench(argc, argv,
                         "Ledger appends through the application's pool and statement cache "
                         "against a bare SQLite program, one insert per transaction.");
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("quillbark-ledger-bench-{}", getpid());
  fs::create_directories(dir);
  fs::path app_db, bare_db;
  // Sets the paths for the coming round. The two side lambdas capture them by reference and so
  // open the files made here.
  auto prepare = [&](int r) {
    app_db = dir / fmt::format("app-{}.db", r);
    bare_db = dir / fmt::format("bare-{}.db", r);
    if (!prepare_database(app_db) || !prepare_database(bare_db)) std::exit(1);
  };
  auto pairs = qb::bench::paired_rounds(
      bench.rounds(), [&] { return app_side(app_db, kAppends); },
      [&] { return bare_side(bare_db, kAppends); }, prepare);
  fs::remove_all(dir);
  // A round with 18000 against 20000 per second has a ratio of 0.9.
  bench.ratio(fmt::format("ledger appends per second, {} a round", kAppends), "/s", pairs,
              qb::bench::Goal::at_least(0.9), {"quillbark", "bare SQLite"});
  return bench.finish();
}

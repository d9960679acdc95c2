// Ledger appends through the application's path (a pool take, the cached
// INSERT ... RETURNING, the row decoded) against a bare SQLite program on the
// same schema and settings, one insert per transaction. The two sides take
// turns in every round, each on a fresh database, and the rounds' rates and
// ratios are printed as min / median / max.
//
//   ledger_append_compare [rounds] [appends per round]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board/ledger/planning_ledger.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the application's ledger append and a plain SQLite insert loop against each other and
// prints the rates itself, without a goal to pass or fail. Each round gets two freshly migrated
// databases, times both sides in alternating order and keeps both rates and their ratio. After the
// last round spread() condenses the three lists for the summary. A failed preparation, append or
// SQLite call ends the program with status 1.
constexpr const char* kPayload = R"({"files":["src/main.ts"]})";

// Leaves a migrated file holding the project p1 that every append refers to. Its own connection is
// gone by the time it returns, so each side starts with a connection of its own.
bool prepare_database(const fs::path& path) {
  if (auto migrated = qb::db::migrate_database(path); !migrated) {
    std::fprintf(stderr, "migration failed: %s\n", migrated.error().message().c_str());
    return false;
  }
  auto conn = qb::db::Connection::open_app(path);
  return conn &&
         conn->exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one')");
}

// Returns appends per second. The pool is built before the clock starts and closed after it is
// read, but taking a connection for each append is part of the measured time.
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

// SQLite reports success in three ways here: OK for most calls, DONE for a completed insert and
// ROW for a result row. Anything else is fatal.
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
  // These settings belong to the hand-opened connection and must be in place before the insert is
  // timed. WAL with synchronous NORMAL leaves out the sync at each commit.
  check(db, sqlite3_exec(db,
                         "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                         "PRAGMA foreign_keys = ON;",
                         nullptr, nullptr, nullptr));
  sqlite3_busy_timeout(db, 15000);
  sqlite3_stmt* insert = nullptr;
  check(db, sqlite3_prepare_v2(db,
                               "INSERT INTO planning_ledger (project_id, event_type, actor, "
                               "payload_json) VALUES (?1, ?2, ?3, ?4)",
                               -1, &insert, nullptr));
  const auto start = Clock::now();
  for (int i = 0; i < appends; ++i) {
    // The bound texts are constants, so SQLite may keep their addresses instead of copying them in
    // every iteration.
    sqlite3_bind_text(insert, 1, "p1", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, "files_changed", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "developer", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, kPayload, -1, SQLITE_STATIC);
    // Outside an explicit transaction a completed step is also a commit, which gives one
    // transaction per row.
    check(db, sqlite3_step(insert));
    // Makes the statement ready for the next bindings; binding to a statement still in its stepped
    // state is an error.
    sqlite3_reset(insert);
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  // Finalised before the close, which would otherwise fail with the statement still open.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return appends / took.count();
}

struct Spread {
  double min, median, max;
};

// Takes the values as a copy, so sorting leaves the caller's list in round order. With 11 values
// the median is the sixth, index 5; with 4 it is the mean of indexes 1 and 2. Needs at least one
// value.
Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  // The default is odd, so the median is a rate that was really measured and not the mean of two.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  const int appends = argc > 2 ? std::atoi(argv[2]) : 5000;
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("quillbark-ledger-compare-{}", getpid());
  fs::create_directories(dir);
  std::vector<double> app_rates, bare_rates, ratios;
  for (int round = 0; round < rounds; ++round) {
    const fs::path app_db = dir / fmt::format("app-{}.db", round);
    const fs::path bare_db = dir / fmt::format("bare-{}.db", round);
    if (!prepare_database(app_db) || !prepare_database(bare_db)) return 1;
    double app = 0, bare = 0;
    // Alternate which side goes first, so that neither always meets a warmer cache.
    if (round % 2 == 0) {
      app = app_side(app_db, appends);
      bare = bare_side(bare_db, appends);
    } else {
      bare = bare_side(bare_db, appends);
      app = app_side(app_db, appends);
    }
    app_rates.push_back(app);
    bare_rates.push_back(bare);
    // Dividing within the round cancels a slow spell that hits both sides: 900 against 1000 and
    // 450 against 500 both give 0.9.
    ratios.push_back(app / bare);
    fmt::print("round {:2}: app {:8.0f}/s  bare {:8.0f}/s  ratio {:.3f}\n", round + 1, app, bare,
               app / bare);
  }
  fs::remove_all(dir);
  // Each list is sorted by itself, so the smallest rate and the smallest ratio may come from
  // different rounds.
  const Spread a = spread(app_rates), b = spread(bare_rates), r = spread(ratios);
  fmt::print("{} rounds of {} appends (min / median / max)\n", rounds, appends);
  fmt::print("  quillbark ledger append: {:8.0f} {:8.0f} {:8.0f} per s\n", a.min, a.median, a.max);
  fmt::print("  bare SQLite insert:      {:8.0f} {:8.0f} {:8.0f} per s\n", b.min, b.median, b.max);
  fmt::print("  ratio (pairwise):        {:8.3f} {:8.3f} {:8.3f}\n", r.min, r.median, r.max);
  return 0;
}

// Grows a migrated quillbark.db with many small ledger rows, as months of
// agent work leave it: a few hundred bytes of payload each, twenty projects,
// the event types mixed. Used by startup_bench.sh to make its large databases.
//   ledger_fill <database> <megabytes>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "db/connection.h"
#include "db/migrate.h"
#include "db/sqlite.h"

namespace {

// Inserts generated ledger rows into a SQLite database until it reaches the requested size. main()
// migrates the file, makes sure the projects p0 to p19 exist, then measures the database and adds
// a batch of 5000 rows in turn, with payload() writing the JSON body of each row. The generator
// has a fixed seed, so the sequence of rows repeats from run to run. check() stands behind the
// SQLite calls that prepare, step or execute and ends the process with status 1 on an error code.
void check(sqlite3* db, int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
  std::exit(1);
}

// files_changed and card_transition have payload shapes of their own; the other types share the
// summary shape.
constexpr const char* kTypes[] = {"files_changed", "card_transition",  "decision", "run_started",
                                  "run_completed", "phase_check_pass", "stall",    "system"};

// Draws one random number and derives every field from it, so each row takes exactly one draw here
// whatever its type.
std::string payload(std::mt19937_64& random, const char* type) {
  const auto n = random();
  const std::string type_text(type);
  if (type_text == "files_changed") {
    std::string files;
    // Between one and six files. The scene is the same for all of them, while the shift grows by
    // one bit per file to vary the entity number.
    for (int i = 0, count = 1 + static_cast<int>(n % 6); i < count; ++i)
      files += fmt::format("{}\"src/scene{}/entity_{}.ts\"", i ? "," : "", (n >> 8) % 40,
                           (n >> (12 + i)) % 900);
    return fmt::format(R"({{"files":[{}],"turn":"t-{:016x}"}})", files, n);
  }
  if (type_text == "card_transition")
    return fmt::format(R"({{"card":"c{}","from":"doing","to":"review","by":"coder","note":"{}"}})",
                       n % 500, std::string(40 + n % 80, 'x'));
  // The summary is 80 to 279 characters long: n = 250 gives 80 + 50 = 130.
  return fmt::format(R"({{"summary":"{}","turn":"t-{:016x}","tokens":{}}})",
                     std::string(80 + n % 200, 'w'), n, n % 100000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ledger_fill <database> <megabytes>\n");
    return 2;
  }
  const std::filesystem::path path = argv[1];
  // A megabyte is a million bytes here, so 100 means 100000000.
  const double target = std::atof(argv[2]) * 1e6;
  if (auto migrated = qb::db::migrate_database(path); !migrated) {
    std::fprintf(stderr, "migration failed: %s\n", migrated.error().message().c_str());
    return 1;
  }
  sqlite3* db = nullptr;
  check(db, sqlite3_open(path.c_str(), &db));
  check(db, sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;", nullptr,
                         nullptr, nullptr));
  for (int p = 0; p < 20; ++p) {
    // OR IGNORE lets the program run again on a database that already has these projects.
    const std::string sql = fmt::format(
        "INSERT OR IGNORE INTO projects (id, name, path) VALUES ('p{0}', 'Game {0}', "
        "'/home/me/games/game{0}')",
        p);
    check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  }
  sqlite3_stmt* insert = nullptr;
  check(db, sqlite3_prepare_v2(db,
                               "INSERT INTO planning_ledger (project_id, event_type, actor, "
                               "recorded_at, payload_json) VALUES (?1, ?2, ?3, ?4, ?5)",
                               -1, &insert, nullptr));
  sqlite3_stmt* size = nullptr;
  // Counts pages as the connection sees them, including those still in the write-ahead log, which
  // the size of the main file would miss.
  check(db, sqlite3_prepare_v2(db,
                               "SELECT page_count * page_size FROM pragma_page_count(), "
                               "pragma_page_size()",
                               -1, &size, nullptr));
  std::mt19937_64 random(42);
  long long rows = 0;
  for (;;) {
    // Measured before each batch, so a database already at the target gets no rows, and the
    // overshoot is at most one batch.
    check(db, sqlite3_step(size));
    const double bytes = static_cast<double>(sqlite3_column_int64(size, 0));
    // Ends the read before the write transaction begins.
    sqlite3_reset(size);
    if (bytes >= target) break;
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
    // One transaction for the whole batch avoids a commit per row. rows runs on across batches
    // because the timestamps are computed from it.
    for (int i = 0; i < 5000; ++i, ++rows) {
      const char* type = kTypes[random() % std::size(kTypes)];
      const std::string project = fmt::format("p{}", random() % 20);
      // The remainders keep every part valid, with days up to 28 so that they fit any month. Row
      // 13000 gives 2026-01-02 00:04:40.
      const std::string at =
          fmt::format("2026-{:02}-{:02} {:02}:{:02}:{:02}", 1 + rows / 400000 % 12,
                      1 + rows / 13000 % 28, rows / 540 % 24, rows / 9 % 60, rows % 60);
      const std::string body = payload(random, type);
      // This string dies with the iteration, so SQLite is told to copy it; the type text below is
      // a constant and needs no copy.
      sqlite3_bind_text(insert, 1, project.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, type, -1, SQLITE_STATIC);
      // Two remainders out of three are nonzero, so about two thirds of the rows come from coder.
      sqlite3_bind_text(insert, 3, random() % 3 ? "coder" : "system", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, body.c_str(), -1, SQLITE_TRANSIENT);
      check(db, sqlite3_step(insert));
      sqlite3_reset(insert);
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  }
  sqlite3_finalize(size);
  sqlite3_finalize(insert);
  // Moves the log into the main file and empties it, so the file size printed below covers all the
  // data.
  check(db, sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  std::printf("%lld ledger rows, %.0f MB\n", rows, std::filesystem::file_size(path) / 1e6);
  return 0;
}

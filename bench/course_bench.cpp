// The course board beside Boost.JSON and bare SQLite: a large board parsed
// and written back against a plain parse and serialise of the same text; one
// writer's whole cycle under the board's write lock (read the column, parse,
// flip one card, serialise, UPDATE, one event) against the same cycle on a
// bare connection in one immediate transaction; a phase move and a plan
// mirror reconcile on a board of 200 phases of 25 cards, each against a bare
// parse and serialise of that board.
//   course_bench [--check] [--rounds N]
#include <fmt/format.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_report.h"
#include "board/board_move.h"
#include "board/board_serializer.h"
#include "board/course_store.h"
#include "board/plan_mirror_reconcile.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "db/sqlite.h"
#include "util/rt/runtime.h"

namespace {

namespace fs = std::filesystem;

// 20 phases of 10 cards, each card with a title, a description, a role and
// two dependencies: the size of a large real board.
std::string large_board() {
  std::string out = "[";
  for (int p = 0; p < 20; ++p) {
    if (p) out += ",";
    out += R"({"id":"ph)" + std::to_string(p) + R"(","name":"Phase )" + std::to_string(p) +
           R"(","milestoneId":"m1","state":"active","cards":[)";
    for (int c = 0; c < 10; ++c) {
      const int n = p * 10 + c;
      if (c) out += ",";
      out += R"({"id":"c)" + std::to_string(n) + R"(","title":"Card number )" + std::to_string(n) +
             R"(","desc":"Make the thing that card )" + std::to_string(n) +
             R"( asks for, with its tests.","status":"up-next","role":"coder","dependsOn":["c)" +
             std::to_string(n > 0 ? n - 1 : 0) + R"(","c)" + std::to_string(n > 1 ? n - 2 : 0) +
             R"("]})";
    }
    out += "]}";
  }
  return out + "]";
}

// 200 phases of one milestone with 25 cards each; a card depends on the card
// before it in its own phase, so any phase may move past any other.
std::string huge_board() {
  std::string out = "[";
  for (int p = 0; p < 200; ++p) {
    if (p) out += ",";
    out += R"({"id":"hp)" + std::to_string(p) + R"(","name":"Phase )" + std::to_string(p) +
           R"(","milestoneId":"m1","state":"upcoming","cards":[)";
    for (int c = 0; c < 25; ++c) {
      const std::string id = "h" + std::to_string(p) + "-" + std::to_string(c);
      if (c) out += ",";
      out += R"({"id":")" + id + R"(","title":"Card )" + id +
             R"(","desc":"Make the thing that card )" + id +
             R"( asks for.","status":"up-next","role":"coder")";
      if (c)
        out += R"(,"dependsOn":["h)" + std::to_string(p) + "-" + std::to_string(c - 1) + R"("])";
      out += "}";
    }
    out += "]}";
  }
  return out + "]";
}

void check(sqlite3* db, int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
  std::exit(1);
}

// The cycle by hand on one connection and two prepared statements.
void bare_flip(sqlite3* db, sqlite3_stmt* read, sqlite3_stmt* write, const std::string& card,
               const std::string& status) {
  check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  check(db, sqlite3_step(read));
  boost::json::value board =
      boost::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)));
  sqlite3_reset(read);
  for (auto& phase : board.as_array())
    for (auto& c : phase.as_object()["cards"].as_array())
      if (c.as_object()["id"].as_string() == card) c.as_object()["status"] = status;
  const std::string text = boost::json::serialize(board);
  sqlite3_bind_text(write, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
  check(db, sqlite3_step(write));
  sqlite3_reset(write);
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::Bench bench(argc, argv,
                         "The course board beside Boost.JSON and a bare SQLite connection.");
  const std::string text = large_board();
  std::size_t sink = 0;
  auto parse = qb::bench::paired_rounds(
      bench.rounds(),
      [&] {
        return 1e6 * qb::bench::seconds_per_call([&] {
                 auto board = qb::course::parse_course_cards(text);
                 if (!board) std::exit(1);
                 sink += qb::agents::serialize_course_cards(*board)->size();
               });
      },
      [&] {
        return 1e6 * qb::bench::seconds_per_call(
                         [&] { sink += boost::json::serialize(boost::json::parse(text)).size(); });
      });
  bench.ratio("a board of 200 cards parsed and written back", "us", parse,
              qb::bench::Goal::at_most(2.0), {"course board", "Boost.JSON"});

  const fs::path dir =
      fs::temp_directory_path() / fmt::format("quillbark-course-bench-{}", getpid());
  fs::create_directories(dir);
  const fs::path db = dir / "quillbark.db";
  if (!qb::db::migrate_database(db)) return 1;
  qb::rt::Runtime runtime{2};
  qb::db::PoolHandle pool(qb::db::PoolOptions{.path = db});
  auto registry = std::make_shared<qb::db::PoolRegistry>();
  registry->install(qb::db::kAppDbKey, pool);
  (void)pool.run_sync([&](qb::db::Connection& c) -> qb::Result<void> {
    TRY(
        c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one'), "
               "('p2', 'Two', '/tmp/two')"));
    ASSIGN_OR_RETURN(auto s, c.prepare("UPDATE projects SET course_phases_json = ?1"));
    TRY(s.bind(1, text));
    return s.run();
  });
  sqlite3* bare = nullptr;
  check(bare, sqlite3_open(db.c_str(), &bare));
  check(bare, sqlite3_exec(bare, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr,
                           nullptr, nullptr));
  sqlite3_busy_timeout(bare, 15000);
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* write = nullptr;
  check(bare, sqlite3_prepare_v2(bare, "SELECT course_phases_json FROM projects WHERE id = 'p2'",
                                 -1, &read, nullptr));
  check(bare,
        sqlite3_prepare_v2(bare, "UPDATE projects SET course_phases_json = ?1 WHERE id = 'p2'", -1,
                           &write, nullptr));
  int n = 0;
  auto flips = qb::bench::paired_rounds(
      bench.rounds(),
      [&] {
        return 1e6 * qb::bench::seconds_per_call([&] {
                 const std::string card = "c" + std::to_string((n++) % 200);
                 const std::string status = n % 2 ? "doing" : "up-next";
                 auto step = qb::course::board_step(
                     "bench",
                     [card, status](qb::course::Board& b) -> qb::Result<std::vector<std::string>> {
                       qb::course::find_card(b, card)->status = status;
                       return std::vector<std::string>{card};
                     });
                 auto written = qb::rt::block_on(qb::course::run_board_writer(
                     registry, "p1", {.name = "bench", .skipping = "flip"}, std::move(step)));
                 if (!written) std::exit(1);
               });
      },
      [&] {
        return 1e6 * qb::bench::seconds_per_call([&] {
                 const std::string card = "c" + std::to_string((n++) % 200);
                 bare_flip(bare, read, write, card, n % 2 ? "doing" : "up-next");
               });
      });
  bench.ratio("one card flipped by a board writer", "us", flips, qb::bench::Goal::at_most(1.5),
              {"board writer", "bare connection"});

  // The 200 x 25 board in p2, whose folder holds the plan mirror rendered
  // from it, so a reconcile reads, parses and compares everything and
  // converges.
  const std::string huge = huge_board();
  const fs::path folder = dir / "p2";
  fs::create_directories(folder / ".quillbark");
  {
    std::FILE* f = std::fopen((folder / ".quillbark" / "plan.md").c_str(), "wb");
    // Headings and bullets only: the materialiser's goal and dependency
    // lines would take the file past the 10000 lines a mirror read keeps.
    std::string mirror = "# Plan\n";
    for (int p = 0; p < 200; ++p) {
      mirror += "\n## Phase " + std::to_string(p) + "\n\n";
      for (int c = 0; c < 25; ++c)
        mirror +=
            "- Card h" + std::to_string(p) + "-" + std::to_string(c) + " [up-next] (role: coder)\n";
    }
    std::fwrite(mirror.data(), 1, mirror.size(), f);
    std::fclose(f);
  }
  (void)pool.run_sync([&](qb::db::Connection& c) -> qb::Result<void> {
    ASSIGN_OR_RETURN(auto s, c.prepare("UPDATE projects SET course_phases_json = ?1, path = ?2 "
                                       "WHERE id = 'p2'"));
    TRY(s.bind(1, huge));
    TRY(s.bind(2, folder.string()));
    return s.run();
  });
  auto bare_huge = [&] {
    return 1e6 * qb::bench::seconds_per_call(
                     [&] { sink += boost::json::serialize(boost::json::parse(huge)).size(); });
  };
  int moves = 0;
  auto move = qb::bench::paired_rounds(
      bench.rounds(),
      [&] {
        return 1e6 * qb::bench::seconds_per_call([&] {
                 // Phase 100 to 101 and back, so the board keeps its size.
                 const bool out = moves++ % 2 == 0;
                 auto moved = qb::rt::block_on(qb::course::course_move_phase(
                     registry, "p2", "hp100", out ? 101 : 100, "user", std::nullopt));
                 if (!moved || !moved->changed) std::exit(1);
               });
      },
      bare_huge);
  bench.ratio("a phase moved on a board of 200 phases x 25 cards", "us", move,
              qb::bench::Goal::at_most(3.0), {"phase move", "Boost.JSON"});
  auto reconcile = qb::bench::paired_rounds(
      bench.rounds(),
      [&] {
        return 1e6 * qb::bench::seconds_per_call([&] {
                 auto o = qb::rt::block_on(
                     qb::course::reconcile_plan_mirror({registry, nullptr, {}}, "p2"));
                 if (o.kind != qb::course::PlanMirrorOutcomeKind::Converged) std::exit(1);
               });
      },
      bare_huge);
  bench.ratio("a plan mirror reconcile on a board of 200 phases x 25 cards", "us", reconcile,
              qb::bench::Goal::at_most(3.0), {"reconcile", "Boost.JSON"});

  sqlite3_finalize(read);
  sqlite3_finalize(write);
  sqlite3_close(bare);
  pool.close_blocking();
  fs::remove_all(dir);
  if (sink == 0) return 2;
  return bench.finish();
}

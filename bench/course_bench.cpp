#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "board/board_serializer.h"
#include "board/course_store.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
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

void BM_BoardParseAndSerialize(benchmark::State& state) {
  const std::string text = large_board();
  for (auto _ : state) {
    auto board = qb::course::parse_course_cards(text);
    auto back = qb::agents::serialize_course_cards(*board);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoardParseAndSerialize)->Unit(benchmark::kMicrosecond);

// One writer's whole cycle under course_write_lock: lock, read the column,
// parse, flip one card, serialise, UPDATE, one event, unlock.
void BM_BoardReadModifyWriteUnderLock(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "quillbark-course-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db = dir / "quillbark.db";
  if (!qb::db::migrate_database(db)) {
    state.SkipWithError("migration failed");
    return;
  }
  qb::rt::Runtime runtime{2};
  qb::db::PoolHandle pool(qb::db::PoolOptions{.path = db});
  auto registry = std::make_shared<qb::db::PoolRegistry>();
  registry->install(qb::db::kAppDbKey, pool);
  const std::string board = large_board();
  (void)pool.run_sync([&](qb::db::Connection& c) -> qb::Result<void> {
    TRY(c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one')"));
    ASSIGN_OR_RETURN(auto s,
                     c.prepare("UPDATE projects SET course_phases_json = ?1 WHERE id = 'p1'"));
    TRY(s.bind(1, board));
    return s.run();
  });
  int n = 0;
  for (auto _ : state) {
    const std::string card = "c" + std::to_string((n++) % 200);
    const std::string status = n % 2 ? "doing" : "up-next";
    auto step = qb::course::board_step(
        "bench", [card, status](qb::course::Board& b) -> qb::Result<std::vector<std::string>> {
          qb::course::find_card(b, card)->status = status;
          return std::vector<std::string>{card};
        });
    auto written = qb::rt::block_on(qb::course::run_board_writer(
        registry, "p1", {.name = "bench", .skipping = "flip"}, std::move(step)));
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
  pool.close_blocking();
  fs::remove_all(dir);
}
BENCHMARK(BM_BoardReadModifyWriteUnderLock)->Unit(benchmark::kMicrosecond);

}  // namespace

/*
 * Checks the read of the stored engineEnabled choice and the shared EngineGate that counts tickets
 * in use. A taker from engine_gate_lock raises in_flight until its ticket is released; while
 * switch_pending is set, new takers wait on the gate's wake signal instead. drain_gate sets that
 * flag and waits for held tickets to go, so the tests play both sides: takers held back by a
 * switch, and drains that succeed, run out of time or are abandoned.
 */
#include "core/engine/engine_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "build_flavour.h"
#include "core/command/refusal.h"
#include "db/migrate.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::agents {
namespace {

class EngineModeRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    registry_->install(db::kAppDbKey, pool_);
  }
  // Clears the table first, so a row sees just its own value, and nullopt leaves no setting at
  // all.
  void store(const std::optional<std::string>& value) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      TRY(c.exec("DELETE FROM tweaks"));
      if (!value) return {};
      ASSIGN_OR_RETURN(auto s,
                       c.prepare("INSERT INTO tweaks (key, value) VALUES ('engineEnabled', ?1)"));
      TRY(s.bind(1, *value));
      return s.run();
    }));
  }
  Result<bool> read(bool engine_switch) {
    return rt::block_on(read_engine_enabled(registry_, engine_switch));
  }

  // Declaration order matters: path_ is built from dir_ and pool_ from path_. Destruction runs in
  // reverse, so the pool goes before the runtime and the directory that holds its database.
  qb::test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 2}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
};

TEST_F(EngineModeRead, TheStoredChoiceCountsOnlyWhenTheBuildSwitchIsOff) {
  struct Case {
    std::optional<std::string> stored;
    bool switch_off_answer;
    bool warned;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false}, {"true", true, false},     {" true\n", true, false},
      {"false", false, false},      {"\"true\"", false, true}, {"true x", false, true},
      {"1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no row>"));
    store(c.stored);
    // Opened after the store and anew for each row, so a warning found here comes from the two
    // reads below.
    qb::test::LogCapture logs;
    EXPECT_EQ(read(false).value(), c.switch_off_answer);
    EXPECT_FALSE(read(true).value());
    EXPECT_EQ(logs.text().find("the stored engineEnabled setting is not a boolean, using false") !=
                  std::string::npos,
              c.warned);
  }
  store("true");
  // Without the second argument the build's own switch decides: with true stored, a switch of
  // false gives true and a switch of true gives false.
  EXPECT_EQ(rt::block_on(read_engine_enabled(registry_)).value(), !build::kEngineSwitch);
}

TEST_F(EngineModeRead, FailuresNameWhatWasMissing) {
  ASSERT_TRUE(pool_.run_sync([](db::Connection& c) { return c.exec("DROP TABLE tweaks"); }));
  EXPECT_EQ(read(false).error().message(), "SELECT tweaks.engineEnabled: no such table: tweaks");
  // Comes after the missing-table check, which needs the pool to be registered still.
  registry_->pools.clear();
  EXPECT_EQ(read(false).error().message(), "quillbark.db connection not initialized");
  EXPECT_EQ(rt::block_on(read_engine_enabled(nullptr, false)).error().message(),
            "no database state registered");
}

TEST(EngineGateTicket, APendingSwitchHoldsNewTakersUntilItClears) {
  rt::Runtime runtime{2};
  auto gate = std::make_shared<EngineGate>();
  {
    EngineTicket first = rt::block_on(engine_gate_lock(gate));
    EXPECT_EQ(gate->in_flight.load(), 1u);
    EXPECT_FALSE(engine_off_reason(first.gate()));
  }
  EXPECT_EQ(gate->in_flight.load(), 0u);

  // Set by hand in place of a drain. The zero count after 200 ms shows that a held taker is not
  // counted as in flight; if it were, a drain would wait for takers that are waiting for it.
  gate->switch_pending = true;
  auto waiting =
      std::async(std::launch::async, [gate] { return rt::block_on(engine_gate_lock(gate)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(gate->in_flight.load(), 0u);
  // The flag is cleared before the signal, because a taker woken while it is still set goes back
  // to waiting.
  gate->switch_pending = false;
  gate->wake.notify_all();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EngineTicket late = waiting.get();
  EXPECT_EQ(gate->in_flight.load(), 1u);
  late.release();
  EXPECT_EQ(gate->in_flight.load(), 0u);

  gate->engine_enabled = false;
  auto off = engine_off_reason(*gate);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->code(), ErrorCode::EngineOff);
  EXPECT_EQ(cmd::refusal_text(*off),
            "quillbark:engine-off: the orchestration engine is off (shell mode)");
}

TEST(EngineGateTicket, TakersHeldByAPendingSwitchWaitQuietlyForItToClear) {
  // A held taker that was woken while the switch is still pending goes back to
  // waiting without counting itself in and out again: two of them must not
  // keep waking each other (and the drain) until the switch clears.
  rt::Runtime runtime{2};
  auto gate = std::make_shared<EngineGate>();
  gate->switch_pending = true;
  const std::uint64_t before = gate->wake.ticket();
  auto take = [gate] { return rt::block_on(engine_gate_lock(gate)); };
  auto a = std::async(std::launch::async, take);
  auto b = std::async(std::launch::async, take);

  // Each taker signals once when it steps back; nothing after that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Leaves early past 20 signals, so takers that keep waking each other do not spin for the whole
  // 300 ms.
  while (std::chrono::steady_clock::now() < deadline && gate->wake.ticket() - before <= 20)
    std::this_thread::yield();
  EXPECT_LE(gate->wake.ticket() - before, 2u);
  EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gate->switch_pending = false;
  gate->wake.notify_all();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EngineTicket first = a.get();
  EngineTicket second = b.get();
  EXPECT_EQ(gate->in_flight.load(), 2u);
}

TEST(EngineGateDrain, ADrainThatEndsWithoutDrainingOpensTheGateAgain) {
  using namespace std::chrono_literals;
  rt::Runtime runtime{2};
  auto gate = std::make_shared<EngineGate>();
  EXPECT_TRUE(rt::block_on(drain_gate(gate, 1s)));
  EXPECT_TRUE(gate->switch_pending.load());
  // A successful drain leaves the switch pending, so its caller has to reopen the gate. Without
  // this the lock below would not return.
  reopen_gate(*gate);

  EngineTicket held = rt::block_on(engine_gate_lock(gate));
  // The held ticket keeps the count at one, so the 50 ms run out, the drain answers false and the
  // flag is cleared again.
  EXPECT_FALSE(rt::block_on(drain_gate(gate, 50ms)));
  EXPECT_FALSE(gate->switch_pending.load());
  // A caller that gives up (here: a shorter limit around the drain) leaves it open too.
  auto abandoned = [](std::shared_ptr<EngineGate> g) -> rt::Task<bool> {
    auto drain = rt::with_timeout(drain_gate(g, 10s), 50ms);
    auto finished = co_await std::move(drain);
    co_return finished.has_value();
  };
  EXPECT_FALSE(rt::block_on(abandoned(gate)));
  EXPECT_FALSE(gate->switch_pending.load());
}

}  // namespace
}  // namespace qb::agents

/*
 * Runs usage_identity_reset on a migrated database in a temporary directory and looks at its three
 * results: the rows left, the trace and the event sent to the views. A test inserts readings with
 * chosen times, runs the reset to its end with block_on, then compares. Whether a window is still
 * open depends on the present time, so the rows meant to be open are dated from the system clock.
 * The fixture's sink collects the events and has to be detached again after each test.
 */
#include "agents/usage/identity_reset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "core/events/emit.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::usage {
namespace {

namespace fs = std::filesystem;

// Keeps each event as its name, a space and its payload text. The mutex is there because events
// may be delivered on a runtime thread while the test reads the list.
struct EventLog : events::EventSink {
  void deliver_event(std::string event, qb::json::Checked payload) override {
    std::lock_guard lock(mutex);
    seen.push_back(event + " " + payload.text());
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// A changed account loses the readings of its windows that are still open,
// on a real migrated database; closed windows and the other account stay.
class IdentityResetTest : public ::testing::Test {
 protected:
  // The migration comes first, since the pool handed to the registry must find the tables in
  // place.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(dir_ / "quillbark.db"));
    registry_->install(db::kAppDbKey, pool_);
    events::attach_sink(sink_);
  }
  void TearDown() override { events::detach_sink(sink_.get()); }

  // Empty optionals are stored as NULL, which is how a reading without a known length or reset
  // time looks. resets_at is in seconds but read_at in milliseconds. The source is chosen from the
  // account, so the two always match.
  void insert(std::string_view account, std::string_view window, std::optional<std::int64_t> mins,
              std::optional<std::int64_t> resets_at, std::int64_t read_at) {
    auto done = pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO usage_readings (account, window_key, window_mins, "
                                 "used_pct, resets_at, status, source, read_at) VALUES (?1, ?2, "
                                 "?3, 10, ?4, 'allowed', ?5, ?6)"));
      TRY(s.bind(1, account));
      TRY(s.bind(2, window));
      TRY(mins ? s.bind(3, *mins) : s.bind_null(3));
      TRY(resets_at ? s.bind(4, *resets_at) : s.bind_null(4));
      TRY(s.bind(5, account == "claude" ? "claude-rate-limit-event" : "codex-app-server"));
      TRY(s.bind(6, read_at));
      return s.run();
    });
    ASSERT_TRUE(done);
  }
  // Ordered by id, hence by insertion, so the result can be compared with a plain list.
  std::vector<std::string> left() {
    return pool_
        .run_sync([](db::Connection& c) -> Result<std::vector<std::string>> {
          ASSIGN_OR_RETURN(db::Statement s,
                           c.prepare("SELECT account || ':' || window_key || ':' || read_at FROM "
                                     "usage_readings ORDER BY id"));
          std::vector<std::string> out;
          for (;;) {
            ASSIGN_OR_RETURN(bool row, s.step());
            if (!row) break;
            out.push_back(s.column_text(0));
          }
          return out;
        })
        .value();
  }

  test::TempDir dir_;
  rt::Runtime rt_{2};
  // Built from dir_, so it must be declared after it; in reverse, the pool is destroyed before the
  // directory that holds its file.
  db::PoolHandle pool_{db::PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 2}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<EventLog> sink_ = std::make_shared<EventLog>();
};

TEST_F(IdentityResetTest, DropsOnlyTheOpenWindowsOfTheAccount) {
  using namespace std::chrono;
  const std::int64_t now =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // From milliseconds to seconds, plus 3600 for the hour ahead.
  const std::int64_t in_an_hour = now / 1000 + 3600;
  // The open weekly window: both readings of its instance go.
  insert("claude", "seven_day", std::nullopt, in_an_hour, now - 60000);
  insert("claude", "seven_day", std::nullopt, in_an_hour, now - 1000);
  // Open by its length alone (five hours from its reading).
  insert("claude", "five_hour", std::nullopt, std::nullopt, now - 1000);
  // A window that closed long ago stays, as does the other account's open one.
  insert("claude", "five_hour_old", std::nullopt, std::nullopt, 1);
  // Its 300 minutes began a second ago, so this window is open as well; only its account keeps it
  // from being dropped.
  insert("codex", "codex:300", 300, std::nullopt, now - 1000);

  test::LogCapture logs;
  auto reset = usage_identity_reset(registry_, "claude");
  rt::block_on(std::move(reset));

  // Of five rows two remain. The trace must report the other three: both seven_day readings and
  // the recent five_hour one.
  EXPECT_EQ(left(), (std::vector<std::string>{"claude:five_hour_old:1",
                                              "codex:codex:300:" + std::to_string(now - 1000)}));
  const std::string text = logs.text();
  EXPECT_NE(text.find(R"("account":"claude","decision":"dropped-account-changed","dropped":3,)"
                      R"("error":null,"subtype":"usage-reading-stored")"),
            std::string::npos)
      << text;
  std::lock_guard lock(sink_->mutex);
  EXPECT_EQ(sink_->seen, (std::vector<std::string>{"usage-readings-changed null"}));
}

// The trace tells two outcomes apart: "dropped":0 with no error means the reset ran and found
// nothing open, "dropped":null with an error means it never got to count. Neither may send an
// event, as no reading has changed.
TEST_F(IdentityResetTest, NothingOpenIsTracedWithNoEventAndAMissingPoolIsTracedAsTheFailure) {
  // Read one millisecond after the epoch, so five hours from there ended long ago.
  insert("claude", "five_hour", std::nullopt, std::nullopt, 1);
  {
    test::LogCapture logs;
    auto reset = usage_identity_reset(registry_, "claude");
    rt::block_on(std::move(reset));
    EXPECT_NE(logs.text().find(R"("dropped":0,"error":null)"), std::string::npos);
  }
  EXPECT_EQ(left().size(), 1u);

  test::LogCapture logs;
  // An empty registry takes the place of the filled one. The reset must still run to its end
  // without throwing and leave the failure in the trace.
  auto reset = usage_identity_reset(std::make_shared<db::PoolRegistry>(), "claude");
  rt::block_on(std::move(reset));
  EXPECT_NE(logs.text().find(R"("dropped":null,"error":"quillbark.db connection not initialized")"),
            std::string::npos);
  std::lock_guard lock(sink_->mutex);
  EXPECT_TRUE(sink_->seen.empty());
}

}  // namespace
}  // namespace qb::usage

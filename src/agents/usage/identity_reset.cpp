/*
 * Deletes the readings an account has in windows that are still open and reports the outcome.
 * drop_open_readings does the work on one connection: latest_open_readings gives one reading per
 * open window, and each of these serves as the key for a delete. usage_identity_reset fixes the
 * time, runs that job on the app pool, and turns its Result into a trace and, if rows went, an
 * event.
 */
#include "agents/usage/identity_reset.h"

#include <boost/json/object.hpp>

#include <chrono>

#include "agents/usage/readings.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "log/log.h"

namespace qb::usage {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::usage";

// The commit is reached only after every delete has succeeded; the first failure returns before
// it. An account without open windows commits an empty transaction and gives 0.
Result<std::int64_t> drop_open_readings(db::Connection& conn, const std::string& account,
                                        std::int64_t now_ms) {
  ASSIGN_OR_RETURN(std::vector<UsageReading> readings, latest_open_readings(conn, account, now_ms));
  auto tx = db::Transaction::begin(conn, db::TransactionKind::Immediate);
  if (!tx) return std::unexpected(prefixed("usage store: begin: ", tx.error()));
  std::int64_t dropped = 0;
  auto drop = [&](const UsageReading& r) -> Result<void> {
    // A window instance with a reset time loses every reading of it; one
    // without loses that reading only.
    ASSIGN_OR_RETURN(
        db::Statement s,
        conn.prepare(r.resets_at ? "DELETE FROM usage_readings WHERE account = ?1 AND "
                                   "window_key = ?2 AND resets_at = ?3"
                                 : "DELETE FROM usage_readings WHERE account = ?1 AND "
                                   "window_key = ?2 AND resets_at IS NULL AND read_at = ?3"));
    TRY(s.bind(1, account));
    TRY(s.bind(2, r.window_key));
    // The value must fit the SQL chosen above: resets_at in seconds or read_at in milliseconds.
    // Three readings sharing resets_at 1700000000 all go with one delete.
    TRY(s.bind(3, r.resets_at ? *r.resets_at : r.read_at));
    TRY(s.run());
    // changes() covers only the latest statement, so it is added up after each run.
    dropped += static_cast<std::int64_t>(conn.changes());
    return {};
  };
  for (const UsageReading& r : readings)
    if (auto done = drop(r); !done)
      return std::unexpected(prefixed("usage store: drop usage_readings: ", done.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(prefixed("usage store: commit: ", committed.error()));
  return dropped;
}

}  // namespace

rt::Task<void> usage_identity_reset(std::shared_ptr<const db::PoolRegistry> registry,
                                    std::string account) {
  // Taken before waiting for a connection, so a window that closes during the wait still counts as
  // open.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  if (!registry) {
    QB_WARN(kTarget, "usage store: drop usage_readings: no database state registered");
    co_return;
  }
  // Both lambdas hold their own copy of the account, because the job may run after the outer
  // lambda has returned.
  auto op = [account, now_ms](db::PoolHandle pool) {
    return pool.run([account, now_ms](db::Connection& conn) {
      return drop_open_readings(conn, account, now_ms);
    });
  };
  auto dropping = db::with_app_db_pool(*registry, std::move(op));
  auto dropped = co_await std::move(dropping);

  boost::json::object details;
  details["decision"] = "dropped-account-changed";
  details["account"] = account;
  // Both keys are present either way, and exactly one of "dropped" and "error" is null.
  if (dropped) {
    details["dropped"] = *dropped;
    details["error"] = nullptr;
  } else {
    QB_WARN(kTarget, dropped.error().message());
    details["dropped"] = nullptr;
    details["error"] = dropped.error().message();
  }
  decision_trace::record_decision_trace("usage-reading-stored", std::move(details));
  // Zero deleted rows is a success, but nothing changed for a listener to reload.
  if (dropped && *dropped > 0) events::emit_named("usage-readings-changed");
}

}  // namespace qb::usage

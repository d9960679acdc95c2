/*
 * Deletes one account's rows from usage_readings through the app database pool, then records how
 * many went. A missing registry or a failed delete ends in a warning, and no decision is recorded.
 */
#include "commands/usage/identity_reset.h"

#include <boost/json/object.hpp>

#include "core/decision_trace/decision_trace.h"
#include "log/log.h"

namespace qb::usage {

namespace {
constexpr std::string_view kTarget = "quillbark_lib::commands::usage";
}  // namespace

rt::Task<void> usage_identity_reset(std::shared_ptr<const db::PoolRegistry> registry,
                                    std::string account) {
  if (!registry) {
    QB_WARN(kTarget, "usage store: drop usage_readings: no database state registered");
    co_return;
  }
  // Both lambdas copy account, which leaves the original for the trace below.
  auto op = [account](db::PoolHandle pool) {
    return pool.run([account](db::Connection& conn) -> Result<std::int64_t> {
      ASSIGN_OR_RETURN(db::Statement s,
                       conn.prepare("DELETE FROM usage_readings WHERE account = ?1"));
      TRY(s.bind(1, account));
      TRY(s.run());
      // Read on the same connection right after the delete, before another statement can replace
      // the count. An account without rows gives 0, which is still recorded.
      return static_cast<std::int64_t>(conn.changes());
    });
  };
  auto dropping = db::with_app_db_pool(*registry, std::move(op));
  auto dropped = co_await std::move(dropping);
  if (!dropped) {
    QB_WARN(kTarget, "usage store: drop usage_readings: " + dropped.error().message());
    co_return;
  }
  boost::json::object details;
  details["decision"] = "dropped-account-changed";
  details["account"] = account;
  details["dropped"] = *dropped;
  decision_trace::record_decision_trace("usage-reading-stored", std::move(details));
}

}  // namespace qb::usage

/*
 * Decides whether a tool call is parked for the morning, and keeps a database row for an
 * unattended act from its start to its end. The functions that take a project id trim it first and
 * give up when nothing is left. The id returned by start_autonomous_act is what the caller later
 * hands to finish_autonomous_act; without one there is no row to finish. Database trouble in the
 * two act functions goes to the log, not to the caller.
 */
#include "capability/night_parking.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "core/decision_trace/decision_trace.h"
#include "db/night_mode.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::capability {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::capability";
constexpr std::string_view kGate = "sidecar";

std::string trimmed_id(const std::optional<std::string>& project_id) {
  return project_id ? std::string(trim_white_space(*project_id)) : std::string();
}

}  // namespace

rt::Task<bool> park_for_night(std::shared_ptr<CapabilityState> state,
                              std::optional<std::string> project_id, std::string tool,
                              agents::CapabilityTier tier) {
  const std::string id = trimmed_id(project_id);
  if (id.empty()) co_return false;
  const std::shared_ptr<const ManagedState> app = state->app_handle.get();
  if (!co_await db::read_night_mode(app, id)) co_return false;
  // Both conditions must hold: with Night Mode on, a call of another tier still gets false and
  // leaves no night-log row.
  if (tier != agents::CapabilityTier::AlwaysConfirm) co_return false;

  co_await db::night_log_write(app, project_id.value_or(""), "parked", tool, std::nullopt);
  QB_INFO(kTarget, "capability call PARKED under Night Mode (AlwaysConfirm tier)", {"tool", tool},
          {"project_id", id}, {"gate", "capability_execution"});
  co_return true;
}

rt::Task<std::optional<std::int64_t>> start_autonomous_act(std::shared_ptr<CapabilityState> state,
                                                           std::optional<std::string> project_id,
                                                           std::string tool) {
  const std::string id = trimmed_id(project_id);
  if (id.empty()) {
    QB_INFO(kTarget, "autonomous act not recorded: the call has no project id", {"tool", tool},
            {"gate", kGate});
    co_return std::nullopt;
  }
  auto pool = db::app_pool(state->app_handle.get());
  if (!pool) {
    QB_WARN(kTarget, "autonomous act not recorded: no pool", {"tool", tool}, {"project_id", id},
            {"error", pool_gap_text(pool.error())});
    co_return std::nullopt;
  }
  // Holds its own copies of id and tool, because the coroutine still needs both afterwards for its
  // log lines and the trace.
  auto job = [id, tool](db::Connection& c) -> Result<std::int64_t> {
    if (id.empty() || tool.empty())
      return fail(ErrorKind::InvalidInput, "control log: an act needs a project id and a tool");
    // A lambda of its own, so that an early return from TRY or ASSIGN_OR_RETURN lands in act
    // below, where the error gets its context once.
    auto insert = [&]() -> Result<std::int64_t> {
      ASSIGN_OR_RETURN(
          db::Statement s,
          c.prepare("INSERT INTO autonomous_acts (project_id, at, tool, gate, outcome) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)"));
      TRY(s.bind(1, id));
      TRY(s.bind(2, agents::epoch_millis_now()));
      TRY(s.bind(3, tool));
      TRY(s.bind(4, kGate));
      // finish_autonomous_act looks for exactly this text; the two must change together or no act
      // could be closed.
      TRY(s.bind(5, "started"));
      TRY(s.run());
      // SQLite keeps this id per connection, so it is read inside the job, before another insert
      // on c can replace it.
      return c.last_insert_rowid();
    };
    auto act = insert();
    if (!act)
      return fail(ErrorKind::Io,
                  fmt::format("control log: insert autonomous act: {}", act.error().message()));
    return act;
  };
  auto act = co_await pool->run(std::move(job));
  if (!act) {
    QB_WARN(kTarget, "autonomous act not recorded", {"tool", tool}, {"project_id", id},
            {"error", act.error().message()});
    co_return std::nullopt;
  }
  // Reached only after the insert succeeded, so act_id in the trace names a written row.
  boost::json::object trace;
  trace["act_id"] = *act;
  trace["decision"] = "recorded";
  trace["gate"] = kGate;
  trace["project_id"] = id;
  trace["tool"] = tool;
  decision_trace::record_decision_trace("autonomous-act", std::move(trace));
  co_return *act;
}

rt::Task<void> finish_autonomous_act(std::shared_ptr<CapabilityState> state, std::int64_t act_id,
                                     bool ok) {
  auto pool = db::app_pool(state->app_handle.get());
  if (!pool) {
    QB_WARN(kTarget, "autonomous act outcome not recorded: no pool", {"act_id", act_id},
            {"error", pool_gap_text(pool.error())});
    co_return;
  }
  const std::string outcome = ok ? "ran" : "failed";
  auto job = [act_id, outcome](db::Connection& c) -> Result<int> {
    // The condition on the old outcome lets an act finish once. If act 7 is closed with ok true,
    // its row becomes "ran"; a second call with ok false matches no row and "ran" stays.
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("UPDATE autonomous_acts SET outcome = ?1, finished_at = ?2 WHERE id "
                               "= ?3 AND outcome = ?4"));
    TRY(s.bind(1, outcome));
    TRY(s.bind(2, agents::epoch_millis_now()));
    TRY(s.bind(3, act_id));
    TRY(s.bind(4, "started"));
    TRY(s.run());
    // Zero is not an error here: it means that no row had this id and was still "started", which
    // gets its own warning below.
    return c.changes();
  };
  auto changed = co_await pool->run(std::move(job));
  if (!changed) {
    QB_WARN(kTarget, "autonomous act outcome not recorded", {"act_id", act_id},
            {"error",
             fmt::format("control log: finish autonomous act: {}", changed.error().message())});
  } else if (*changed == 0) {
    QB_WARN(kTarget, "autonomous act finish matched no started row; nothing changed",
            {"act_id", act_id}, {"outcome", outcome});
  }
}

}  // namespace qb::capability

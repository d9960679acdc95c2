/*
 * Lets a user read and set a project's token ceiling, see a pending hold and answer it with
 * continue or stop. An accepted continue has two locked phases around an unlocked release: the
 * first marks the hold in live memory and writes the snapshot, the release hands out the kept
 * work, and the second settles the hold as approved. Either phase puts the saved live entry back
 * when its write fails. The dispatch odometer, read before and after the release, decides which
 * outcome is reported.
 */
#include "pipeline/drain/spend_ceiling_commands.h"

#include <boost/json.hpp>

#include <algorithm>

#include "board/dispatch_readers.h"
#include "core/events/emit.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "pipeline/snapshot_coordinator.h"
#include "pipeline/snapshot_store.h"
#include "util/json/parse.h"
#include "util/json/write.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline::drain {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::spend_ceiling";

// Runs one UPDATE for the two setters below. The SQL has to take the value as ?1 and the project
// id as ?2, since the binds are fixed. A failed statement gets error_prefix in front, while a
// missing pool is returned as its own error.
rt::Task<Result<void>> update_project_int(DrainContext ctx, std::string project_id,
                                          std::string sql, std::int64_t value,
                                          std::string error_prefix) {
  auto pool = db::app_pool(ctx.app);
  if (!pool) co_return std::unexpected(db::app_pool_error(pool.error()));
  auto update = [project_id, sql, value](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
    TRY(s.bind(1, value));
    TRY(s.bind(2, project_id));
    return s.run();
  };
  auto done = co_await pool->run(std::move(update));
  if (!done) co_return std::unexpected(prefixed(error_prefix, done.error()));
  co_return Result<void>{};
}

// Trims both ends and lowers ASCII letters, so " Continue " is compared as "continue". Space
// inside the text stays.
std::string normalise_decision(std::string_view text) {
  // Unicode white space at both ends: ASCII, NEL, NBSP and the U+2000 block's spaces.
  auto is_space_at = [&](std::size_t i, bool from_end, std::size_t* len) {
    static constexpr std::string_view kMulti[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
        "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
        "\u202f", "\u205f", "\u3000"};
    const char c = from_end ? text[i - 1] : text[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      *len = 1;
      return true;
    }
    for (auto m : kMulti) {
      // Going backwards, i is one past the candidate, so the length test keeps i - m.size() from
      // wrapping below zero. Going forwards, substr cuts itself short near the end and the
      // comparison just fails.
      if (from_end ? (i >= m.size() && text.substr(i - m.size(), m.size()) == m)
                   : text.substr(i, m.size()) == m) {
        *len = m.size();
        return true;
      }
    }
    return false;
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  std::size_t len = 0;
  while (begin < end && is_space_at(begin, false, &len)) begin += len;
  while (end > begin && is_space_at(end, true, &len)) end -= len;
  std::string out(text.substr(begin, end - begin));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

json::Value outcome(std::string_view name) {
  boost::json::object o;
  o["outcome"] = name;
  return o;
}

json::Value counted(std::string_view name, std::string_view a, std::uint64_t av, std::string_view b,
                    std::uint64_t bv) {
  boost::json::object o;
  o["outcome"] = name;
  o[a] = av;
  o[b] = bv;
  return o;
}

// Tries the ledger append before it emits the event, so a listener hears of the decision only
// after that attempt. The row uses keys like run_id, the event keys like runId. A failed emit is
// logged and not passed on to the caller.
rt::Task<void> resolved_row_and_event(DrainContext ctx, std::string project_id, std::string run_id,
                                      std::string breach_id, std::string decision,
                                      std::optional<std::uint64_t> expected, bool after_phase_b) {
  boost::json::object row;
  row["kind"] = "spend_ceiling_resolved";
  row["decision"] = decision;
  row["breach_id"] = breach_id;
  row["run_id"] = run_id;
  if (expected) row["expected_hops"] = *expected;
  co_await append_system_ledger_row(ctx, project_id, boost::json::serialize(row));
  boost::json::object payload;
  payload["projectId"] = project_id;
  payload["runId"] = run_id;
  payload["breachId"] = breach_id;
  payload["decision"] = decision;
  if (auto sent = events::emit("spend-ceiling-resolved", boost::json::serialize(payload)); !sent)
    QB_WARN(kTarget,
            after_phase_b
                ? "spend ceiling: resolved event emit FAILED after phase B; the resolution STANDS "
                  "and remains queryable through list_pending_spend_ceiling"
                : "spend ceiling: resolved event emit FAILED; the resolution STANDS and remains "
                  "queryable through list_pending_spend_ceiling",
            {"project_id", project_id}, {"error", sent.error().message()});
}

}  // namespace

rt::Task<std::uint64_t> get_project_spend_ceiling(DrainContext ctx, std::string project_id) {
  co_return co_await project_spend_ceiling(std::move(ctx), std::move(project_id));
}

rt::Task<Result<void>> set_project_spend_ceiling(DrainContext ctx, std::string project_id,
                                                 std::uint64_t ceiling_tokens) {
  // The clamp comes before the cast, so the value fits the signed type: 5000000000 is stored as
  // 1000000000.
  const auto stored = static_cast<std::int64_t>(std::min(ceiling_tokens, kMaxSpendCeilingTokens));
  co_return co_await update_project_int(std::move(ctx), std::move(project_id),
                                        "UPDATE projects SET spend_ceiling_tokens = ?1 WHERE id = ?2",
                                        stored, "UPDATE projects.spend_ceiling_tokens: ");
}

// Fills gaps in live memory from the stored snapshot under the lock, then answers from live memory
// alone. If the hydration is refused or fails, the reason is logged and the live read still
// happens.
rt::Task<json::Value> list_pending_spend_ceiling(DrainContext ctx, std::string project_id) {
  auto coordinator = ctx.services.coordinator;
  {
    auto guard = co_await snapshot_coordinator_lock(coordinator, project_id);
    std::optional<Error> failure;
    if (auto refused = guard_pipeline_transition(*coordinator, project_id); !refused) {
      failure = refused.error();
    } else if (!coordinator->snapshot_pool.is_set()) {
      failure = Error(ErrorKind::Unavailable, std::string(kNotInitializedText));
    } else {
      auto loaded = co_await load_pipeline_snapshot_if_seeded(coordinator, project_id);
      if (!loaded) {
        failure = loaded.error();
      } else if (*loaded && ((*loaded)->active_run_id || (*loaded)->spend_ceiling_hold)) {
        const auto& snap = **loaded;
        ctx.services.live->with_entry(project_id, [&](agents::ActivePipeline& e) {
          // Only empty fields are filled, so a run or hold that is already live wins over the
          // stored copy.
          if (!e.active_run_id) e.active_run_id = snap.active_run_id;
          if (!e.spend_ceiling_hold && snap.spend_ceiling_hold) {
            e.spend_ceiling_hold = snap.spend_ceiling_hold;
            // Left as Releasing, a hold just read from the snapshot would have every new decision
            // refused as stale; Held accepts both again. A hold that was already live does not get
            // here, since its release may still be running.
            if (e.spend_ceiling_hold->state == SpendCeilingHoldState::Releasing) {
              QB_WARN(kTarget,
                      "spend ceiling: hydrated a Releasing hold whose process is gone — demoting "
                      "to Held in memory so its hops are re-offered",
                      {"project_id", project_id}, {"breach_id", e.spend_ceiling_hold->breach_id});
              e.spend_ceiling_hold->state = SpendCeilingHoldState::Held;
            }
          }
        });
      }
    }
    if (failure)
      QB_WARN(kTarget, "spend ceiling: read-door hydration failed; reading live memory only",
              {"project_id", project_id}, {"error", failure->message()});
  }
  auto hold = ctx.services.live
                  ->with_existing(project_id,
                                  [](agents::ActivePipeline& e) -> std::optional<SpendCeilingHold> {
                                    if (!e.active_run_id || !e.spend_ceiling_hold) return std::nullopt;
                                    // A hold from another run is not offered: with run B active,
                                    // one raised for run A gives null.
                                    if (e.spend_ceiling_hold->run_id != *e.active_run_id)
                                      return std::nullopt;
                                    // An approved hold has had its answer. A stopped one is still
                                    // listed, because a continue is accepted for it.
                                    if (e.spend_ceiling_hold->state ==
                                        SpendCeilingHoldState::Approved)
                                      return std::nullopt;
                                    return e.spend_ceiling_hold;
                                  })
                  .value_or(std::nullopt);
  if (!hold) co_return json::Value(nullptr);
  // The hold becomes a JSON value by way of its text form; a parse failure gives null, the same
  // answer as no hold.
  auto parsed = json::parse(json::to_string(*hold));
  co_return parsed ? *parsed : json::Value(nullptr);
}

// Copies both values in one with_existing call, so the run id and the count belong to the same
// entry.
std::pair<std::optional<std::string>, std::uint32_t> read_dispatch_odometer(
    agents::DispatcherMap& live, const std::string& project_id) {
  return live
      .with_existing(project_id,
                     [](agents::ActivePipeline& e) {
                       return std::pair{e.active_run_id, e.committed_dispatches};
                     })
      .value_or(std::pair<std::optional<std::string>, std::uint32_t>{std::nullopt, 0});
}

json::Value run_dispatch_odometer(agents::DispatcherMap& live, const std::string& project_id) {
  auto [run, count] = read_dispatch_odometer(live, project_id);
  boost::json::object o;
  if (run)
    o["runId"] = *run;
  else
    o["runId"] = nullptr;
  o["committedDispatches"] = count;
  return o;
}

// Acts on the hold named by run_id and breach_id. Continue takes it from Held or Stopped to
// Releasing, dispatches the work and then settles it as Approved; stop takes it from Held to
// Stopped. A request that does not fit the live state gets notFound or stale as a normal reply,
// whereas an unknown decision or a failed phase A write is an error.
rt::Task<Result<json::Value>> resolve_spend_ceiling(DrainEnv env, AdvanceToNextCard advance,
                                                    std::string project_id, std::string run_id,
                                                    std::string breach_id, std::string decision_in) {
  const std::string decision = normalise_decision(decision_in);
  if (decision != "continue" && decision != "stop")
    co_return fail(ErrorKind::InvalidInput, "unrecognised spend-ceiling decision: " + decision);
  const bool go_on = decision == "continue";
  auto& services = env.ctx.services;
  auto coordinator = services.coordinator;

  // Phase A.
  std::optional<json::Value> early;
  std::optional<SpendCeilingHold> released;
  {
    // Held across both the memory change and the snapshot write, so that another holder of this
    // lock does not act between them.
    auto guard = co_await snapshot_coordinator_lock(coordinator, project_id);
    std::optional<agents::ActivePipeline> saved;
    std::optional<PipelineSnapshotV1> snapshot;
    services.live->with_slot(project_id, [&](std::optional<agents::ActivePipeline>& slot) {
      ShortLockScope rank;
      if (!slot) return early.emplace(outcome("notFound")), false;
      auto& e = *slot;
      if (!e.active_run_id || *e.active_run_id != run_id) return early.emplace(outcome("stale")), false;
      if (!e.spend_ceiling_hold) return early.emplace(outcome("notFound")), false;
      auto& hold = *e.spend_ceiling_hold;
      using S = SpendCeilingHoldState;
      // The breach id keeps an answer to an old prompt off a newer hold. Refusing a continue in
      // Releasing or Approved stops a repeated click from dispatching the same hops twice.
      if (hold.run_id != *e.active_run_id || hold.breach_id != breach_id ||
          (go_on && (hold.state == S::Releasing || hold.state == S::Approved)) ||
          (!go_on && hold.state != S::Held))
        return early.emplace(outcome("stale")), false;
      // Copied before the state changes, since this is what restore puts back.
      saved = e;
      if (go_on) {
        hold.state = S::Releasing;
        // The hold comes due again one full ceiling above the recorded spend: 120 spent under a
        // ceiling of 100 re-arms at 220.
        hold.rearm_at_tokens = saturating_add(hold.spent_tokens, hold.ceiling_tokens);
        // Phase B empties the work in the live hold, so the release reads from this copy.
        released = hold;
      } else {
        // The work stays in the hold, so a later continue can still release it.
        hold.state = S::Stopped;
      }
      snapshot = capture_pipeline_snapshot(e, {});
      return true;
    });
    if (snapshot) {
      // Written before any dispatch: on failure the call returns with the old entry back and no
      // hop started.
      auto written = co_await persist_pipeline_snapshot(coordinator, project_id, std::move(*snapshot));
      if (!written) {
        services.live->restore(project_id, std::move(saved));
        co_return std::unexpected(prefixed(
            "spend ceiling release snapshot write failed; live pipeline restored: ", written.error()));
      }
    }
  }
  if (early || !go_on) {
    co_await resolved_row_and_event(env.ctx, project_id, run_id, breach_id, decision, std::nullopt,
                                    false);
    co_return early ? *early : outcome("stopped");
  }

  // The release, holding no lock.
  const auto* parked = std::get_if<SpendCeilingParked>(&released->work);
  const std::uint64_t expected = parked ? parked->handoffs.size() : 0;
  const std::uint32_t before = read_dispatch_odometer(*services.live, project_id).second;
  json::Value reply;
  if (parked && !parked->handoffs.empty()) {
    std::vector<DrainedHop> hops;
    for (const auto& held : parked->handoffs) hops.push_back(from_snapshot_handoff(held));
    co_await spawn_drained_handoffs(env, project_id, std::move(hops));
    const std::uint32_t after = read_dispatch_odometer(*services.live, project_id).second;
    // Measures what the odometer gained, not what was handed over. With 3 hops expected and a move
    // from 4 to 6, started is 2 and the outcome is partiallyDispatched. A count that fell gives 0
    // instead of a wrapped unsigned value.
    const std::uint64_t started = after > before ? after - before : 0;
    const std::string_view name = started == expected  ? "resumed"
                                  : started < expected ? "partiallyDispatched"
                                                       : "overCounted";
    reply = counted(name, "released", expected, "started", started);
  } else if (parked) {
    // A parked hold with an empty list has nothing to start; without this branch 0 of 0 would be
    // reported as resumed.
    reply = counted("workLost", "expected", 0, "released", 0);
  } else {
    // An empty advance counts as not held. The flag only picks the reason text below; whether the
    // run resumed is judged by the odometer.
    const bool held_by_gate = advance ? co_await advance(project_id) : false;
    const std::uint32_t after = read_dispatch_odometer(*services.live, project_id).second;
    if (after > before) {
      boost::json::object o;
      o["outcome"] = "resumedBoundary";
      o["started"] = after - before;
      reply = o;
    } else {
      boost::json::object o;
      o["outcome"] = "boundaryDeclined";
      o["reason"] = held_by_gate ? "the run is held by another gate" : "no ready card to continue";
      reply = o;
    }
  }

  // Phase B: settle, unless a newer breach replaced the hold meanwhile.
  {
    auto guard = co_await snapshot_coordinator_lock(coordinator, project_id);
    std::optional<agents::ActivePipeline> saved;
    std::optional<PipelineSnapshotV1> snapshot;
    services.live->with_existing(project_id, [&](agents::ActivePipeline& e) {
      ShortLockScope rank;
      // The lock was free during the release, so another breach may have replaced the hold;
      // matching the id leaves that one and its work alone.
      if (!e.spend_ceiling_hold || e.spend_ceiling_hold->breach_id != breach_id) return false;
      saved = e;
      e.spend_ceiling_hold->state = SpendCeilingHoldState::Approved;
      // Drops the hops already handed over, so the settled hold cannot offer them again.
      e.spend_ceiling_hold->work = SpendCeilingBoundary{};
      snapshot = capture_pipeline_snapshot(e, {});
      return true;
    });
    if (snapshot) {
      auto written = co_await persist_pipeline_snapshot(coordinator, project_id, std::move(*snapshot));
      if (!written) {
        // The work is already out, so the failure is logged and the caller still gets the
        // release's outcome.
        services.live->restore(project_id, std::move(saved));
        QB_WARN(kTarget,
                "spend ceiling: phase-B settle write FAILED after the work was already dispatched; "
                "the hold may re-offer hops that already started",
                {"project_id", project_id},
                {"error", prefixed("spend ceiling phase-B settle write failed; live pipeline "
                                   "restored: ",
                                   written.error())
                              .message()});
      }
    }
  }
  co_await resolved_row_and_event(env.ctx, project_id, run_id, breach_id, decision, expected, true);
  co_return reply;
}

// Without app state or a pool registry the setting reads as off.
rt::Task<bool> get_project_milestone_autocontinue(DrainContext ctx, std::string project_id) {
  if (!ctx.app) co_return false;
  std::shared_ptr<const db::PoolRegistry> registry = ctx.app->get<db::PoolRegistry>();
  if (!registry) co_return false;
  co_return co_await course::read_milestone_boundary_autocontinue(registry, std::move(project_id));
}

rt::Task<Result<void>> set_project_milestone_autocontinue(DrainContext ctx, std::string project_id,
                                                          bool enabled) {
  co_return co_await update_project_int(
      std::move(ctx), std::move(project_id),
      "UPDATE projects SET milestone_boundary_autocontinue = ?1 WHERE id = ?2", enabled ? 1 : 0,
      "UPDATE projects.milestone_boundary_autocontinue: ");
}

}  // namespace qb::pipeline::drain

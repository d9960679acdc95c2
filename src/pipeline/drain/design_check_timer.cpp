/*
 * Holds at most one design check per project and lets a detached timer and a renderer capture
 * compete for it. park_design_check stores the hop and returns a generation, which the caller then
 * gives to start_design_check_fallback_timer. Both sides take the hop by swapping the slot for
 * nullopt inside one map callback, so whichever comes second finds it empty. If the timer wins, it
 * records a trace and sends the hop back through the drain.
 */
#include "pipeline/drain/design_check_timer.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "core/decision_trace/decision_trace.h"
#include "log/log.h"
#include "pipeline/drain/handoff_drain.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline::drain {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents";

// The callback is optional. It is told of both outcomes, with fell_back true just when the timer
// ran the check itself.
void tell_done(const DrainEnv& env, const std::string& project_id, std::uint64_t generation,
               bool fell_back) {
  if (env.timer_done) env.timer_done({project_id, generation, fell_back});
}

// Parameters are taken by value because the coroutine runs detached and outlives its caller;
// references would dangle after the sleep.
rt::Task<void> design_check_fallback(DrainEnv env, std::string project_id,
                                     std::uint64_t generation, rt::Clock::time_point deadline) {
  co_await env.clock->sleep_until(deadline);
  auto taken = env.ctx.services.live
                   ->with_existing(project_id,
                                   [generation](agents::ActivePipeline& e) {
                                     std::optional<DrainedHop> out;
                                     // Checks the generation and empties the slot in the same
                                     // visit. If hold 1 is replaced by hold 2, timer 1 sees 2
                                     // instead of 1 and leaves the hop for timer 2.
                                     if (e.design_check_park_generation == generation)
                                       out = std::exchange(e.design_check_park, std::nullopt);
                                     return out;
                                   })
                   .value_or(std::nullopt);
  // Covers a project without an entry, an emptied slot and a newer hold alike; in each case the
  // timer has nothing to run.
  if (!taken) {
    QB_DEBUG(kTarget,
             "design-check fallback timer: park already cleared (renderer kick won, or "
             "superseded) — no fallback needed",
             {"project_id", project_id});
    tell_done(env, project_id, generation, false);
    co_return;
  }
  QB_WARN(kTarget,
          fmt::format("design-check fallback timer: no renderer capture arrived within {}ms — "
                      "spawning the TEXT-ONLY Designer CHECK so the UI gate is not silently "
                      "skipped",
                      std::chrono::duration_cast<std::chrono::milliseconds>(kDesignCheckFallbackWait)
                          .count()),
          {"project_id", project_id});
  boost::json::object trace;
  trace["rule"] = "design_check_hop";
  trace["project_id"] = project_id;
  trace["decision"] = "design_check_text_fallback";
  trace["path"] = "fallback_timer";
  decision_trace::record_decision_trace("handoff", trace);
  std::vector<DrainedHop> hops;
  hops.push_back(std::move(*taken));
  // Awaited, so completion is reported after the drain call has returned.
  co_await spawn_drained_handoffs_impl(env, project_id, std::move(hops), true);
  tell_done(env, project_id, generation, true);
}

}  // namespace

std::uint64_t park_design_check(agents::DispatcherMap& live, const std::string& project_id,
                                const DrainedHop& hop) {
  return live.with_entry(project_id, [&](agents::ActivePipeline& e) {
    // The number rises with each hold and is not reset when the slot empties, so an old timer
    // cannot mistake a later hold for its own.
    e.design_check_park_generation += 1;
    e.design_check_park = hop;
    return e.design_check_park_generation;
  });
}

// Leaves the generation alone. A timer that wakes afterwards still matches it but finds nullopt in
// the slot, and so does nothing.
std::optional<DrainedHop> take_design_check_park(agents::DispatcherMap& live,
                                                 const std::string& project_id) {
  return live.with_existing(project_id, [](agents::ActivePipeline& e) {
               return std::exchange(e.design_check_park, std::nullopt);
             }).value_or(std::nullopt);
}

void start_design_check_fallback_timer(const DrainEnv& env, const std::string& project_id,
                                       std::uint64_t generation) {
  // The wait runs from the hold, not from whenever the detached task first runs.
  const auto deadline = env.clock->now() + kDesignCheckFallbackWait;
  rt::spawn_detached("design-check fallback timer",
                     design_check_fallback(env, project_id, generation, deadline));
}

}  // namespace qb::pipeline::drain

/*
 * Runs a project's landing pass and, when it landed something, gives the held hops another chance
 * to start. The count returned by the pass decides whether the re-drain happens. The re-drain
 * reads which hops are queued, works out their readiness, lets the bounds pick from the live entry
 * and passes the result to a detached task. The rest builds and sends the integration event and
 * looks up the registered services.
 */
#include "pipeline/lane_flush.h"

#include <iterator>
#include <utility>
#include <vector>

#include "core/events/emit.h"
#include "log/log.h"
#include "pipeline/landing/landing_pass.h"
#include "util/json/write.h"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::lane_integrate";

}  // namespace

std::string parallel_integration_json(std::string_view project_id, std::string_view card_id,
                                      std::string_view status,
                                      const std::optional<std::string>& detail) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("projectId");
  w.string(project_id);
  w.key("cardId");
  w.string(card_id);
  w.key("status");
  w.string(status);
  // The key is written even without a detail, so a receiver finds the same four keys in each
  // event.
  w.key("detail");
  if (detail)
    w.string(*detail);
  else
    w.null();
  w.end_object();
  return out;
}

void emit_parallel_integration(const std::string& project_id, const std::string& card_id,
                               const std::string& status, const std::optional<std::string>& detail) {
  auto sent = events::emit(kParallelIntegrationEvent,
                           parallel_integration_json(project_id, card_id, status, detail));
  if (!sent)
    QB_WARN(kTarget, "emit_parallel_integration failed (non-fatal)", {"project_id", project_id},
            {"card_id", card_id}, {"error", sent.error().message()});
}

std::shared_ptr<landing::LandingServices> app_landing_services(const ManagedState& app) {
  return app.get<landing::LandingServices>();
}

rt::Task<void> lane_integration_flush_pass(drain::DrainEnv env,
                                           std::shared_ptr<landing::LandingServices> landing,
                                           std::string project_id, std::string trigger) {
  if (!landing) {
    QB_DEBUG(kTarget, "lane integrate: no landing services registered; flush pass skipped",
             {"project_id", project_id}, {"trigger", trigger});
    co_return;
  }
  // The landing lock is held for the flush only.
  const std::uint64_t landed =
      co_await landing::lane_integration_flush(std::move(landing), project_id, trigger);
  // With nothing landed, no dependency was newly met by this pass, so a re-drain would have no new
  // reason to release a hop.
  if (landed == 0) co_return;
  co_await redrain_after_landing(std::move(env), std::move(project_id));
}

rt::Task<void> redrain_after_landing(drain::DrainEnv env, std::string project_id) {
  auto live = env.ctx.services.live;
  // The map and the bounds are used below without a further check, so this test has to come first.
  if (!env.agents || !live || !env.bounds) co_return;
  // A project without a live entry counts as having an empty queue, and asking does not create
  // one.
  const bool queued =
      live->with_existing(project_id, [](agents::ActivePipeline& e) { return !e.queue.empty(); })
          .value_or(false);
  if (!queued) co_return;
  auto pairs = drain::queued_hop_targets(*live, project_id);
  drain::ReadinessSnapshot readiness =
      co_await drain::card_dispatch_ready(env.ctx, project_id, pairs);
  auto bounds = env.bounds;
  // The readiness was awaited outside the map's lock, so the entry may have changed or gone since.
  // The bounds therefore work on the entry as it is now, and a dropped entry releases nothing.
  std::vector<agents::QueuedHandoff> released =
      live->with_existing(project_id,
                          [&](agents::ActivePipeline& e) { return bounds(e, readiness); })
          .value_or(std::vector<agents::QueuedHandoff>{});
  if (released.empty()) {
    // The terminal park of a queue nothing releases belongs to the phase
    // pause, which is not part of this build: the hops stay queued.
    QB_INFO(kTarget,
            "lane integrate: re-drain after landing released nothing; the queued hops stay held",
            {"project_id", project_id});
    co_return;
  }
  QB_INFO(kTarget, "lane integrate: landed work released held hops; draining them",
          {"project_id", project_id}, {"released", released.size()});
  std::vector<drain::DrainedHop> hops(std::make_move_iterator(released.begin()),
                                      std::make_move_iterator(released.end()));
  // Nothing waits for this task, so it is handed the environment, the id and the hops by move
  // instead of references to locals that end here.
  rt::spawn_detached("landing re-drain",
                     drain::spawn_drained_handoffs(std::move(env), std::move(project_id),
                                                   std::move(hops)));
}

}  // namespace qb::pipeline

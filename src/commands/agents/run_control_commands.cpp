/*
 * Bridges the front end's run-control commands to the pipeline domain. Each handler builds the
 * context its domain call needs, forwards the arguments and returns the result unchanged. There
 * are two ways to build that context: context_of resolves the pipeline services and can fail,
 * while settings such as the spend ceiling and milestone autocontinue use a DrainContext with
 * empty services. Card repair needs neither and takes just the pool registry, with the agent state
 * where the call asks for it.
 */
#include "commands/agents/run_control_commands.h"

#include "agents/input/delivery.h"
#include "pipeline/card_reconcile.h"
#include "pipeline/drain/spend_ceiling_commands.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::commands {

namespace {

// Fails when the pipeline services cannot be resolved, and the commands that call it then end with
// that same error before any domain work starts.
Result<pipeline::drain::DrainContext> context_of(const cmd::AppHandle& app) {
  ASSIGN_OR_RETURN(pipeline::PipelineServices services, pipeline::pipeline_services(app.state()));
  // services is moved because this is its last use; the app state goes in first, following the
  // field order of DrainContext.
  return pipeline::drain::DrainContext{agents::delivery::shared_state(app), std::move(services)};
}

}  // namespace

rt::Task<Result<std::uint64_t>> get_project_spend_ceiling_command(cmd::AppHandle app,
                                                                  std::string project_id) {
  // The services stay empty, so this command does not depend on pipeline_services and cannot fail
  // on it. A domain function called this way must work from the app state alone; one that reads
  // services.live needs context_of instead.
  pipeline::drain::DrainContext ctx{agents::delivery::shared_state(app), {}};
  co_return co_await pipeline::drain::get_project_spend_ceiling(std::move(ctx),
                                                                std::move(project_id));
}

rt::Task<Result<void>> set_project_spend_ceiling_command(cmd::AppHandle app, std::string project_id,
                                                         std::uint64_t ceiling_tokens) {
  // Same context as the getter, so reading and writing the ceiling have the same needs.
  pipeline::drain::DrainContext ctx{agents::delivery::shared_state(app), {}};
  co_return co_await pipeline::drain::set_project_spend_ceiling(std::move(ctx),
                                                                std::move(project_id),
                                                                ceiling_tokens);
}

rt::Task<Result<json::Value>> list_pending_spend_ceiling_command(cmd::AppHandle app,
                                                                 std::string project_id) {
  CO_ASSIGN_OR_RETURN(pipeline::drain::DrainContext ctx, context_of(app));
  co_return co_await pipeline::drain::list_pending_spend_ceiling(std::move(ctx),
                                                                 std::move(project_id));
}

rt::Task<Result<json::Value>> resolve_spend_ceiling_command(cmd::State<agents::AgentState> agents,
                                                            cmd::AppHandle app,
                                                            std::string project_id,
                                                            std::string run_id,
                                                            std::string breach_id,
                                                            std::string decision) {
  CO_ASSIGN_OR_RETURN(pipeline::drain::DrainContext ctx, context_of(app));
  // Only ctx.app goes into the environment. The context_of call above still matters: without
  // resolvable services the command stops before the decision is acted on.
  auto env = pipeline::drain::default_drain_env(ctx.app, agents.shared());
  // Passed on default-constructed: this command adds no setup of its own to the advance step.
  pipeline::drain::AdvanceToNextCard advance;
  co_return co_await pipeline::drain::resolve_spend_ceiling(
      std::move(env), std::move(advance), std::move(project_id), std::move(run_id), std::move(breach_id),
      std::move(decision));
}

rt::Task<Result<json::Value>> run_dispatch_odometer_command(cmd::AppHandle app,
                                                            std::string project_id) {
  CO_ASSIGN_OR_RETURN(pipeline::drain::DrainContext ctx, context_of(app));
  // A plain call with no co_await. The reference to *live stays valid because ctx lives in this
  // coroutine's frame until the call has returned.
  co_return pipeline::drain::run_dispatch_odometer(*ctx.services.live, project_id);
}

rt::Task<Result<bool>> get_project_milestone_autocontinue_command(cmd::AppHandle app,
                                                                  std::string project_id) {
  pipeline::drain::DrainContext ctx{agents::delivery::shared_state(app), {}};
  co_return co_await pipeline::drain::get_project_milestone_autocontinue(std::move(ctx),
                                                                         std::move(project_id));
}

rt::Task<Result<void>> set_project_milestone_autocontinue_command(cmd::AppHandle app,
                                                                  std::string project_id,
                                                                  bool enabled) {
  pipeline::drain::DrainContext ctx{agents::delivery::shared_state(app), {}};
  co_return co_await pipeline::drain::set_project_milestone_autocontinue(
      std::move(ctx), std::move(project_id), enabled);
}

rt::Task<Result<pipeline::RunningRoleTurnSnapshot>> list_running_role_turns_command(
    cmd::AppHandle app, std::string project_id) {
  CO_ASSIGN_OR_RETURN(pipeline::drain::DrainContext ctx, context_of(app));
  // The snapshot is taken in one synchronous call, so this coroutine does not suspend while it is
  // being built.
  co_return pipeline::running_role_turn_snapshot(*ctx.services.live, project_id);
}

rt::Task<Result<pipeline::ProjectHealthView>> project_health_read_command(cmd::AppHandle app,
                                                                          std::string project_id) {
  CO_ASSIGN_OR_RETURN(pipeline::drain::DrainContext ctx, context_of(app));
  // The app state may be null here, and then a null registry is passed on for project_health_read
  // to deal with, rather than an error returned at this point.
  auto registry = ctx.app ? ctx.app->get<db::PoolRegistry>() : nullptr;
  // live is handed over as the pointer itself, not dereferenced as in the synchronous calls, since
  // this callee is awaited.
  co_return co_await pipeline::project_health_read(std::move(registry), ctx.services.live,
                                                   std::move(project_id));
}

namespace {

// Gives null both when there is no app state and when the state holds no registry, so callers
// cannot tell the two apart and pass the null on.
std::shared_ptr<const db::PoolRegistry> registry_of(const cmd::AppHandle& app) {
  auto state = agents::delivery::shared_state(app);
  return state ? state->get<db::PoolRegistry>() : nullptr;
}

}  // namespace

rt::Task<Result<std::uint64_t>> accept_wedged_cards_command(cmd::AppHandle app,
                                                            std::string project_id) {
  co_return co_await pipeline::accept_wedged_cards(registry_of(app), std::move(project_id));
}

rt::Task<Result<std::uint64_t>> course_reconcile_orphaned_awaiting_command(
    cmd::AppHandle app, cmd::State<agents::AgentState> agents, std::string project_id) {
  // The agent state is given as a shared handle, so the awaited work does not rest on this
  // handler's own parameter.
  co_return co_await pipeline::course_reconcile_orphaned_awaiting(
      agents.shared(), registry_of(app), std::move(project_id));
}

rt::Task<Result<std::uint64_t>> course_reconcile_orphaned_doing_command(
    cmd::AppHandle app, cmd::State<agents::AgentState> agents, std::string project_id) {
  co_return co_await pipeline::course_reconcile_orphaned_doing(agents.shared(), registry_of(app),
                                                               std::move(project_id));
}

}  // namespace qb::commands

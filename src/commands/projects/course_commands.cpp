#include "commands/projects/course_commands.h"

#include "board/materialize.h"
#include "core/managed_state.h"

namespace qb::course {

rt::Task<Result<void>> course_materialize_plan_command(cmd::AppHandle app, std::string project_id,
                                                       std::string phases_json) {
  auto registry = app.state().get<db::PoolRegistry>();
  if (!registry) co_return fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  auto outcome =
      co_await course_materialize_plan(registry, app.state().get<agents::DispatcherMap>(),
                                       std::move(project_id), std::move(phases_json));
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return Result<void>{};
}

}  // namespace qb::course

#include "commands/project/git_save.h"

#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "workspace/git/save_to_history.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::commands {

rt::Task<Result<json::Value>> workspace_save_to_history(cmd::AppHandle app,
                                                        std::string project_id,
                                                        std::string message,
                                                        std::vector<std::string> paths) {
  co_return co_await workspace_git::workspace_save_to_history(
      app.state().get<gsd::GsdAdmission>(), app.state().get<db::PoolRegistry>(),
      std::move(project_id), std::move(message), std::move(paths));
}

}  // namespace qb::commands

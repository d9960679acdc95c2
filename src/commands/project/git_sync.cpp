/*
 * Fetches the managed state each git command needs from the app handle and forwards the call to
 * workspace_git, answering its JSON or its error unchanged. Pushing, pulling, committing and
 * publishing pass both the admission state and the pool registry; reading the status, reading the
 * repository and binding it pass the registry alone. Push and pull exist twice, once for the
 * footer and once for the drawer.
 */
#include "commands/project/git_sync.h"

#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "workspace/git/footer_sync.h"
#include "workspace/git/git_sync.h"
#include "workspace/git/publish_origin.h"
#include "workspace/git/quick_commit.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::commands {

rt::Task<Result<json::Value>> git_push(cmd::AppHandle app, std::string project_id) {
  // Awaiting inside the co_return keeps the temporaries made for the arguments alive until the
  // work has finished. Pull makes the same call and differs only in its direction.
  co_return co_await workspace_git::git_footer_command(
      app.state().get<gsd::GsdAdmission>(), app.state().get<db::PoolRegistry>(),
      std::move(project_id), workspace_git::SyncDirection::Push);
}

rt::Task<Result<json::Value>> git_pull(cmd::AppHandle app, std::string project_id) {
  co_return co_await workspace_git::git_footer_command(
      app.state().get<gsd::GsdAdmission>(), app.state().get<db::PoolRegistry>(),
      std::move(project_id), workspace_git::SyncDirection::Pull);
}

rt::Task<Result<json::Value>> git_sync_status(cmd::AppHandle app, std::string project_id) {
  // The workspace_git qualifier matters: this command has the same name, and an unqualified call
  // would find it first.
  co_return co_await workspace_git::git_sync_status(app.state().get<db::PoolRegistry>(),
                                                    std::move(project_id));
}

rt::Task<Result<json::Value>> git_quick_commit(cmd::AppHandle app, std::string project_id,
                                               std::string message) {
  co_return co_await workspace_git::git_quick_commit(app.state().get<gsd::GsdAdmission>(),
                                                     app.state().get<db::PoolRegistry>(),
                                                     std::move(project_id), std::move(message));
}

rt::Task<Result<json::Value>> git_publish_origin(cmd::AppHandle app, std::string project_id,
                                                 std::string https_url, std::string branch) {
  // https_url and branch are both strings, so their order here has to follow the callee's
  // parameters.
  co_return co_await workspace_git::git_publish_origin(
      app.state().get<gsd::GsdAdmission>(), app.state().get<db::PoolRegistry>(),
      std::move(project_id), std::move(https_url), std::move(branch));
}

// Unlike git_push, this calls git_sync directly, and so states for itself what the footer command
// does not ask for: the Drawer as caller, an empty optional and the app's footer setup. The
// drawer's pull must keep the same arguments apart from the direction.
rt::Task<Result<json::Value>> workspace_git_push(cmd::AppHandle app, std::string project_id) {
  co_return co_await workspace_git::git_sync(
      app.state().get<gsd::GsdAdmission>(), app.state().get<db::PoolRegistry>(),
      std::move(project_id), workspace_git::SyncDirection::Push, workspace_git::SyncCaller::Drawer,
      std::nullopt, workspace_git::app_footer_setup());
}

rt::Task<Result<json::Value>> workspace_git_pull(cmd::AppHandle app, std::string project_id) {
  co_return co_await workspace_git::git_sync(
      app.state().get<gsd::GsdAdmission>(), app.state().get<db::PoolRegistry>(),
      std::move(project_id), workspace_git::SyncDirection::Pull, workspace_git::SyncCaller::Drawer,
      std::nullopt, workspace_git::app_footer_setup());
}

rt::Task<Result<json::Value>> workspace_git_repo_read(cmd::AppHandle app, std::string project_id) {
  co_return co_await workspace_git::workspace_git_repo_read(app.state().get<db::PoolRegistry>(),
                                                            std::move(project_id));
}

rt::Task<Result<json::Value>> workspace_git_bind_repo(cmd::AppHandle app, std::string project_id,
                                                      std::string expected) {
  // The expected value is handed on as received; any comparison with it is left to the callee.
  co_return co_await workspace_git::workspace_git_bind_repo(
      app.state().get<db::PoolRegistry>(), std::move(project_id), std::move(expected));
}

}  // namespace qb::commands

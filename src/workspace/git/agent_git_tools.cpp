/*
 * Builds the two functions behind an agent's git tools: binding, which tells what repository,
 * branch and commit a project folder is on, and sync, which pulls or pushes it. Both hand the work
 * to coroutines and ask setup for the settings when they run, not when the tools are made. What
 * was approved travels in the sync request and reaches git_sync as a target.
 */
#include "workspace/git/agent_git_tools.h"

#include <utility>

#include "history/git/current_branch.h"
#include "history/root_owner/root_owner.h"
#include "util/git_cmd/git_runner.h"
#include "util/git_cmd/github_remote.h"
#include "workspace/git/git_sync.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace_git {

namespace fs = std::filesystem;

namespace {

// Without a registry or a project folder there is no binding at all. An origin or HEAD lookup that
// fails only leaves its member unset, so a partial binding can come back.
rt::Task<std::optional<capability::RepositoryBinding>> read_binding(
    std::shared_ptr<const db::PoolRegistry> registry, FooterSetupSource setup,
    std::string project_id) {
  if (!registry) co_return std::nullopt;
  auto lookup = [project_id](db::PoolHandle pool) {
    return worktree::project_registered_path(std::move(pool), project_id);
  };
  auto folder = co_await db::acquire_db_conn_with_backoff(registry, project_id, "git_tool", lookup);
  if (!folder) co_return std::nullopt;
  capability::RepositoryBinding binding;
  auto context = std::make_shared<git::net::GitNetContext>();
  context->mode = git::net::EnvMode::Strict;
  auto origin = co_await git::net::github_origin(*folder, context, false);
  if (origin) binding.current_repo = origin->full_name;
  if (auto store = setup().store_file) binding.recorded_repo = read_binding_file(*store, project_id);
  binding.branch = co_await git_branch::current_branch(*folder);
  // With --verify git fails when HEAD names no commit yet, so commit stays unset in a repository
  // without commits.
  std::vector<std::string> args{"rev-parse", "-q", "--verify", "HEAD"};
  auto head = co_await git::run_git(git::git_command(*folder, std::move(args)),
                                    std::chrono::seconds(30));
  if (head && head->success()) binding.commit = git::first_line_trimmed(head->stdout_bytes);
  co_return binding;
}

rt::Task<boost::json::value> run_sync(std::shared_ptr<gsd::GsdAdmission> admission,
                                      std::shared_ptr<const db::PoolRegistry> registry,
                                      FooterSetupSource setup, capability::GitToolRequest request) {
  // An approval without a branch gives no target. A missing repo or commit becomes an empty
  // string: branch main alone gives {main, "", ""}.
  std::optional<ApprovedTarget> target;
  if (request.approved && request.approved->branch)
    target = ApprovedTarget{.branch = *request.approved->branch,
                            .repo = request.approved->current_repo.value_or(""),
                            .head = request.approved->commit.value_or("")};
  const SyncDirection direction = request.push ? SyncDirection::Push : SyncDirection::Pull;
  co_return co_await git_sync(std::move(admission), std::move(registry),
                              std::move(request.project_id), direction, SyncCaller::Agent,
                              std::move(target), setup());
}

}  // namespace

capability::GitTools agent_git_tools(std::shared_ptr<gsd::GsdAdmission> admission,
                                     std::shared_ptr<const db::PoolRegistry> registry,
                                     FooterSetupSource setup) {
  capability::GitTools tools;
  // The lambdas keep their own copies and are not coroutines themselves. The coroutines take their
  // arguments by value into their own frame, so a started task does not depend on the lambda that
  // made it.
  tools.binding = [registry, setup](std::string project_id) {
    return read_binding(registry, setup, std::move(project_id));
  };
  tools.sync = [admission, registry, setup](capability::GitToolRequest request) {
    return run_sync(admission, registry, setup, std::move(request));
  };
  return tools;
}

}  // namespace qb::workspace_git

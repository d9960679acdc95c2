/*
 * Asks git for the branch HEAD names and gives the answer in three strengths. current_branch turns
 * every failure into none, branch_for_sync turns none into a Conflict error, and
 * project_current_branch first finds the project's folder in the database.
 */
#include "history/git/current_branch.h"

#include <chrono>
#include <utility>
#include <vector>

#include "history/root_owner/root_owner.h"
#include "util/git_cmd/git_runner.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git_branch {

rt::Task<std::optional<std::string>> current_branch(std::filesystem::path folder) {
  std::vector<std::string> args{"symbolic-ref", "--short", "HEAD"};
  process::Command command = git::git_command(folder, std::move(args));
  auto ran = co_await git::run_git(std::move(command), std::chrono::seconds(30));
  // On a detached HEAD symbolic-ref exits with an error, so that case ends here together with a
  // git that could not run.
  if (!ran || !ran->success()) co_return std::nullopt;
  // Git ends the name with a line feed, which is taken off: "main\n" becomes "main".
  std::string name = process::repair_utf8(ran->stdout_bytes);
  while (name.ends_with('\n') || name.ends_with('\r')) name.pop_back();
  if (name.empty()) co_return std::nullopt;
  co_return name;
}

rt::Task<Result<std::string>> branch_for_sync(std::filesystem::path folder) {
  auto name = co_await current_branch(std::move(folder));
  if (!name) co_return fail(ErrorKind::Conflict, std::string(kNoSyncBranchText));
  co_return std::move(*name);
}

rt::Task<Result<std::optional<std::string>>> project_current_branch(
    cmd::State<db::PoolRegistry> db, std::string project_id) {
  auto lookup = [project_id](db::PoolHandle pool) {
    return worktree::project_registered_path(std::move(pool), project_id);
  };
  std::shared_ptr<const db::PoolRegistry> registry = db.shared();
  auto folder = co_await db::acquire_db_conn_with_backoff(registry, project_id,
                                                          "project_current_branch", lookup);
  if (!folder) {
    // The opening words of the message are all that tells an unknown project from other lookup
    // errors here. If that text changes, the null answer turns into a failure.
    if (folder.error().message().starts_with("project not found"))
      co_return std::optional<std::string>();
    co_return std::unexpected(std::move(folder).error());
  }
  auto name = co_await current_branch(std::move(*folder));
  co_return name;
}

}  // namespace qb::git_branch

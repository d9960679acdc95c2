/*
 * Turns a request into a folder by running root_owner_for_view on a database pool found in the
 * managed state. The plain lookup leaves retries to the shared backoff helper, while the
 * verification lookup runs its own loop, because it must also recognise a time-out that arrives as
 * text inside a refusal. A refusal that is not a time-out leads to the git test, which goes back
 * through the plain lookup for the registered folder. Its answer decides between passing the
 * refusal on and skipping the check.
 */
#include "history/root_owner/root_owner_lookups.h"

#include <chrono>
#include <utility>
#include <vector>

#include "log/log.h"
#include "util/git_cmd/git_runner.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::worktree {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::root_owner";
constexpr std::size_t kGitErrorBytes = 500;

// A null app and an app without a registry give the same Unavailable error, so callers test one
// result before they dereference the pointer.
Result<std::shared_ptr<const db::PoolRegistry>> registry_of(
    const std::shared_ptr<const ManagedState>& app) {
  std::shared_ptr<const db::PoolRegistry> registry;
  if (app) registry = app->get<db::PoolRegistry>();
  if (!registry) return fail(ErrorKind::Unavailable, std::string(kPoolRegistryMissingText));
  return registry;
}

rt::Task<Result<fs::path>> resolve_with(std::shared_ptr<const db::PoolRegistry> registry,
                                        RootOwnerRequest request, db::BackoffSleep sleep) {
  // The id and the job name are taken out first, because the next statement moves the request into
  // the lambda.
  const std::string project_id = request.project_id;
  const std::string job(view_root_kind_name(request.kind));
  // The captured request is const inside the lambda, so each attempt passes on a copy and a retry
  // starts from the same values.
  auto op = [request = std::move(request)](db::PoolHandle pool) {
    return root_owner_for_view(std::move(pool), request);
  };
  co_return co_await db::acquire_db_conn_with_backoff(std::move(registry), project_id, job,
                                                      std::move(op), std::move(sleep));
}

bool timed_out(const Error& error) {
  return db::is_pool_timeout(error) || error.message().find("pool timed out") != std::string::npos;
}

}  // namespace

rt::Task<Result<fs::path>> resolve_root_owner(std::shared_ptr<const ManagedState> app,
                                              RootOwnerRequest request, db::BackoffSleep sleep) {
  auto registry = registry_of(app);
  if (!registry) co_return std::unexpected(std::move(registry).error());
  co_return co_await resolve_with(std::move(*registry), std::move(request), std::move(sleep));
}

rt::Task<VerificationView> verification_view_root_owner(std::shared_ptr<const ManagedState> app,
                                                        std::string project_id,
                                                        std::optional<std::string> folder,
                                                        std::optional<std::string> card_id,
                                                        std::optional<std::string> asking_seat,
                                                        db::BackoffSleep sleep) {
  auto registry = registry_of(app);
  if (!registry) co_return VerificationView{VerificationOutcome::Failed, {}, registry.error().message()};
  // The card id is copied, not moved, because the skip log further down still reads it.
  const RootOwnerRequest request{.project_id = project_id,
                                 .kind = ViewRootKind::VerificationView,
                                 .explicit_path = std::move(folder),
                                 .bound_card_id = card_id,
                                 .asking_seat = std::move(asking_seat)};
  auto op = [request](db::PoolHandle pool) { return root_owner_for_view(std::move(pool), request); };
  // The resolution folds a failed board read into its refusal, so the
  // time-out is found by its text, not only by its kind.
  std::string refusal;
  for (int attempt = 1;; ++attempt) {
    auto root = co_await db::with_app_db_pool(**registry, op);
    if (root) co_return VerificationView{VerificationOutcome::Resolved, std::move(*root), {}};
    refusal = root.error().message();
    // Only a time-out is worth another try; any other error goes straight to the git test below.
    if (!timed_out(root.error())) break;
    if (attempt == db::kBackoffMaxAttempts)
      co_return VerificationView{VerificationOutcome::Refused, {}, std::move(refusal)};
    QB_WARN(db::kPoolLogTarget, db::kPoolRetryWarning, {"project_id", project_id},
            {"job", view_root_kind_name(ViewRootKind::VerificationView)}, {"attempt", attempt},
            {"max_attempts", db::kBackoffMaxAttempts});
    // The wait grows with the attempt number: 200 ms after the first, 400 ms after the second.
    co_await sleep(std::chrono::milliseconds(200 * attempt));
  }
  if (!co_await project_has_no_git_repository(app, project_id))
    co_return VerificationView{VerificationOutcome::Refused, {}, std::move(refusal)};
  QB_INFO(kTarget,
          "root_owner: the verification view refused and this project has no git repository; "
          "SKIPPING the check rather than returning a refusal nobody can act on",
          {"project_id", project_id}, {"card_id", card_id.value_or("(none)")},
          {"refusal", refusal});
  co_return VerificationView{VerificationOutcome::Skipped, {}, std::string(kNoGitSkipSentence)};
}

rt::Task<bool> project_has_no_git_repository(std::shared_ptr<const ManagedState> app,
                                             std::string project_id) {
  // The kind stays at its default, ProjectIdentity, so git is asked about the registered folder
  // and not the asking turn's own.
  RootOwnerRequest identity{.project_id = project_id};
  auto root = co_await resolve_root_owner(std::move(app), std::move(identity));
  if (!root) co_return false;
  std::vector<std::string> args{"status", "--porcelain"};
  auto command = git::git_command(*root, std::move(args));
  auto run = co_await git::run_git(std::move(command), std::chrono::seconds(30));
  // Git uses 128 for fatal errors in general, so the status alone proves nothing and the message
  // is checked too.
  if (!run || run->status != 128) co_return false;
  // Only the first 500 bytes are searched, in lower case; substr accepts a shorter text, even an
  // empty one.
  const std::string head = ascii_lower(std::string_view(run->stderr_bytes).substr(0, kGitErrorBytes));
  co_return head.find("not a git repository") != std::string::npos;
}

}  // namespace qb::worktree

/*
 * Runs a project's pull or push and turns the outcome into a JSON answer, and reads or sets the
 * GitHub repository on record for a project. A sync goes through the folder lookup, the check for
 * an unfinished git operation, the admission lease and then the pull or push flow; each exit gives
 * a body for the caller and a decision word for the trace. The repository on record lives in the
 * app's store file: it is read before the flow, because the flow works against it, and written
 * after a successful drawer sync or by an explicit bind.
 */
#include "workspace/git/git_sync.h"

#include <boost/json/object.hpp>

#include <utility>

#include "agents/agent_text.h"
#include "core/decision_trace/decision_trace.h"
#include "gsd/admission_lease.h"
#include "history/git/current_branch.h"
#include "history/root_owner/root_owner.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/git_cmd/drawer_status.h"
#include "util/git_cmd/github_remote.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace_git {

namespace fs = std::filesystem;
namespace json = boost::json;
using git::net::SyncFailure;
using Kind = SyncFailure::Kind;

namespace {

// The body goes to the caller and the decision only to the trace, so the two may differ: a refused
// lease tells the caller "stageRunning" and the trace "refused".
struct Answer {
  json::object body;
  std::string decision;
};

Answer refusal(std::string_view error, std::string_view decision) {
  Answer answer;
  answer.body["ok"] = false;
  answer.body["error"] = error;
  answer.decision = decision;
  return answer;
}

// Maps each failure kind to the error word and the extra fields the caller gets with it. Failed
// and NoBranch leave the switch and share the plain "failed" answer, which carries no detail.
// There is no default label, so a compiler can warn when a new kind is not handled here.
Answer failure_answer(const SyncFailure& failure) {
  switch (failure.kind) {
    case Kind::NoGithub: return refusal("noGithub", "no-github");
    case Kind::AuthFailed: return refusal("reconnect", "reconnect");
    case Kind::NotGithubRemote: {
      Answer answer = refusal("remoteRefused", "remote-refused");
      // An empty reason becomes "url", so this answer always carries a reason word, which the
      // trace copies too.
      answer.body["reason"] = failure.reason.empty() ? "url" : failure.reason;
      return answer;
    }
    case Kind::RepoChanged: {
      Answer answer = refusal("repoChanged", "repo-changed");
      answer.body["bound"] = failure.bound;
      answer.body["current"] = failure.current;
      return answer;
    }
    case Kind::RepoUnbound: {
      Answer answer = refusal("repoUnbound", "repo-unbound");
      answer.body["message"] = kRepoUnboundMessage;
      return answer;
    }
    case Kind::OperationInProgress: {
      Answer answer = refusal("operationInProgress", "operation");
      answer.body["operation"] = failure.operation;
      return answer;
    }
    case Kind::Diverged: return refusal("diverged", "diverged");
    case Kind::HookDeclined: return refusal("hookFailed", "hook-failed");
    case Kind::TargetChanged: {
      Answer answer = refusal("targetChanged", "target-changed");
      answer.body["message"] = kTargetChangedMessage;
      return answer;
    }
    case Kind::Failed:
    case Kind::NoBranch:
      break;
  }
  return refusal("failed", "failed");
}

void trace(std::string_view project_id, const Answer& answer, SyncDirection direction,
           SyncCaller caller) {
  json::object payload;
  payload["project_id"] = project_id;
  payload["decision"] = answer.decision;
  payload["op"] = direction_text(direction);
  payload["caller"] = caller == SyncCaller::Agent ? "agent" : "drawer";
  // Only a "remoteRefused" answer has a reason; for the others the key stays out of the payload.
  if (const auto* reason = answer.body.if_contains("reason")) payload["reason"] = *reason;
  decision_trace::record_decision_trace(kSyncTraceSubtype, std::move(payload));
}

rt::Task<Answer> run_sync(std::shared_ptr<gsd::GsdAdmission> admission, FooterSetup setup,
                          std::string project_id, fs::path folder, SyncDirection direction,
                          SyncCaller caller, std::optional<ApprovedTarget> target) {
  // Without an admission no lease can be taken, and without a data folder the network context
  // cannot be filled.
  if (!admission || !setup.data_dir) co_return refusal("failed", "failed");
  // Read before the lease is taken, so a folder with an unfinished operation is refused without
  // claiming the project. A status that cannot be read stops the sync as well.
  auto operation = co_await git::read_operation(folder, 4u << 20, std::chrono::seconds(30));
  if (!operation) co_return refusal("failed", "failed");
  if (*operation != git::GitOperation::None)
    co_return failure_answer(SyncFailure{.kind = Kind::OperationInProgress,
                                         .operation = std::string(git::operation_name(*operation))});
  // The lease stays in a local until the coroutine ends, so it covers the flow, the branch read
  // and the write to the store. Releasing it earlier would let other admitted work start in the
  // middle of a sync.
  auto lease = gsd::take_admission_lease(admission, project_id);
  if (!lease) co_return refusal("stageRunning", "refused");

  auto context = std::make_shared<git::net::GitNetContext>();
  context->data_dir = *setup.data_dir;
  context->mode = git::net::EnvMode::Strict;
  context->token_source = setup.token_source;
  context->runner = setup.runner ? setup.runner : git::net::NetRunner(git::net::ordinary_net_runner);
  // An agent's call needs a repository already on record, while a drawer call may bind the project
  // to the one it finds.
  context->binding_mode = caller == SyncCaller::Agent ? git::net::BindingMode::RequireBound
                                                      : git::net::BindingMode::BindWhenUnbound;
  // The approved branch is always passed on as an expectation. An empty repo or head means the
  // approval did not name one, so it is left unset instead of being compared as an empty name.
  if (target) {
    context->expected_branch = target->branch;
    if (!target->repo.empty()) context->expected_repo = target->repo;
    if (!target->head.empty()) context->expected_head = target->head;
  }
  if (setup.store_file) context->bound_repo = read_binding_file(*setup.store_file, project_id);

  git::net::SyncOutcome outcome;
  if (direction == SyncDirection::Pull)
    outcome = co_await git::net::pull_flow(context, folder);
  else
    outcome = co_await git::net::push_flow(context, folder);
  if (!outcome) co_return failure_answer(outcome.error());

  // Read after the flow has succeeded. If the branch cannot be told, only the "branch" field is
  // missing and the answer stays ok.
  auto branch = co_await git_branch::current_branch(folder);
  Answer answer;
  answer.body["ok"] = true;
  if (outcome->full_name) answer.body["repo"] = *outcome->full_name;
  if (branch) answer.body["branch"] = *branch;
  answer.decision = direction == SyncDirection::Pull ? "pull-ok" : "push-ok";
  // An agent's sync never writes the record, even when the flow asks for it. By now the pull or
  // push has happened, so a failed write is logged and does not turn the answer into a failure.
  if (caller == SyncCaller::Drawer && setup.store_file && outcome->store_binding &&
      outcome->full_name) {
    auto stored = store_binding_file(*setup.store_file, project_id, *outcome->full_name);
    if (!stored)
      QB_WARN("git_sync", "git binding: could not store the repository after a drawer call",
              {"error", stored.error().message()});
  }
  co_return answer;
}

// The repository the folder's origin names on GitHub. An unreadable origin and one without a full
// name both give none, so callers cannot tell them apart.
rt::Task<std::optional<std::string>> origin_repo(fs::path folder) {
  auto context = std::make_shared<git::net::GitNetContext>();
  context->mode = git::net::EnvMode::Strict;
  auto origin = co_await git::net::github_origin(folder, context, false);
  if (!origin || !origin->full_name) co_return std::nullopt;
  co_return *origin->full_name;
}

// Looks up the project's registered path through the pool registry, with the backoff of the
// acquire helper. The lookup holds its own copy of the project id, so it does not depend on the
// coroutine's parameter.
rt::Task<Result<fs::path>> registered_folder(std::shared_ptr<const db::PoolRegistry> registry,
                                             std::string project_id, std::string job) {
  if (!registry) co_return fail(ErrorKind::Unavailable, "quillbark.db connection not initialized");
  auto lookup = [project_id](db::PoolHandle pool) {
    return worktree::project_registered_path(std::move(pool), project_id);
  };
  co_return co_await db::acquire_db_conn_with_backoff(registry, project_id, job, lookup);
}

Result<fs::path> binding_store_file() {
  auto dir = platform::app_local_data_dir();
  if (!dir)
    return fail(ErrorKind::Io, "git binding: open " + std::string(agents::kAppStoreFile) + ": " +
                                   dir.error().message());
  return *dir / agents::kAppStoreFile;
}

}  // namespace

// Every outcome, refusals included, is traced before the answer leaves. The project id is passed
// as a copy because the trace still needs it, and the body is moved out last because the trace
// reads its reason.
rt::Task<json::value> git_sync_in(std::shared_ptr<gsd::GsdAdmission> admission, FooterSetup setup,
                                  std::string project_id, fs::path folder, SyncDirection direction,
                                  SyncCaller caller, std::optional<ApprovedTarget> target) {
  Answer answer = co_await run_sync(std::move(admission), std::move(setup), project_id,
                                    std::move(folder), direction, caller, std::move(target));
  trace(project_id, answer, direction, caller);
  co_return json::value(std::move(answer.body));
}

rt::Task<json::value> git_sync(std::shared_ptr<gsd::GsdAdmission> admission,
                               std::shared_ptr<const db::PoolRegistry> registry,
                               std::string project_id, SyncDirection direction, SyncCaller caller,
                               std::optional<ApprovedTarget> target, FooterSetup setup) {
  auto folder = co_await registered_folder(std::move(registry), project_id, "git_sync");
  // The sync below is not reached on this path, so the failure is traced here; that way each call
  // leaves one trace record. The lookup's error text is not passed on.
  if (!folder) {
    Answer failed = refusal("failed", "failed");
    trace(project_id, failed, direction, caller);
    co_return json::value(std::move(failed.body));
  }
  co_return co_await git_sync_in(std::move(admission), std::move(setup), std::move(project_id),
                                 std::move(*folder), direction, caller, std::move(target));
}

// Puts the name the remote gives now beside the name on record. Either is null when there is none,
// and comparing the two is left to the caller.
rt::Task<json::value> repo_read_in(fs::path folder, fs::path store_file, std::string project_id) {
  auto current = co_await origin_repo(std::move(folder));
  auto bound = read_binding_file(store_file, project_id);
  json::object answer;
  answer["current"] = current ? json::value(*current) : json::value(nullptr);
  answer["bound"] = bound ? json::value(*bound) : json::value(nullptr);
  co_return json::value(std::move(answer));
}

// Reads the remote again at the moment of binding, so a project whose origin changed after the
// user saw `expected` is not bound to the old name. The remote's own spelling is stored: with
// `expected` "Me/Notes" and an origin of "me/notes", the record becomes "me/notes".
rt::Task<json::value> bind_repo_in(fs::path folder, fs::path store_file, std::string project_id,
                                   std::string expected) {
  auto current = co_await origin_repo(std::move(folder));
  json::object answer;
  bool bound = false;
  if (current && git::net::same_repo_name(*current, expected)) {
    bound = static_cast<bool>(store_binding_file(store_file, project_id, *current));
  }
  // The stale answer covers a missing remote, a different name and a store write that failed. In
  // the last case "current" can equal the expected name.
  if (bound) {
    answer["ok"] = true;
  } else {
    answer["stale"] = true;
    answer["current"] = current ? json::value(*current) : json::value(nullptr);
  }
  json::object payload;
  payload["project_id"] = project_id;
  payload["decision"] = bound ? "bound" : "stale";
  decision_trace::record_decision_trace("workspace-git-bind", std::move(payload));
  co_return json::value(std::move(answer));
}

// The folder and the store path are the two steps that can return an error; after them a missing
// name is a null in the answer.
rt::Task<Result<json::value>> workspace_git_repo_read(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id) {
  CO_ASSIGN_OR_RETURN(fs::path folder,
                      co_await registered_folder(std::move(registry), project_id, "git_repo_read"));
  CO_ASSIGN_OR_RETURN(fs::path store, binding_store_file());
  co_return co_await repo_read_in(std::move(folder), std::move(store), std::move(project_id));
}

// Takes no admission lease: it reads the remote and writes the store file, and leaves the
// repository as it is.
rt::Task<Result<json::value>> workspace_git_bind_repo(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
    std::string expected) {
  CO_ASSIGN_OR_RETURN(fs::path folder,
                      co_await registered_folder(std::move(registry), project_id, "git_bind_repo"));
  CO_ASSIGN_OR_RETURN(fs::path store, binding_store_file());
  co_return co_await bind_repo_in(std::move(folder), std::move(store), std::move(project_id),
                                  std::move(expected));
}

}  // namespace qb::workspace_git

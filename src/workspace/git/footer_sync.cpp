/*
 * Runs a pull or push for one project and remembers which GitHub repository the project is bound
 * to. git_footer_command finds the folder and builds the setup; footer_sync takes the lease, reads
 * the stored binding, runs pull_flow or push_flow, and saves a binding when the flow asks for it.
 * The lease comes first, so the read, the transfer and the save fall under the same one. The
 * binding shares a JSON settings file with other keys, so a save has to carry those keys over.
 */
#include "workspace/git/footer_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <sstream>
#include <utility>

#include "agents/agent_text.h"
#include "gsd/admission_lease.h"
#include "history/root_owner/root_owner.h"
#include "log/log.h"
#include "platform/credentials/credential_store.h"
#include "platform/data_dirs.h"
#include "projects/git_identity.h"
#include "util/file_update_lock.h"
#include "util/git_cmd/github_remote.h"
#include "util/uuid.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace_git {

namespace fs = std::filesystem;
namespace json = boost::json;
using git::net::SyncFailure;

namespace {

// A missing file gives an empty object, so the first binding can create the file. A file that does
// not open, does not parse or holds something other than an object gives nullopt, which stops
// store_binding_file from writing.
std::optional<json::object> read_store_object(const fs::path& file, bool& readable) {
  readable = false;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    readable = !ec;
    return json::object{};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::error_code parse_ec;
  json::value parsed = json::parse(text.str(), parse_ec);
  if (parse_ec || !parsed.is_object()) return std::nullopt;
  readable = true;
  return std::move(parsed.as_object());
}

json::value done_answer() {
  json::object answer;
  answer["ok"] = true;
  return answer;
}

}  // namespace

std::string_view direction_text(SyncDirection direction) {
  return direction == SyncDirection::Pull ? "pull" : "push";
}

std::optional<std::string> read_binding_file(const fs::path& store_file,
                                             std::string_view project_id) {
  bool readable = false;
  auto object = read_store_object(store_file, readable);
  if (!object) return std::nullopt;
  // A missing key is passed on as null, so a store without bindings takes the same path as one
  // that has them.
  const json::value* value = object->if_contains(git::net::kRepoBindingKey);
  return git::net::read_repo_binding(value ? *value : json::value(nullptr), project_id);
}

Result<void> store_binding_file(const fs::path& store_file, std::string_view project_id,
                                std::string_view full_name) {
  // One writer of the file at a time (the page's settings store among them):
  // no writer may lose another's keys.
  auto lock = lock_file_updates(store_file);
  const std::string name = store_file.filename().string();
  auto failed = [&](std::string_view why) {
    return fail(ErrorKind::Io, "git binding: save " + name + ": " + std::string(why));
  };
  bool readable = false;
  auto object = read_store_object(store_file, readable);
  // A store that cannot be read is never replaced: it holds the user's other
  // settings.
  if (!object) return failed("the settings file could not be read");
  const json::value* value = object->if_contains(git::net::kRepoBindingKey);
  (*object)[git::net::kRepoBindingKey] =
      git::net::with_repo_binding(value ? *value : json::value(nullptr), project_id, full_name);
  // Only the binding key was changed; the other keys go back as they were read.
  const std::string text = json::serialize(*object);
  std::error_code ec;
  // The error is not checked: if the folder is still missing, the open below fails and gives the
  // reason.
  fs::create_directories(store_file.parent_path(), ec);
  // The temporary file sits beside the store because rename replaces a file in one step only
  // within one file system. The new id and O_EXCL keep the write off an existing file, and mode
  // 0600 gives access to the owner alone.
  const fs::path tmp = store_file.string() + "." + new_uuid_v4() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed(std::error_code(errno, std::generic_category()).message());
  // The data is flushed before the rename, or a crash could leave the store's name on incomplete
  // content.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  // Until the rename succeeds the old store stays as it was, so a failure only has to remove the
  // temporary file.
  if (!written || ::rename(tmp.c_str(), store_file.c_str()) != 0) {
    const std::string why = std::error_code(errno, std::generic_category()).message();
    fs::remove(tmp, ec);
    return failed(why);
  }
  return {};
}

rt::Task<Result<json::value>> footer_sync(std::shared_ptr<gsd::GsdAdmission> admission,
                                          FooterSetup setup, std::string project_id,
                                          fs::path folder, SyncDirection direction) {
  const std::string_view dir = direction_text(direction);
  if (!admission)
    co_return fail(ErrorKind::Internal,
                   git::net::sync_failure_message(SyncFailure{.kind = SyncFailure::Kind::Failed}, dir));
  if (!setup.data_dir) co_return std::unexpected(setup.data_dir.error());
  auto context = std::make_shared<git::net::GitNetContext>();
  context->data_dir = *setup.data_dir;
  context->mode = git::net::EnvMode::Lenient;
  context->token_source = setup.token_source;
  context->runner = setup.runner ? setup.runner : git::net::NetRunner(git::net::ordinary_net_runner);
  context->binding_mode = git::net::BindingMode::BindWhenUnbound;

  // The lease stays in this local until the coroutine ends, through the transfer and the saving of
  // the binding. Without it the call ends before the binding is read or git runs.
  auto lease = gsd::take_admission_lease(admission, project_id);
  if (!lease) co_return fail(ErrorKind::Conflict, std::string(kSyncStageText));
  if (setup.store_file) context->bound_repo = read_binding_file(*setup.store_file, project_id);

  git::net::SyncOutcome outcome;
  if (direction == SyncDirection::Pull)
    outcome = co_await git::net::pull_flow(context, folder);
  else
    outcome = co_await git::net::push_flow(context, folder);
  if (outcome) {
    if (outcome->store_binding && outcome->full_name && setup.store_file) {
      // The pull or push has already succeeded here, so a failed save is only logged and the
      // answer is still ok.
      auto stored = store_binding_file(*setup.store_file, project_id, *outcome->full_name);
      if (!stored)
        QB_WARN("git_sync", "git binding: could not store the repository after a footer call",
                {"error", stored.error().message()});
    }
    co_return done_answer();
  }
  const SyncFailure& failure = outcome.error();
  // A changed repository is answered as a value, not an error, so the caller gets the two names as
  // separate fields instead of one sentence.
  if (failure.kind == SyncFailure::Kind::RepoChanged) {
    json::object answer;
    answer["repoChanged"] = true;
    answer["bound"] = failure.bound;
    answer["current"] = failure.current;
    co_return json::value(std::move(answer));
  }
  co_return fail(ErrorKind::Conflict, git::net::sync_failure_message(failure, dir));
}

FooterSetup app_footer_setup() {
  FooterSetup setup;
  // The data folder keeps its error for footer_sync to return, whereas a failed lookup of the
  // store's folder only leaves store_file empty.
  setup.data_dir = platform::local_data_dir();
  if (auto store = platform::app_local_data_dir())
    setup.store_file = *store / agents::kAppStoreFile;
  // The keychain is read when the source is called, not while the setup is built, and goes through
  // run_blocking. The lambda captures nothing, so its coroutine does not depend on the lambda
  // object staying alive.
  setup.token_source = []() -> rt::Task<Result<std::optional<std::string>>> {
    auto read = [] { return platform::keychain_get(project::kGithubTokenEntry); };
    co_return co_await rt::run_blocking(std::move(read));
  };
  setup.runner = git::net::ordinary_net_runner;
  return setup;
}

rt::Task<Result<json::value>> git_footer_command(std::shared_ptr<gsd::GsdAdmission> admission,
                                                 std::shared_ptr<const db::PoolRegistry> registry,
                                                 std::string project_id, SyncDirection direction) {
  if (!registry) co_return fail(ErrorKind::Unavailable, "quillbark.db connection not initialized");
  // The request is built anew on each call from a copied id, so a retry finds the id intact.
  auto lookup = [project_id](db::PoolHandle pool) {
    worktree::RootOwnerRequest request{.project_id = project_id,
                                       .kind = worktree::ViewRootKind::ProjectIdentity};
    return worktree::root_owner_for_view(std::move(pool), std::move(request));
  };
  const std::string job = direction == SyncDirection::Pull ? "git_pull" : "git_push";
  // A folder that cannot be found ends the command here, before the setup is built or a lease is
  // taken.
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await db::acquire_db_conn_with_backoff(
                                           registry, project_id, job, lookup));
  co_return co_await footer_sync(std::move(admission), app_footer_setup(), std::move(project_id),
                                 std::move(folder), direction);
}

}  // namespace qb::workspace_git

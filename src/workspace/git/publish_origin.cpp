/*
 * Publishes a project folder to a remote: it makes the repository and a first commit where they
 * are missing, points origin at the given URL and pushes the branch. The outer entry finds the
 * folder and fills the setup; the inner one does the work under a single admission lease. The URL,
 * the branch name and the folder's place are checked before anything is written, and tracked
 * credential files are looked for before the commit and the push. Finished steps are not undone
 * when a later one fails, but a repeated call picks up from the state it finds.
 */
#include "workspace/git/publish_origin.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json/array.hpp>

#include <utility>
#include <vector>

#include "agents/agent_text.h"
#include "gsd/admission_lease.h"
#include "history/git/save_seam.h"
#include "history/root_owner/root_owner.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/git_cmd/drawer_status.h"
#include "util/git_cmd/git_runner.h"
#include "util/git_cmd/git_url.h"
#include "util/git_cmd/github_remote.h"
#include "util/redact/redact.h"
#include "util/text.h"
#include "workspace/git/footer_sync.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace_git {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "git_publish_origin";
constexpr std::string_view kSaveFailed =
    "Quillbark could not save to history. Nothing was saved. Try again.";

// Changes only the bytes A to Z, whatever the locale, so the bytes of UTF-8 names pass through
// untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `ran` false means there is no result from git: status stays -1 and err holds the runner's
// message. With `ran` true, a non-zero status is git's own answer, which some callers use as a
// plain "no".
struct GitRun {
  bool ran = false;
  int status = -1;
  std::string out{};
  std::string err{};
};

// Both outputs are trimmed, so callers can compare them with "true" or with an empty text despite
// git's final line end.
rt::Task<GitRun> git_in(fs::path folder, std::vector<std::string> args) {
  auto run = co_await git::run_git(git::git_command(folder, std::move(args)), std::chrono::seconds(30));
  if (!run) co_return GitRun{.err = run.error().message()};
  co_return GitRun{.ran = true,
                   .status = static_cast<int>(run->status),
                   .out = std::string(trim_white_space(valid_utf8(run->stdout_bytes))),
                   .err = std::string(trim_white_space(valid_utf8(run->stderr_bytes)))};
}

}  // namespace

// Checks every part of the path, with either slash and in any ASCII case, so a folder name counts
// as much as the file's. "conf/.env.local" matches by its second part and ".SSH/config" by its
// first, while "keys/readme.md" does not match because "keys" does not end in ".key".
bool is_credential_file_path(std::string_view path) {
  while (!path.empty()) {
    const auto end = path.find_first_of("/\\");
    const std::string part = lower_ascii(path.substr(0, end));
    if (!part.empty() && part != "." && part != "..") {
      if (part.starts_with(".env") || part.ends_with(".pem") || part.ends_with(".key") ||
          part == ".credentials.json" || part == "auth.json" || part == "oauth_creds.json" ||
          part == ".ssh")
        return true;
    }
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return false;
}

rt::Task<Result<json::value>> publish_origin_in(std::shared_ptr<gsd::GsdAdmission> admission,
                                                PublishSetup setup, std::string project_id,
                                                fs::path folder, std::string https_url,
                                                std::string branch) {
  std::optional<project::GitHubIdentity> identity;
  // Resolved before the lease is taken, so the project is not held during this lookup. Without a
  // resolver the identity stays unset and the fallback further down may apply.
  if (setup.identity) identity = co_await setup.identity();
  if (!setup.context) co_return fail(ErrorKind::Internal, "git publish: no network context");
  if (!admission) co_return fail(ErrorKind::Conflict, std::string(kSyncStageText));
  // Held until the coroutine ends, so it covers the commit, the remote change and the push.
  auto lease = gsd::take_admission_lease(admission, project_id);
  if (!lease) co_return fail(ErrorKind::Conflict, std::string(kSyncStageText));

  CO_ASSIGN_OR_RETURN(git::GitUrl url, git::validate_https_remote_url(https_url));
  // The URL is written to the repository's config as origin, where a password in it would stay in
  // plain text.
  if (!url.user.empty() || url.has_password)
    co_return fail(ErrorKind::InvalidInput, "the publish remote URL must not contain credentials");
  if (!git::net::is_pushable_branch_name(branch))
    co_return fail(ErrorKind::InvalidInput, "invalid branch name: " + branch);

  // A folder counts as its own repository only at the repository's top: a
  // project inside another repository (a home folder kept in git) would
  // otherwise change that repository's origin and push its branch.
  std::vector<std::string> inside_args{"rev-parse", "--is-inside-work-tree"};
  GitRun inside = co_await git_in(folder, std::move(inside_args));
  // Git can exit with 0 and print "false", for instance inside a .git folder, so the exit status
  // alone is not enough.
  bool is_repo = inside.ran && inside.status == 0 && inside.out == "true";
  if (is_repo) {
    std::vector<std::string> prefix_args{"rev-parse", "--show-prefix"};
    GitRun prefix = co_await git_in(folder, std::move(prefix_args));
    // The prefix is the path from the repository's top to this folder and is empty at the top. A
    // project "app" in a repository one level up gives "app/" and is refused, as is a prefix that
    // cannot be read. The top folder is asked for only to name it in the message.
    if (!prefix.ran || prefix.status != 0 || !prefix.out.empty()) {
      std::vector<std::string> top_args{"rev-parse", "--show-toplevel"};
      GitRun top = co_await git_in(folder, std::move(top_args));
      co_return fail(ErrorKind::Conflict,
                     "Quillbark does not publish a folder that lies inside another Git repository (" +
                         top.out + "). Publish that repository's own folder, or move the project "
                                   "out of it.");
    }
  } else {
    // Names the first branch after the one to be pushed; otherwise git's configured default would
    // get the first commit and the push would not find its branch.
    std::vector<std::string> init{"init", "-b", branch};
    CO_TRY(co_await project::run_git_args(folder, std::move(init)));
  }
  // NUL-separated: git quotes a name with non-ASCII letters in its plain
  // listing, and a quoted name would hide its ending from the check.
  std::vector<std::string> listed_args{"ls-files", "-z"};
  GitRun tracked = co_await git_in(folder, std::move(listed_args));
  if (tracked.ran && tracked.status == 0) {
    std::string_view rest = tracked.out;
    // Walks the names between NUL bytes and works with or without a NUL after the last one. One
    // match stops the publish, because a push would send a file that is already committed.
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      const std::string_view line = rest.substr(0, end);
      if (is_credential_file_path(line))
        co_return fail(ErrorKind::Conflict,
                       "Quillbark does not publish this project because " + std::string(line) +
                           " is already in its history and looks like a credential file. Remove "
                           "it from the repository, then publish again.");
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  // Remembers whether the account's identity was written just now, which spares the fallback
  // below. A failed write is only logged, since the folder may already have a usable identity.
  bool identity_written = false;
  if (identity) {
    auto wrote = co_await project::write_repo_local_identity(folder, *identity);
    if (wrote && *wrote == project::IdentityWrite::Written) {
      identity_written = true;
      QB_INFO(kTarget, "git identity: repo-local identity written from connected GitHub account",
              {"login", identity->login});
    } else if (!wrote) {
      QB_WARN(kTarget, "git identity: repo-local identity write failed (best-effort)",
              {"error", wrote.error().message()});
    }
  }

  std::vector<std::string> head_args{"rev-parse", "--verify", "--quiet", "HEAD"};
  GitRun head = co_await git_in(folder, std::move(head_args));
  // True for a repository made above and for one without a commit yet, where HEAD names no commit.
  // A project that has commits skips this block and is pushed as it stands.
  if (!(is_repo && head.ran && head.status == 0)) {
    // Git refuses to commit without a name and email. The fallback goes into this repository's
    // config and is used only when no identity is present.
    if (!identity_written && !co_await project::git_identity_present(folder)) {
      std::vector<std::string> name{"config", "user.name", "Quillbark"};
      CO_TRY(co_await project::run_git_args(folder, std::move(name)));
      std::vector<std::string> email{"config", "user.email", std::string(kStudioCommitEmail)};
      CO_TRY(co_await project::run_git_args(folder, std::move(email)));
    }
    git::DrawerStatus read = co_await git::read_git_status(folder, 4u << 20, std::chrono::seconds(30));
    const auto* status = std::get_if<git::GitStatusRead>(&read);
    // Without a readable status there is no list to choose files from, so the publish stops before
    // the first commit.
    if (!status) co_return fail(ErrorKind::Io, std::string(kSaveFailed));
    std::vector<std::string> paths;
    std::vector<std::string> left_out;
    for (const auto& entry : status->entries) {
      // Planning files and unmerged entries stay out of the first commit.
      if (entry.planning || entry.unmerged) continue;
      // Unlike the check of tracked files, this does not stop the publish: leaving the file out of
      // the commit is enough to keep it from being pushed.
      if (is_credential_file_path(entry.path)) {
        left_out.push_back(entry.path);
        continue;
      }
      paths.push_back(entry.path);
    }
    if (!left_out.empty())
      QB_INFO(kTarget, "git publish: credential files left out of the first commit",
              {"files", fmt::format("{}", fmt::join(left_out, ", "))});
    if (!paths.empty()) {
      git_seam::SaveRequest request{.folder = folder, .message = "Initial commit", .paths = paths};
      auto saved = co_await git_seam::save_through_seam(std::move(request));
      if (!saved) co_return fail(ErrorKind::Io, std::string(kSaveFailed));
    } else {
      // A branch needs a commit before it can be pushed. A folder that holds only ".env", for
      // example, has nothing left to save and gets an empty commit.
      std::vector<std::string> empty{"commit", "--allow-empty", "-m", "Initial commit"};
      CO_TRY(co_await project::run_git_args(folder, std::move(empty)));
    }
  }

  std::vector<std::string> origin_args{"remote", "get-url", "origin"};
  GitRun origin = co_await git_in(folder, std::move(origin_args));
  // Git rejects "add" for a remote that exists and "set-url" for one that does not, so the choice
  // follows whether origin can be read. An existing origin is overwritten with the new URL.
  const std::string action = origin.ran && origin.status == 0 ? "set-url" : "add";
  QB_INFO(kTarget, "git publish: origin remote decision", {"action", action}, {"host", url.host},
          {"path", url.path});
  std::vector<std::string> remote_args{"remote", action, "origin", https_url};
  GitRun remote = co_await git_in(folder, std::move(remote_args));
  if (!remote.ran) co_return fail(ErrorKind::Io, "git remote: " + remote.err);
  if (remote.status != 0)
    co_return fail(ErrorKind::Io, remote.err.empty()
                                      ? fmt::format("git remote exited with status exit code: {}",
                                                    remote.status)
                                      : remote.err);

  // Publishing picks the repository anew, so a different one on record must not block the push.
  // The context is shared, so whoever else holds it sees this mode too.
  setup.context->binding_mode = git::net::BindingMode::Rebind;
  git::net::NetContextPtr context = setup.context;
  auto pushed = co_await git::net::push_branch(context, folder, branch, true);
  if (!pushed) co_return fail(ErrorKind::Conflict, git::net::sync_failure_message(pushed.error(), "push"));
  // The record is written only after the push succeeded. A failed write is returned as an error
  // here, although the branch is already on the remote.
  if (pushed->store_binding && pushed->full_name && setup.store_file)
    CO_TRY(store_binding_file(*setup.store_file, project_id, *pushed->full_name));
  co_return json::value(nullptr);
}

// Resolves the project's working root and passes on its error or that of the data folder. The
// network context is built fresh for each call, so the binding mode set during a publish does not
// reach other calls.
rt::Task<Result<json::value>> git_publish_origin(std::shared_ptr<gsd::GsdAdmission> admission,
                                                 std::shared_ptr<const db::PoolRegistry> registry,
                                                 std::string project_id, std::string https_url,
                                                 std::string branch) {
  if (!registry) co_return fail(ErrorKind::Unavailable, "quillbark.db connection not initialized");
  auto lookup = [project_id](db::PoolHandle pool) {
    worktree::RootOwnerRequest request{.project_id = project_id,
                                       .kind = worktree::ViewRootKind::WorkingRoot};
    return worktree::root_owner_for_view(std::move(pool), std::move(request));
  };
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await db::acquire_db_conn_with_backoff(
                                           registry, project_id, "git_publish_origin", lookup));
  FooterSetup app = app_footer_setup();
  if (!app.data_dir) co_return std::unexpected(app.data_dir.error());
  PublishSetup setup;
  setup.context = std::make_shared<git::net::GitNetContext>();
  setup.context->data_dir = *app.data_dir;
  setup.context->mode = git::net::EnvMode::Strict;
  setup.context->token_source = app.token_source;
  setup.context->runner = app.runner;
  setup.store_file = app.store_file;
  // Passed as a function, so the account is looked up inside the publish and not while the setup
  // is being filled.
  setup.identity = [] { return project::resolve_github_git_identity(); };
  co_return co_await publish_origin_in(std::move(admission), std::move(setup),
                                       std::move(project_id), std::move(folder),
                                       std::move(https_url), std::move(branch));
}

}  // namespace qb::workspace_git

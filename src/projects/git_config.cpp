/*
 * Reads and writes git settings by running the git program, for one project's repository or for
 * the user's global configuration. A project id is first turned into a folder through the app
 * database, and the folder and arguments then become a command run under a time limit. Values to
 * be stored are checked before the first write. A failed write reports git's stderr, or a text
 * built from the exit status when stderr is blank, while a failed read counts as an unset value.
 */
#include "projects/git_config.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "history/root_owner/root_owner.h"
#include "projects/git_identity.h"
#include "projects/github_account.h"
#include "util/git_cmd/git_runner.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::project {

namespace {

namespace fs = std::filesystem;
// The limit holds for one git run, so git_get_identity, which makes three in a row, can wait up to
// 90 seconds.
constexpr auto kGitLimit = std::chrono::seconds(30);

// git ends its output with a newline, which has to go before a value is tested or shown. For "
// main\n" the first kept index is 2 and the last is 5, so 5 - 2 + 1 = 4 characters remain. Blank
// input gives an empty text, which the callers take as no value.
std::string trimmed(std::string_view bytes) {
  std::string text = process::repair_utf8(bytes);
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A status with the top bit set is written in hex, the usual form of Windows exception codes:
// 0xC0000005 gives "exit code: 0xc0000005", while 128 gives "exit code: 128".
std::string status_text(std::uint32_t status) {
  if (status & 0x80000000u) return fmt::format("exit code: 0x{:x}", status);
  return fmt::format("exit code: {}", status);
}

// A run in the folder, or (none) in the program's own current folder.
process::Command config_command(std::optional<fs::path> folder, std::vector<std::string> args) {
  process::Command command = git::git_command(folder.value_or(fs::path()), std::move(args));
  // The empty path above serves just to build the command; it must be cleared again, or the run
  // would be given an empty working folder.
  if (!folder) command.cwd.reset();
  return command;
}

rt::Task<Result<fs::path>> project_folder_of(Registry db, std::string project_id) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  auto found = co_await worktree::project_registered_path(*pool, project_id);
  co_return found;
}

rt::Task<std::optional<std::string>> local_config_get(fs::path folder, std::string key) {
  std::vector<std::string> args{"config", "--local", "--get", std::move(key)};
  process::Command command = config_command(folder, std::move(args));
  auto ran = co_await git::run_git(std::move(command), kGitLimit);
  // git exits non-zero for a key that is not set, so an unset key, a failed start and a timeout
  // all end as nullopt.
  if (!ran || !ran->success()) co_return std::nullopt;
  std::string value = trimmed(ran->stdout_bytes);
  if (value.empty()) co_return std::nullopt;
  co_return value;
}

// `git config [--global|--local] -- key value`; `global` names the scope in
// the failure texts.
rt::Task<Result<void>> config_set(std::optional<fs::path> folder, std::string key,
                                  std::string value) {
  // Read before folder is moved into the command, because the failure texts below still need the
  // scope.
  const bool global = !folder;
  // The "--" keeps a value with a leading dash from being taken as an option. The key is copied,
  // not moved, since the fallback text names it.
  std::vector<std::string> args{"config", global ? "--global" : "--local", "--", key,
                                std::move(value)};
  process::Command command = config_command(std::move(folder), std::move(args));
  auto ran = co_await git::run_git(std::move(command), kGitLimit);
  if (!ran)
    co_return fail(ErrorKind::Io, fmt::format("{}: {}", global ? "git config --global" : "git config",
                                              ran.error().message()));
  if (ran->success()) co_return Result<void>{};
  std::string detail = trimmed(ran->stderr_bytes);
  if (detail.empty())
    detail = fmt::format("{} {} exited with status {}",
                         global ? "git config --global" : "git config", key,
                         status_text(ran->status));
  co_return fail(ErrorKind::Io, std::move(detail));
}

}  // namespace

// One character outside the set refuses the whole name: "feature/x-1" passes, "my branch" does
// not.
bool is_valid_branch_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The --local reads leave out the user's global settings, so a field is empty even where git would
// fall back to a global value. An unknown project is an error; an unset key is not.
rt::Task<Result<IdentityConfig>> git_get_identity(Registry db, std::string project_id) {
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await project_folder_of(db, project_id));
  IdentityConfig config;
  config.name = co_await local_config_get(folder, "user.name");
  config.email = co_await local_config_get(folder, "user.email");
  config.branch = co_await local_config_get(folder, "init.defaultBranch");
  co_return config;
}

rt::Task<Result<void>> git_set_identity(Registry db, std::string project_id, std::string name,
                                        std::string email, std::string branch) {
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await project_folder_of(db, project_id));
  // All three values are checked before the first write, so a bad branch cannot leave a new name
  // and email behind.
  if (!is_safe_git_config_value(name))
    co_return fail(ErrorKind::InvalidInput, "invalid user.name value");
  if (!is_safe_git_config_value(email))
    co_return fail(ErrorKind::InvalidInput, "invalid user.email value");
  if (!is_valid_branch_name(branch)) co_return fail(ErrorKind::InvalidInput, "invalid branch name");
  // These are separate git runs, not one transaction: the first failure ends the sequence, and
  // values already written stay.
  CO_TRY(co_await config_set(folder, "user.name", std::move(name)));
  CO_TRY(co_await config_set(folder, "user.email", std::move(email)));
  CO_TRY(co_await config_set(folder, "init.defaultBranch", std::move(branch)));
  co_return Result<void>{};
}

// Changes the repository's local record of origin's default branch and does not contact the
// remote. For "main", origin/HEAD becomes a symbolic ref to refs/remotes/origin/main.
rt::Task<Result<void>> git_set_default_branch(Registry db, std::string project_id,
                                              std::string branch) {
  db::AppPool pool = db::app_pool(*db);
  // project_folder_of makes the same test; making it here first reports a missing database ahead
  // of an invalid branch name.
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  if (!is_valid_branch_name(branch)) co_return fail(ErrorKind::InvalidInput, "invalid branch name");
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await project_folder_of(db, project_id));
  std::vector<std::string> args{"symbolic-ref", "refs/remotes/origin/HEAD",
                                "refs/remotes/origin/" + branch};
  process::Command command = config_command(folder, std::move(args));
  auto ran = co_await git::run_git(std::move(command), kGitLimit);
  if (!ran)
    co_return fail(ErrorKind::Io, fmt::format("git symbolic-ref: {}", ran.error().message()));
  if (ran->success()) co_return Result<void>{};
  std::string detail = trimmed(ran->stderr_bytes);
  if (detail.empty())
    detail = fmt::format("git symbolic-ref exited with status {}", status_text(ran->status));
  co_return fail(ErrorKind::Io, std::move(detail));
}

// The account is looked up before the existing name is read, so a missing token or a failed
// request is an error even when a global name is already set.
rt::Task<Result<bool>> git_set_global_identity_if_absent() {
  CO_ASSIGN_OR_RETURN(std::string token, co_await read_github_token());
  CO_ASSIGN_OR_RETURN(GitHubUser user, co_await fetch_github_user(std::move(token)));
  std::string name = user.name.value_or(user.login);
  std::string email = github_noreply_email(user);
  std::vector<std::string> args{"config", "--global", "--get", "user.name"};
  process::Command command = config_command(std::nullopt, std::move(args));
  auto existing = co_await git::run_git(std::move(command), kGitLimit);
  // A failed or blank read counts as absent and leads on to the writes. Just user.name decides; an
  // email set without a name is replaced.
  if (existing && existing->success() && !trimmed(existing->stdout_bytes).empty()) co_return false;
  if (!is_safe_git_config_value(name))
    co_return fail(ErrorKind::InvalidInput, "invalid user.name value");
  if (!is_safe_git_config_value(email))
    co_return fail(ErrorKind::InvalidInput, "invalid user.email value");
  CO_TRY(co_await config_set(std::nullopt, "user.name", std::move(name)));
  CO_TRY(co_await config_set(std::nullopt, "user.email", std::move(email)));
  co_return true;
}

}  // namespace qb::project

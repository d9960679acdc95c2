/*
 * Finds out who commits in a repository and, when its own configuration names nobody, writes the
 * connected GitHub account's identity there. The account comes from the stored token and a user
 * lookup, whose failures end as nullopt instead of an error. Writing is stricter: values must pass
 * the character rule, and a failed git run is returned to the caller.
 */
#include "projects/git_identity.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/credentials/credential_store.h"
#include "projects/github_account.h"
#include "util/git_cmd/git_runner.h"
#include "util/process/line_reader.h"

namespace qb::project {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quillbark_lib::commands::project::git_identity";
constexpr auto kGitLimit = 30s;

// Builds text for messages, not for running: config and --get become ["config", "--get"].
std::string quoted_args(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const auto& a : args) quoted.push_back(fmt::format("\"{}\"", a));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Repairs invalid UTF-8 first, so the result can go into messages; blank input gives an empty
// text.
std::string trimmed(std::string_view bytes) {
  std::string text = process::repair_utf8(bytes);
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

rt::Task<Result<void>> run_git_args(std::filesystem::path folder, std::vector<std::string> args) {
  // args is not moved here, because both failure texts below quote it.
  auto ran = co_await git::run_git(git::git_command(folder, args), kGitLimit);
  if (!ran)
    co_return fail(ErrorKind::Io,
                   fmt::format("git {}: {}", quoted_args(args), ran.error().message()));
  if (ran->success()) co_return Result<void>{};
  std::string detail = trimmed(ran->stderr_bytes);
  if (detail.empty())
    detail = fmt::format("git {} exited with status exit code: {}", quoted_args(args), ran->status);
  co_return fail(ErrorKind::Io, std::move(detail));
}

// " Dev One " gives "Dev One". A blank name trims to nothing and "Café" has a non-ASCII letter, so
// both give the login, which is returned unchecked; write_repo_local_identity checks it before
// storing.
std::string identity_name(const std::optional<std::string>& display_name, std::string_view login) {
  if (display_name) {
    std::string name = trimmed(*display_name);
    if (is_safe_git_config_value(name)) return name;
  }
  return std::string(login);
}

bool is_safe_git_config_value(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second. Non-ASCII text is refused either way.
    if (c < 0x20 || c > 0x7e) return false;
    if (std::string_view("\"$&;<>\\`|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Without --local git also looks at the global configuration, so an identity set there counts. A
// missing name ends the check before the email is read.
rt::Task<bool> git_identity_present(std::filesystem::path folder) {
  for (const char* key : {"user.name", "user.email"}) {
    std::vector<std::string> args{"config", "--get", key};
    auto ran = co_await git::run_git(git::git_command(folder, std::move(args)), kGitLimit);
    if (!ran || !ran->success() || trimmed(ran->stdout_bytes).empty()) co_return false;
  }
  co_return true;
}

rt::Task<std::optional<GitHubIdentity>> resolve_github_git_identity() {
  auto token = co_await read_github_token();
  // Having no account is an ordinary state and passes without a log line; a failed lookup is
  // logged below.
  if (!token) co_return std::nullopt;
  auto user = co_await fetch_github_user(std::move(*token));
  if (!user) {
    QB_WARN(kTarget,
            "git identity: could not resolve the connected GitHub user (best-effort, skipping)",
            {"error", user.error().message()});
    co_return std::nullopt;
  }
  co_return GitHubIdentity{.login = user->login,
                           .name = identity_name(user->name, user->login),
                           .email = github_noreply_email(*user)};
}

rt::Task<Result<IdentityWrite>> write_repo_local_identity(std::filesystem::path folder,
                                                          GitHubIdentity identity) {
  std::vector<std::string> get_name{"config", "--local", "--get", "user.name"};
  auto local = co_await git::run_git(git::git_command(folder, std::move(get_name)), kGitLimit);
  // A name the user chose for this repository wins. The email is not looked at, so one set without
  // a name is overwritten.
  if (local && local->success() && !trimmed(local->stdout_bytes).empty())
    co_return IdentityWrite::NotWritten;
  // Both checks come before the first write, so an invalid email cannot leave just a new name
  // behind.
  if (!is_safe_git_config_value(identity.name))
    co_return fail(ErrorKind::InvalidInput, "invalid user.name value");
  if (!is_safe_git_config_value(identity.email))
    co_return fail(ErrorKind::InvalidInput, "invalid user.email value");
  std::vector<std::string> set_name{"config", "--local", "user.name", identity.name};
  CO_TRY(co_await run_git_args(folder, std::move(set_name)));
  std::vector<std::string> set_email{"config", "--local", "user.email", identity.email};
  CO_TRY(co_await run_git_args(folder, std::move(set_email)));
  co_return IdentityWrite::Written;
}

}  // namespace qb::project

#pragma once
// The commit identity of the connected GitHub account, and its write into a
// repository's own configuration when the repository has none.
//
//   auto identity = co_await resolve_github_git_identity();
//   if (identity) auto wrote = co_await write_repo_local_identity(folder, *identity);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/rt/task.h"

namespace qb::project {

inline constexpr std::string_view kGithubTokenEntry = "github-token";

struct GitHubIdentity {
  std::string login;
  std::string name;
  std::string email;
};

// One git run in the folder (30 s); a non-zero exit is an error carrying
// git's own words, or "git [\"a\", ...] exited with status exit code: N".
rt::Task<Result<void>> run_git_args(std::filesystem::path folder, std::vector<std::string> args);

// Non-empty printable ASCII without any of " $ & ; < > \ ` |.
bool is_safe_git_config_value(std::string_view value);

// The account's display name, trimmed, when it is a safe configuration
// value; otherwise the login.
std::string identity_name(const std::optional<std::string>& display_name, std::string_view login);

// Whether git knows who commits in the folder: user.name and then user.email
// each read non-empty (a failed or timed-out run counts as unset).
rt::Task<bool> git_identity_present(std::filesystem::path folder);

// The identity of the connected GitHub account, or nullopt when no account is
// connected or its user cannot be looked up (logged). Never fails.
rt::Task<std::optional<GitHubIdentity>> resolve_github_git_identity();

enum class IdentityWrite { Written, NotWritten };

// NotWritten when the repository already has its own non-empty user.name;
// otherwise checks both values ("invalid user.name value", "invalid
// user.email value") and sets user.name and user.email in the repository's
// own configuration. A git run that fails is an error too.
rt::Task<Result<IdentityWrite>> write_repo_local_identity(std::filesystem::path folder,
                                                          GitHubIdentity identity);

}  // namespace qb::project

#pragma once
// The least of the GitHub account the repository identity needs: the stored
// token and the authenticated user behind it.
//
//   CO_ASSIGN_OR_RETURN(std::string token, co_await read_github_token());
//   CO_ASSIGN_OR_RETURN(GitHubUser user, co_await fetch_github_user(token));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/rt/task.h"

namespace qb::project {

// The REST API's base address: this variable when set (a test server), else
// GitHub's own.
inline constexpr std::string_view kGithubApiBaseVar = "QUILLBARK_GITHUB_API_BASE";
inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
// The domain of GitHub's no-reply commit addresses.
inline constexpr std::string_view kGithubNoreplyDomain = "users.noreply.github.com";

inline constexpr std::string_view kGithubNotConnectedText =
    "GitHub is not connected. Connect GitHub in Settings before using GitHub features.";

struct GitHubUser {
  std::uint64_t id = 0;
  std::string login{};
  std::optional<std::string> name{};
};

// The token of the credential-store entry "github-token"; kGithubNotConnectedText
// without one, "could not read the GitHub token: {error}" when the store fails.
rt::Task<Result<std::string>> read_github_token();

// GET {base}/user with the token.
rt::Task<Result<GitHubUser>> fetch_github_user(std::string token);

// "{id}+{login}@" and the no-reply domain.
std::string github_noreply_email(const GitHubUser& user);

}  // namespace qb::project

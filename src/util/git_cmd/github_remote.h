#pragma once
// Before a pull or push sends the GitHub token anywhere: the project's origin
// must be a GitHub repository, named owner/name, the one the caller approved
// and the one the project is bound to.

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/error.h"
#include "util/git_cmd/git_net.h"
#include "util/rt/task.h"

namespace qb::git::net {

inline constexpr std::string_view kRepoBindingKey = "workspace.gitRepoBinding";

struct GithubOrigin {
  std::string url{};
  // Absent only for a local remote of the custom mode.
  std::optional<std::string> full_name{};
};

struct LocalRemote {};
struct NotGithub {};
using ParsedRemote = std::variant<std::string, LocalRemote, NotGithub>;

// The owner/name of a GitHub web URL (with or without one ".git"); a local
// absolute path in the custom mode; otherwise not GitHub.
ParsedRemote parse_github_remote(std::string_view url, EnvMode mode);

// Splits owner/name into its trimmed parts, or fails with the rule's text.
Result<std::pair<std::string, std::string>> check_full_name(std::string_view text);

bool is_pushable_branch_name(std::string_view name);

bool same_repo_name(std::string_view a, std::string_view b);

// The origin's fetch URL (or, checking push URLs, its first push URL, every
// push URL naming the same repository); none is not GitHub.
rt::Task<std::optional<GithubOrigin>> github_origin(std::filesystem::path project,
                                                    NetContextPtr context, bool check_push_urls);

// Both false when the context's expectation is not met (TargetChanged).
bool expected_branch_ok(const GitNetContext& context, std::string_view branch);
bool expected_repository_ok(const GitNetContext& context, const GithubOrigin& origin);

struct BindingPass {
  bool store = false;
};
struct BindingUnbound {
  std::string current{};
};
struct BindingChanged {
  std::string bound{};
  std::string current{};
};
using BindingCheck = std::variant<BindingPass, BindingUnbound, BindingChanged>;
BindingCheck check_binding(const GitNetContext& context, const GithubOrigin& origin);

// The binding inside the store's value of kRepoBindingKey (any JSON, or
// null when missing); the write replaces a value that is not an object.
std::optional<std::string> read_repo_binding(const boost::json::value& stored,
                                             std::string_view project_id);
boost::json::value with_repo_binding(const boost::json::value& stored, std::string_view project_id,
                                     std::string_view full_name);

}  // namespace qb::git::net

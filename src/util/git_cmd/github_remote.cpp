/*
 * Works out which GitHub repository a project's `origin` remote leads to, and whether that
 * repository agrees with what the caller expects or has bound. The remote's addresses come from
 * git, are parsed into an owner/name, a local folder or neither, and end up in a `GithubOrigin`.
 * The later checks take that origin with the context and run no command themselves. Bindings are
 * kept in a JSON object keyed by project id, which is read and rebuilt here without touching the
 * storage behind it.
 */
#include "util/git_cmd/github_remote.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <vector>

#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio as a mismatched delete
// here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git::net {

namespace {

bool allowed_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// With the base and its slash removed, "acme/game.git" becomes "acme/game". Exactly one slash may
// remain, so a trailing slash or a deeper page address gives nullopt.
std::optional<std::string> parse_web_url(std::string_view url) {
  // The slash belongs to the prefix so that a host name that merely continues the base text does
  // not match.
  const std::string prefix = github_web_base() + "/";
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = rest.substr(0, slash);
  const std::string_view name = rest.substr(slash + 1);
  if (owner.empty() || name.empty() || name.find('/') != std::string_view::npos)
    return std::nullopt;
  auto parts = check_full_name(rest);
  if (!parts) return std::nullopt;
  // One ".git" is already gone, so this refuses a doubled ending such as "game.git.git". The
  // leading dot test also rules out "." and ".." as names.
  if (parts->first.starts_with('.') || parts->second.starts_with('.') ||
      parts->second.ends_with(".git"))
    return std::nullopt;
  return parts->first + "/" + parts->second;
}

std::string trimmed(std::string_view bytes) { return std::string(trim_white_space(bytes)); }

}  // namespace

// An absolute path counts as a local remote in Custom mode alone; in other modes it is
// `NotGithub`.
ParsedRemote parse_github_remote(std::string_view url, EnvMode mode) {
  if (auto name = parse_web_url(url)) return *name;
  if (mode == EnvMode::Custom && url.find("://") == std::string_view::npos &&
      std::filesystem::path(url).is_absolute())
    return LocalRemote{};
  return NotGithub{};
}

// Splits at the first slash and trims each half, so " acme / game " gives acme and game. A second
// slash stays in the name and fails the character check: "a/b/c" leaves "b/c".
Result<std::pair<std::string, std::string>> check_full_name(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "repository full name must be in the form owner/repo");
  const std::string owner = trimmed(text.substr(0, slash));
  const std::string name = trimmed(text.substr(slash + 1));
  if (owner.empty() || name.empty())
    return fail(ErrorKind::InvalidInput, "repository full name must be in the form owner/repo");
  if (!std::ranges::all_of(owner, allowed_name_char) || !std::ranges::all_of(name, allowed_name_char))
    return fail(ErrorKind::InvalidInput, "repository owner/name contains disallowed characters");
  return std::pair{owner, name};
}

// A leading '-' could be read by git as an option, and ".." is its range syntax.
bool is_pushable_branch_name(std::string_view name) {
  if (name.empty() || name.starts_with('-') || name.find("..") != std::string_view::npos)
    return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == '.' || c == '_';
  });
}

bool same_repo_name(std::string_view a, std::string_view b) {
  return lower_ascii(a) == lower_ascii(b);
}

// Gives nullopt both when git fails and when an address is not acceptable, so callers cannot tell
// these apart. For a local remote the origin is present but its `full_name` is empty.
rt::Task<std::optional<GithubOrigin>> github_origin(std::filesystem::path project,
                                                    NetContextPtr context, bool check_push_urls) {
  GitNetCommand fetch_url{.folder = project,
                          .args = {"remote", "get-url", "origin"},
                          .set = context->extra,
                          .c_locale = true};
  auto fetch = co_await run_git_net(std::move(fetch_url));
  if (!fetch || !fetch->success) co_return std::nullopt;
  const std::string url = trimmed(fetch->out);
  if (url.empty() || url.find('\n') != std::string::npos) co_return std::nullopt;
  ParsedRemote parsed = parse_github_remote(url, context->mode);
  if (std::holds_alternative<NotGithub>(parsed)) co_return std::nullopt;
  auto name_of = [](const ParsedRemote& remote) -> std::optional<std::string> {
    if (const auto* name = std::get_if<std::string>(&remote)) return *name;
    return std::nullopt;
  };
  if (!check_push_urls) co_return GithubOrigin{.url = url, .full_name = name_of(parsed)};

  GitNetCommand push_urls{.folder = project,
                          .args = {"remote", "get-url", "--push", "--all", "origin"},
                          .set = context->extra,
                          .c_locale = true};
  auto push = co_await run_git_net(std::move(push_urls));
  if (!push || !push->success) co_return std::nullopt;
  std::vector<std::string> urls;
  std::string_view rest = push->out;
  // `rest` is a view into `push->out`, so `push` must outlive the loop. A last line without a
  // newline is still taken, since npos makes substr run to the end.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string text = trimmed(rest.substr(0, end));
    if (!text.empty()) urls.push_back(std::move(text));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (urls.empty()) co_return std::nullopt;
  ParsedRemote first = parse_github_remote(urls.front(), context->mode);
  if (std::holds_alternative<NotGithub>(first)) co_return std::nullopt;
  for (std::size_t i = 1; i < urls.size(); ++i) {
    ParsedRemote other = parse_github_remote(urls[i], context->mode);
    // One push may go to several addresses, so all must agree. Names are compared here with case,
    // unlike in `same_repo_name`. Two local folders both have no name and count as equal; a folder
    // beside a GitHub address does not.
    if (std::holds_alternative<NotGithub>(other) || name_of(other) != name_of(first))
      co_return std::nullopt;
  }
  // After the push check the result describes the first push address, which can differ from the
  // fetch address.
  co_return GithubOrigin{.url = urls.front(), .full_name = name_of(first)};
}

bool expected_branch_ok(const GitNetContext& context, std::string_view branch) {
  return !context.expected_branch || *context.expected_branch == branch;
}

// An expected repository counts only together with an expected branch, and an origin without a
// name passes.
bool expected_repository_ok(const GitNetContext& context, const GithubOrigin& origin) {
  if (!context.expected_branch || !context.expected_repo || !origin.full_name) return true;
  return same_repo_name(*origin.full_name, *context.expected_repo);
}

// The order matters: Rebind passes before the old binding is looked at, so a changed repository is
// no obstacle there. A first use passes with `store` set unless the mode is RequireBound, and a
// match in another letter case passes without it.
BindingCheck check_binding(const GitNetContext& context, const GithubOrigin& origin) {
  if (!origin.full_name) return BindingPass{};
  const std::string& current = *origin.full_name;
  if (context.binding_mode == BindingMode::Rebind) return BindingPass{.store = true};
  if (!context.bound_repo) {
    if (context.binding_mode == BindingMode::RequireBound) return BindingUnbound{current};
    return BindingPass{.store = true};
  }
  if (!same_repo_name(*context.bound_repo, current))
    return BindingChanged{.bound = *context.bound_repo, .current = current};
  return BindingPass{};
}

// A stored value of the wrong shape reads the same as no binding, not as an error.
std::optional<std::string> read_repo_binding(const boost::json::value& stored,
                                             std::string_view project_id) {
  const auto* object = stored.if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains(project_id);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

boost::json::value with_repo_binding(const boost::json::value& stored, std::string_view project_id,
                                     std::string_view full_name) {
  // Works on a copy, so other projects' entries carry over and `stored` is unchanged. A value that
  // is not an object is replaced by a new one.
  boost::json::object object = stored.is_object() ? stored.as_object() : boost::json::object{};
  object[project_id] = full_name;
  return object;
}

}  // namespace qb::git::net

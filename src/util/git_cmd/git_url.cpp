/*
 * Parses a web address and turns it down at the first rule it breaks, or else hands back its
 * lower-cased host, encoded path and user details. One shared routine does the work; the public
 * functions differ in whether they pass a host list and whether they let user information through.
 */
#include "util/git_cmd/git_url.h"

#include <boost/url/parse.hpp>

#include <algorithm>

namespace qb::git {

namespace {

bool allowed_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

// A null `hosts` accepts whatever host is given, while an empty list refuses them all. `refusal`
// is read only when there is a list.
Result<GitUrl> check(std::string_view text, const std::span<const std::string_view>* hosts,
                     std::string_view refusal, bool refuse_user = true) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return fail(ErrorKind::InvalidInput, "invalid url");
  std::string scheme(url->scheme());
  std::ranges::transform(scheme, scheme.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (scheme != "https") return fail(ErrorKind::InvalidInput, "url must use https");
  if (!url->has_authority() || url->encoded_host().empty())
    return fail(ErrorKind::InvalidInput, "url has no host");
  if (refuse_user && url->has_userinfo())
    return fail(ErrorKind::InvalidInput, "url has user information");
  std::string host(url->encoded_host());
  std::ranges::transform(host, host.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  // The host is lower-cased by now but the list entries are not, so an entry must be in lower case
  // to match.
  if (hosts != nullptr && std::ranges::find(*hosts, host) == hosts->end())
    return fail(ErrorKind::InvalidInput, std::string(refusal));
  std::string path(url->encoded_path());
  // The percent sign is not an allowed character, so an escape is refused rather than decoded:
  // "/a%20b" fails here.
  if (!std::ranges::all_of(path, allowed_path_char))
    return fail(ErrorKind::InvalidInput, "url path contains disallowed characters");
  return GitUrl{.host = std::move(host),
                .path = std::move(path),
                .user = std::string(url->encoded_user()),
                .has_password = url->has_password()};
}

}  // namespace

Result<GitUrl> validate_git_url(std::string_view text) { return check(text, nullptr, ""); }

Result<GitUrl> validate_https_remote_url(std::string_view text) {
  return check(text, nullptr, "", false);
}

Result<GitUrl> validate_git_url_on(std::string_view text, std::span<const std::string_view> hosts,
                                   std::string_view refusal) {
  return check(text, &hosts, refusal);
}

}  // namespace qb::git

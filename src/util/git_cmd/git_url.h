#pragma once
// The check every web address handed to git passes first. Only its verdict
// counts: git is given the text as the user wrote it.
//
//   auto url = validate_git_url("https://github.com/acme/game.git");
//   if (!url) co_return std::unexpected(url.error());   // "url must use https", ...
//   url->host == "github.com"

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::git {

struct GitUrl {
  std::string host;  // lower-cased
  std::string path;  // percent-encoded, as parsed
  // Set by validate_https_remote_url only: the address's user name and
  // whether it carries a password (the other checks refuse both).
  std::string user{};
  bool has_password = false;
};

// In this order: "invalid url" (not an absolute URL; git's scp-like form is
// not one), "url must use https", "url has no host", "url has user
// information" (a name or password in the address would be kept in the
// repository's configuration and shown in every error), "url path contains
// disallowed characters" (anything but ASCII letters, digits and -._/~ in the
// encoded path).
Result<GitUrl> validate_git_url(std::string_view text);

// The same checks in the same order except user information, which is left
// to the caller: "invalid url", "url must use https", "url has no host",
// "url path contains disallowed characters".
Result<GitUrl> validate_https_remote_url(std::string_view text);

// The same, with the host required to be one of `hosts` byte for byte: a
// host outside them is refused with `refusal`, before the path is looked at.
Result<GitUrl> validate_git_url_on(std::string_view text, std::span<const std::string_view> hosts,
                                   std::string_view refusal);

}  // namespace qb::git

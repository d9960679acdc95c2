/*
 * Feeds tables of urls to three validators and checks acceptance, the exact refusal text and the
 * parts handed back. A url that breaks several rules is refused for the first one in a fixed
 * order, with parsing and the scheme ahead of the rest. One variant also compares the host with a
 * list, before it looks at the path. The publish variant lets user information through and reports
 * it.
 */
#include "util/git_cmd/git_url.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qb::git {
namespace {

TEST(GitUrlCheck, RefusesInOrderAndAcceptsThePlainForms) {
  struct Case {
    const char* url;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://github.com/acme/game.git", nullptr},
      {"HTTPS://GitHub.COM/acme/game", nullptr},
      {"https://example.com:8443/a/b~c_d-e.f", nullptr},
      {"https://example.com", nullptr},
      {"https://example.com/a?x=%20#y", nullptr},  // query and fragment are not judged
      {"", "invalid url"},
      {"github.com/acme/game", "invalid url"},
      {"git@github.com:acme/game.git", "invalid url"},
      {"https://exa mple.com/x", "invalid url"},
      {"http://github.com/acme/game", "url must use https"},
      {"ssh://git@github.com/acme/game", "url must use https"},
      {"file:///tmp/repo", "url must use https"},
      {"https:///acme/game", "url has no host"},
      {"https:acme/game", "url has no host"},
      {"https://me@github.com/acme/game", "url has user information"},
      {"https://:pw@github.com/acme/game", "url has user information"},
      {"https://github.com/acme/my%20game", "url path contains disallowed characters"},
      {"https://github.com/acme/game+x", "url path contains disallowed characters"},
      {"https://github.com/acme/g%C3%A9", "url path contains disallowed characters"},
  };
  for (const auto& c : cases) {
    auto got = validate_git_url(c.url);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(got) << c.url << ": " << got.error().message();
    } else {
      // The assertion has to stop the test here, because the next line reads an error that exists
      // only on a refusal.
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), c.refusal) << c.url;
    }
  }
  // The host comes back in lower case, while the path keeps its capitals.
  EXPECT_EQ(validate_git_url("https://GitHub.com/Acme/Game")->host, "github.com");
  EXPECT_EQ(validate_git_url("https://GitHub.com/Acme/Game")->path, "/Acme/Game");
}

TEST(GitUrlCheck, AHostListIsJudgedExactlyAndBeforeThePath) {
  constexpr std::array<std::string_view, 2> hosts = {"github.com", "gitlab.com"};
  // The whole host has to match after lower-casing, so neither a www prefix nor a longer name that
  // starts with github.com passes. %67 is an escaped "g", and that spelling is refused too. The
  // row with example.com and %20 breaks both rules and gets the list's text, so the list comes
  // first.
  const std::pair<const char*, const char*> cases[] = {
      {"https://GITHUB.com/a/b", nullptr},
      {"https://gitlab.com/a/b", nullptr},
      {"https://www.github.com/a/b", "off the list"},
      {"https://github.com.evil.example/a/b", "off the list"},
      {"https://%67ithub.com/a/b", "off the list"},
      {"https://example.com/a%20b", "off the list"},
      {"https://github.com/a%20b", "url path contains disallowed characters"},
      {"http://example.com/a", "url must use https"},
  };
  for (const auto& [url, refusal] : cases) {
    auto got = validate_git_url_on(url, hosts, "off the list");
    if (refusal == nullptr) {
      EXPECT_TRUE(got) << url;
    } else {
      ASSERT_FALSE(got) << url;
      EXPECT_EQ(got.error().message(), refusal) << url;
    }
  }
}

// The publish check: the same rules, user information left to the caller.
TEST(GitUrlCheck, RemoteUrlsMustBeHttpsWithAHostAndAPlainPath) {
  struct Case {
    std::string_view url;
    std::string_view error;  // empty: accepted
  };
  // In the last row the @ stands after the host's slash, so it belongs to the path and is refused
  // there, not read as user information.
  const Case cases[] = {
      {"https://github.com/owner/game.git", ""},
      {"https://github.com/owner/game.git?ref=x#y", ""},
      {"https://github.com/o-w_n.e~r/g", ""},
      {"http://github.com/owner/game.git", "url must use https"},
      {"ssh://git@github.com/owner/game.git", "url must use https"},
      {"github.com/owner/game", "invalid url"},
      {"https:///owner/game", "url has no host"},
      {"https://github.com/owner/my%20game", "url path contains disallowed characters"},
      {"https://github.com/owner/g@me", "url path contains disallowed characters"},
  };
  for (const auto& c : cases) {
    auto checked = validate_https_remote_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.url;
    } else {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error().message(), c.error) << c.url;
    }
  }
  // The caller has to decide about user information itself: the user name comes back as text, the
  // password shows as a flag.
  auto with_user = validate_https_remote_url("https://me:pw@github.com/o/g.git");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->user, "me");
  EXPECT_TRUE(with_user->has_password);
  EXPECT_EQ(with_user->host, "github.com");
  EXPECT_EQ(with_user->path, "/o/g.git");
}

}  // namespace
}  // namespace qb::git

// The proxy comes from the environment the program started with: real
// libcurl transfers through the streaming client, a scripted server standing
// for the proxy on one loopback address and for the origin on another.

#include "util/http/environment_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/scripted_http_server.h"
#include "util/http/streaming_client.h"
#include "util/rt/runtime.h"

namespace qb::http {
namespace {

// Both spellings are listed because they count separately: HTTPS_PROXY is taken for an https URL,
// HTTP_PROXY is not for an http one. A name left out here would let a value from the shell that
// runs the tests into the cases.
constexpr const char* kProxyNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Every proxy variable unset but the ones given, for one scope.
class ProxyEnvironment {
 public:
  // Walks kProxyNames rather than the given pairs, so a given name that is not in that list has no
  // effect. A name given with an empty string is set to empty, which is a different case from one
  // not given.
  explicit ProxyEnvironment(std::vector<std::pair<const char*, std::string>> set) {
    for (const char* name : kProxyNames) {
      std::optional<std::string> value;
      for (const auto& [n, v] : set)
        if (std::string_view(n) == name) value = v;
      overrides_.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
  }

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> overrides_;
};

// Turns a transfer that failed before its response into -1, so the caller sees a mismatch with 204
// and no empty result is dereferenced.
rt::Task<int> status_of(StreamRequest request) {
  auto response = co_await send_streaming(std::move(request));
  co_return response ? (*response)->status() : -1;
}

TEST(EnvironmentProxy, IsChosenAsLibcurlWouldFromTheStartUpEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> set;
    const char* url;
    EnvironmentProxy chosen;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "https://api.example/v1", {}},
      {"the scheme's own",
       {{"https_proxy", "http://p:1"}},
       "https://api.example/",
       {"http://p:1", ""}},
      {"the scheme's own in capitals",
       {{"HTTPS_PROXY", "http://p:2"}},
       "HTTPS://api.example/",
       {"http://p:2", ""}},
      {"plain HTTP never takes the capitals",
       {{"HTTP_PROXY", "http://p:3"}},
       "http://api.example/",
       {}},
      {"plain HTTP takes its own",
       {{"http_proxy", "http://p:4"}},
       "http://api.example/",
       {"http://p:4", ""}},
      {"the scheme's own before all",
       {{"https_proxy", "http://p:5"}, {"ALL_PROXY", "http://p:6"}},
       "https://api.example/",
       {"http://p:5", ""}},
      {"all, with exceptions",
       {{"ALL_PROXY", "http://p:7"}, {"NO_PROXY", ".corp,localhost"}},
       "https://api.example/",
       {"http://p:7", ".corp,localhost"}},
      {"an empty one is none",
       {{"https_proxy", ""}, {"all_proxy", "http://p:8"}},
       "https://api.example/",
       {"http://p:8", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop, so the variables of one case are gone before the next is set
    // up.
    ProxyEnvironment env(c.set);
    EXPECT_EQ(environment_proxy(c.url), c.chosen);
  }
}

TEST(EnvironmentProxy, AppliesToEveryHostItsExceptionsDoNotName) {
  struct Case {
    EnvironmentProxy proxy;
    const char* host;
    bool applies;
  };
  // An entry covers the host of that name and the hosts below it, compared by whole labels.
  // "example" covers api.example, but "i.example" does not, though the text api.example ends with
  // it. Case, a dot at the end of the host and blanks after a comma make no difference, and a
  // leading dot in an entry changes nothing here.
  const std::vector<Case> cases = {
      {{"", ""}, "api.example", false},
      {{"http://p:1", ""}, "api.example", true},
      {{"http://p:1", "*"}, "api.example", false},
      {{"http://p:1", "other.example"}, "api.example", true},
      {{"http://p:1", "localhost, api.example"}, "API.Example.", false},
      {{"http://p:1", ".example"}, "api.example", false},
      {{"http://p:1", "example"}, "api.example", false},
      {{"http://p:1", "example"}, "example", false},
      {{"http://p:1", "i.example"}, "api.example", true},
      {{"http://p:1", "api.example.net"}, "api.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " with " + c.proxy.no_proxy);
    EXPECT_EQ(c.proxy.applies_to(c.host), c.applies);
  }
}

TEST(EnvironmentProxy, TransfersGoWhereTheStartUpEnvironmentSaysAndNotWhereTheLiveOneDoes) {
  rt::Runtime runtime(2);
  constexpr const char* kAnswer = "HTTP/1.1 204 No Content\r\n\r\n";
  // Both servers give the same 204, so the status cannot tell who answered; the request counts do.
  // The separate addresses let no_proxy name the origin without naming the proxy.
  test::ScriptedHttpServer origin({kAnswer}, false, "127.0.0.3");
  test::ScriptedHttpServer proxy({kAnswer}, false, "127.0.0.4");
  const std::string url = origin.url("/v1");

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> set;
    // Set in the live environment only, after start-up.
    std::optional<std::string> live_http_proxy;
    bool through_proxy;
  };
  const std::vector<Case> cases = {
      {"a proxy", {{"http_proxy", proxy.url()}}, std::nullopt, true},
      {"a proxy with the origin excepted",
       {{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.3"}},
       std::nullopt,
       false},
      {"a proxy set after start-up", {}, proxy.url(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnvironment env(c.set);
    // Set after ProxyEnvironment has done its work, and in lower case, the spelling that would
    // count for this http URL if the live environment were read.
    if (c.live_http_proxy) ::setenv("http_proxy", c.live_http_proxy->c_str(), 1);
    // The servers serve all the cases and their request lists grow, so a case compares against the
    // counts from just before its own transfer.
    const std::size_t at_origin = origin.requests().size();
    const std::size_t at_proxy = proxy.requests().size();
    EXPECT_EQ(rt::block_on(status_of({.url = url, .body = "{}"})), 204);
    // Comes before the checks because a failed ASSERT returns from the test at once.
    if (c.live_http_proxy) ::unsetenv("http_proxy");
    if (c.through_proxy) {
      ASSERT_EQ(proxy.requests().size(), at_proxy + 1);
      // A plain HTTP request sent to a proxy carries the full URL in its request line; one sent
      // straight to the origin carries just the path, as checked below.
      EXPECT_TRUE(proxy.requests().back().starts_with("POST " + url + " HTTP/1.1\r\n"))
          << proxy.requests().back();
      EXPECT_EQ(origin.requests().size(), at_origin);
    } else {
      ASSERT_EQ(origin.requests().size(), at_origin + 1);
      EXPECT_TRUE(origin.requests().back().starts_with("POST /v1 HTTP/1.1\r\n"));
      EXPECT_EQ(proxy.requests().size(), at_proxy);
    }
  }
}

}  // namespace
}  // namespace qb::http

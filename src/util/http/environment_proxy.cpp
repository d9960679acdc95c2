#include "util/http/environment_proxy.h"

#include <optional>

#include "util/env/env.h"
#include "util/text.h"

namespace qb::http {

namespace {

std::optional<std::string> first_set(std::initializer_list<std::string> names) {
  for (const auto& name : names)
    if (auto value = env::get(name); value && !value->empty()) return value;
  return std::nullopt;
}

}  // namespace

EnvironmentProxy environment_proxy(std::string_view url) {
  const auto colon = url.find("://");
  const std::string scheme =
      ascii_lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  EnvironmentProxy chosen;
  std::optional<std::string> proxy;
  if (!scheme.empty()) {
    // "HTTP_PROXY" is never read: a CGI program gets the client's "Proxy:"
    // header under that name.
    if (scheme == "http")
      proxy = first_set({"http_proxy"});
    else
      proxy = first_set({scheme + "_proxy", ascii_upper(scheme) + "_PROXY"});
  }
  if (!proxy) proxy = first_set({"all_proxy", "ALL_PROXY"});
  if (proxy) chosen.proxy = std::move(*proxy);
  if (auto no_proxy = first_set({"no_proxy", "NO_PROXY"})) chosen.no_proxy = std::move(*no_proxy);
  return chosen;
}

void use_environment_proxy(CURL* curl, std::string_view url) {
  const EnvironmentProxy chosen = environment_proxy(url);
  // Copied by libcurl.
  curl_easy_setopt(curl, CURLOPT_PROXY, chosen.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, chosen.no_proxy.c_str());
}

}  // namespace qb::http

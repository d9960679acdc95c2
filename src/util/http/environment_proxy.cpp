/*
 * Picks a proxy and its exceptions from environment variables and hands them to a curl handle.
 * environment_proxy chooses by the URL's scheme and falls back to the all-schemes variables;
 * use_environment_proxy applies that choice to a transfer. applies_to answers separately, without
 * curl, whether a host would go through the chosen proxy.
 */
#include "util/http/environment_proxy.h"

#include <optional>

#include "util/env/env.h"
#include "util/text.h"

namespace qb::http {

namespace {

// The order of names is their priority. A variable set to an empty text counts as unset, so the
// next name is tried.
std::optional<std::string> first_set(std::initializer_list<std::string> names) {
  for (const auto& name : names)
    if (auto value = env::get(name); value && !value->empty()) return value;
  return std::nullopt;
}

}  // namespace

// With no_proxy "localhost, .example.com", the host "API.Example.com." becomes "api.example.com",
// the second entry becomes "example.com", and the suffix ".example.com" matches, so the result is
// false. "badexample.com" does not match, because the dot is part of the comparison.
bool EnvironmentProxy::applies_to(std::string_view host) const {
  if (proxy.empty()) return false;
  std::string name = ascii_lower(host);
  while (name.ends_with('.')) name.pop_back();
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return false;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string domain = ascii_lower(entry);
    if (name == domain || (name.size() > domain.size() && name.ends_with("." + domain)))
      return false;
  }
  return true;
}

EnvironmentProxy environment_proxy(std::string_view url) {
  const auto colon = url.find("://");
  // A URL without "://" gives an empty scheme, which leaves only the all_proxy names to try.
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
  // Both options are set even when empty: an empty proxy string tells libcurl to use none, whereas
  // an unset option would let it read the environment.
  const EnvironmentProxy chosen = environment_proxy(url);
  // Copied by libcurl.
  curl_easy_setopt(curl, CURLOPT_PROXY, chosen.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, chosen.no_proxy.c_str());
}

}  // namespace qb::http

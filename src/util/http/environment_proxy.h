#pragma once
// The proxy a transfer uses, as libcurl would choose it from the environment
// ("<scheme>_proxy", then "ALL_PROXY", with "NO_PROXY" for exceptions), but
// read from the environment the program started with. Left to itself libcurl
// reads the live environment at every transfer, which races a setenv on
// another thread and never sees a test's override.
//
//   http::use_environment_proxy(curl, url);   // before curl_easy_perform

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace qb::http {

struct EnvironmentProxy {
  // Empty: no proxy.
  std::string proxy;
  // Hosts reached without the proxy, as NO_PROXY writes them.
  std::string no_proxy;

  // Whether a request to the host goes through the proxy: there is one and
  // NO_PROXY does not except the host ("*", the name, or a domain above it).
  bool applies_to(std::string_view host) const;

  bool operator==(const EnvironmentProxy&) const = default;
};

EnvironmentProxy environment_proxy(std::string_view url);

// Sets CURLOPT_PROXY and CURLOPT_NOPROXY, so libcurl consults no variable itself.
void use_environment_proxy(CURL* curl, std::string_view url);

}  // namespace qb::http

#pragma once
// Where a provider request may go: the base URL of a seat (the profile's, or
// a custom one the user confirmed) and the addresses a custom one must not
// name, so that a provider key is never sent to this machine, the local
// network or a cloud metadata service.
//
// A custom host name is looked up once and every address it stands for is
// judged; the studio's own requests then connect to exactly those addresses
// (CheckedBaseUrl::pins), so a lookup answering differently later cannot
// reach a blocked one.

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/http/streaming_client.h"

namespace qb::agents {

// Private, carrier-grade NAT, loopback, link-local and unspecified ranges
// (IPv4-mapped, IPv4-compatible and NAT64 IPv6 judged by their IPv4 part).
bool is_blocked_ip(const boost::asio::ip::address& address);

// Every address a host name stands for, or why it has none.
using HostResolver =
    std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host)>;

// The system's lookup (getaddrinfo): hosts file, DNS and the rest. Blocks.
Result<std::vector<boost::asio::ip::address>> resolve_host_with_system(const std::string& host);

struct CheckedBaseUrl {
  // As written.
  std::string url;
  // The addresses the custom host was judged by; empty for the profile's URL
  // and for a literal address.
  std::vector<http::PinnedHost> pins;
};

// The base URL to use: the profile's when there is no custom one, else the
// custom one as written once it passed every check and was confirmed. A host
// name is looked up through `resolve` (the system's lookup when empty), so
// this blocks.
Result<CheckedBaseUrl> check_custom_base_url(std::string_view profile_base_url,
                                             const std::optional<std::string>& custom_base_url,
                                             bool confirmed, const HostResolver& resolve = {});

// The base URL without trailing "/" followed by "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

}  // namespace qb::agents

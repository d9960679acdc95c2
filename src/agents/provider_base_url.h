#pragma once
// Where a provider request may go: the base URL of a seat (the profile's, or
// a custom one the user confirmed) and the addresses a custom one must not
// name, so that a provider key is never sent to this machine, the local
// network or a cloud metadata service.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::agents {

// Private, loopback, link-local and unspecified ranges (IPv4-mapped and
// IPv4-compatible IPv6 judged by their IPv4 part).
bool is_blocked_ip(const boost::asio::ip::address& address);

// The base URL to use: the profile's when there is no custom one, else the
// custom one as written once it passed every check and was confirmed.
Result<std::string> check_custom_base_url(std::string_view profile_base_url,
                                          const std::optional<std::string>& custom_base_url,
                                          bool confirmed);

// The base URL without trailing "/" followed by "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

}  // namespace qb::agents

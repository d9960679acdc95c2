#include "agents/provider_base_url.h"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <array>

#include "util/text.h"

namespace qb::agents {

namespace {

bool is_blocked_v4(std::uint32_t ip) {
  const auto in = [ip](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (ip & mask) == net;
  };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
         in(0xAC100000, 12) || in(0xC0A80000, 16);
}

Error refused(std::string message) {
  return Error(ErrorKind::InvalidInput, std::move(message));
}

}  // namespace

bool is_blocked_ip(const boost::asio::ip::address& address) {
  if (address.is_v4()) return is_blocked_v4(address.to_v4().to_uint());
  const std::array<unsigned char, 16> b = address.to_v6().to_bytes();
  bool first80_zero = true;
  for (int i = 0; i < 10; ++i) first80_zero = first80_zero && b[i] == 0;
  const bool mid_zero = b[10] == 0 && b[11] == 0;
  const bool mid_ffff = b[10] == 0xFF && b[11] == 0xFF;
  if (first80_zero && (mid_zero || mid_ffff)) {
    // :: and ::1 fall in here as 0.0.0.0 and 0.0.0.1, both in 0.0.0.0/8.
    return is_blocked_v4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                         std::uint32_t{b[14]} << 8 | b[15]);
  }
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

Result<std::string> check_custom_base_url(std::string_view profile_base_url,
                                          const std::optional<std::string>& custom_base_url,
                                          bool confirmed) {
  if (!custom_base_url) return std::string(profile_base_url);
  const std::string& text = *custom_base_url;
  if (text.empty()) return std::unexpected(refused("custom base-URL must not be empty"));
  if (!text.starts_with("https://")) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size(); ++end) {
      if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && chars++ == 32) break;
    }
    return std::unexpected(refused(
        fmt::format("custom base-URL must start with https:// (got: {})", text.substr(0, end))));
  }
  auto url = boost::urls::parse_uri(text);
  if (!url) {
    return std::unexpected(
        refused(fmt::format("custom base-URL is not a valid URL: {}", url.error().message())));
  }
  const std::string host(url->encoded_host());
  if (host.empty()) return std::unexpected(refused("custom base-URL has no host"));
  // The HTTP client decodes percent escapes in a host name before it
  // resolves it ("%31%32%37.0.0.1" reaches 127.0.0.1), so the name is judged
  // decoded.
  const std::string name =
      url->host_type() == boost::urls::host_type::name ? std::string(url->host_name()) : host;

  std::optional<boost::asio::ip::address> address;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4:
      address = boost::asio::ip::address_v4(url->host_ipv4_address().to_uint());
      break;
    case boost::urls::host_type::ipv6:
      address = boost::asio::ip::address_v6(url->host_ipv6_address().to_bytes());
      break;
    case boost::urls::host_type::name: {
      // Resolvers read shorthand numbers ("127.1", "2130706433") as IPv4
      // addresses, so such a name is judged as the address it stands for.
      in_addr numeric{};
      if (::inet_aton(name.c_str(), &numeric) != 0)
        address = boost::asio::ip::address_v4(ntohl(numeric.s_addr));
      break;
    }
    default:
      break;
  }
  if (address && is_blocked_ip(*address)) {
    if (address->is_v6()) {
      return std::unexpected(refused(fmt::format(
          "custom base-URL host '[{}]' is in a blocked loopback / ULA / link-local range (SSRF "
          "\u2014 Pitfall 7)",
          address->to_string())));
    }
    return std::unexpected(refused(fmt::format(
        "custom base-URL host '{}' is in a blocked private / loopback / link-local / metadata "
        "range (SSRF \u2014 Pitfall 7)",
        host)));
  }
  const std::string lower = ascii_lower(name);
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    return std::unexpected(refused(fmt::format(
        "custom base-URL host '{}' is a loopback alias (blocked \u2014 Pitfall 7)", host)));
  }
  if (!confirmed) {
    return std::unexpected(refused(
        "custom base-URL override requires explicit confirmation (AlwaysConfirm: this changes "
        "where your API key is sent). Acknowledge the override in the confirmation prompt and "
        "retry."));
  }
  return text;
}

std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

}  // namespace qb::agents

/*
 * Decides where a provider request may go and, for a custom host name, which addresses it may
 * connect to. check_custom_base_url drives the rest: it parses the URL, turns the host into one or
 * more addresses, puts each through is_blocked_ip, and asks for the user's confirmation only once
 * those checks have passed. Names go through the caller's resolver or the system lookup, and the
 * addresses that were judged come back as pins. No state is kept between calls, so each call with
 * a custom name looks it up afresh.
 */
#include "agents/provider_base_url.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/text.h"

namespace qb::agents {

namespace {

bool is_blocked_v4(std::uint32_t ip) {
  const auto in = [ip](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (ip & mask) == net;
  };
  // 100.64.0.0/10 is carrier-grade NAT, where cloud providers also keep
  // metadata services (100.100.100.200).
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16);
}

// Each shifted byte is widened to 32 unsigned bits first; as a plain int, a first byte of 128 or
// more would be shifted into the sign bit.
std::uint32_t last_32_bits(const std::array<unsigned char, 16>& b) {
  return std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 |
         b[15];
}

// Gives every refusal the same kind. A failed lookup loses its own NotFound this way and keeps
// only its message.
Error refused(std::string message) {
  return Error(ErrorKind::InvalidInput, std::move(message));
}

// Both texts are sentence endings, joined after "host '...'" or after "resolves to ..., which".
constexpr std::string_view kSsrf4 =
    "is in a blocked private / loopback / link-local / metadata range (SSRF \u2014 Pitfall 7)";
constexpr std::string_view kSsrf6 =
    "is in a blocked loopback / ULA / link-local range (SSRF \u2014 Pitfall 7)";

std::string_view blocked_range_text(const boost::asio::ip::address& address) {
  return address.is_v6() ? kSsrf6 : kSsrf4;
}

std::string bracketed(const boost::asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// The lookup and the HTTP client must mean the same name: the client turns a
// name outside ASCII into its xn-- form before its own lookup, where a pin
// made for the name as written would not apply.
bool is_plain_host_name(std::string_view name) {
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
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
    return is_blocked_v4(last_32_bits(b));
  }
  // 64:ff9b::/96: a NAT64 gateway connects to the IPv4 address in the last 32 bits.
  constexpr std::array<unsigned char, 12> kNat64 = {0x00, 0x64, 0xFF, 0x9B};
  // The array's eight unnamed bytes are zero, so the full 96-bit prefix is compared.
  // 64:ff9b::a00:1 is judged as 10.0.0.1.
  if (std::equal(kNat64.begin(), kNat64.end(), b.begin())) return is_blocked_v4(last_32_bits(b));
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  // The top two bits of the second byte must be 10, which covers fe80 through febf.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

Result<std::vector<boost::asio::ip::address>> resolve_host_with_system(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists an address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM only says that the reason is in errno, so errno is read before another call can
    // change it.
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected(Error(ErrorKind::NotFound, why));
  }
  // Frees the whole list on every way out; the loop below only borrows its nodes.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<boost::asio::ip::address> addresses;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    boost::asio::ip::address address;
    if (each->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(each->ai_addr);
      // The socket structure holds network byte order, while address_v4 takes a host-order number.
      // The IPv6 bytes below are copied as they are, since both sides keep them in network order.
      address = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (each->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(each->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      address = boost::asio::ip::address_v6(bytes);
    } else {
      // Other families are skipped, so a successful lookup can still give an empty list;
      // check_custom_base_url refuses that case itself.
      continue;
    }
    if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(address);
  }
  return addresses;
}

Result<CheckedBaseUrl> check_custom_base_url(std::string_view profile_base_url,
                                             const std::optional<std::string>& custom_base_url,
                                             bool confirmed, const HostResolver& resolve) {
  // The profile's own URL skips every check, the lookup and the confirmation.
  if (!custom_base_url) return CheckedBaseUrl{.url = std::string(profile_base_url), .pins = {}};
  const std::string& text = *custom_base_url;
  if (text.empty()) return std::unexpected(refused("custom base-URL must not be empty"));
  if (!text.starts_with("https://")) {
    // Quotes at most 32 characters of the rejected text. Only bytes that start a UTF-8 character
    // are counted, and the loop stops at the 33rd such byte, so the cut never splits a character.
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
  // The host as the user wrote it, escapes and IPv6 brackets included; the messages quote this
  // form.
  const std::string host(url->encoded_host());
  if (host.empty()) return std::unexpected(refused("custom base-URL has no host"));
  // The HTTP client decodes percent escapes in a host name before it
  // resolves it ("%31%32%37.0.0.1" reaches 127.0.0.1), so the name is judged
  // decoded.
  const std::string name =
      url->host_type() == boost::urls::host_type::name ? std::string(url->host_name()) : host;

  // Stays empty for a name that is not a number in disguise, which is what sends it to the lookup
  // further down.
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
      return std::unexpected(
          refused(fmt::format("custom base-URL host '{}' {}", bracketed(*address), kSsrf6)));
    }
    return std::unexpected(refused(fmt::format("custom base-URL host '{}' {}", host, kSsrf4)));
  }
  // Refused before any lookup, whatever the resolver would answer. The leading dot matters:
  // "api.localhost" is caught, "mylocalhost" is not.
  const std::string lower = ascii_lower(name);
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    return std::unexpected(refused(fmt::format(
        "custom base-URL host '{}' is a loopback alias (blocked \u2014 Pitfall 7)", host)));
  }

  // A name is judged by every address it stands for now, and the requests
  // then connect to those addresses only.
  std::vector<http::PinnedHost> pins;
  if (url->host_type() == boost::urls::host_type::name) {
    // "host:" without digits is the default port too.
    const std::uint16_t port = url->port_number() != 0 ? url->port_number() : 443;
    // The pin carries the decoded name, because that is the name the HTTP client will ask for.
    http::PinnedHost pin{.host = name, .port = port, .addresses = {}};
    if (address) {
      // A shorthand number was already judged above, so it is pinned to that address without a
      // lookup: "8.8" is pinned to 8.0.0.8.
      pin.addresses.push_back(address->to_string());
    } else {
      if (!is_plain_host_name(name)) {
        return std::unexpected(refused(fmt::format(
            "custom base-URL host '{}' is not a plain ASCII host name (write an international "
            "name in its xn-- form)",
            host)));
      }
      auto resolved = resolve ? resolve(name) : resolve_host_with_system(name);
      if (!resolved) {
        return std::unexpected(refused(fmt::format(
            "could not resolve custom base-URL host '{}': {}", host, resolved.error().message())));
      }
      if (resolved->empty()) {
        return std::unexpected(
            refused(fmt::format("could not resolve custom base-URL host '{}': no address", host)));
      }
      // One blocked address refuses the whole host, even when the others are public, since a
      // connection could pick any of them.
      for (const auto& each : *resolved) {
        if (is_blocked_ip(each)) {
          return std::unexpected(
              refused(fmt::format("custom base-URL host '{}' resolves to {}, which {}", host,
                                  bracketed(each), blocked_range_text(each))));
        }
        pin.addresses.push_back(each.to_string());
      }
    }
    pins.push_back(std::move(pin));
  }

  // Comes last, so a URL that fails a check is reported as such and never as merely unconfirmed.
  if (!confirmed) {
    return std::unexpected(refused(
        "custom base-URL override requires explicit confirmation (AlwaysConfirm: this changes "
        "where your API key is sent). Acknowledge the override in the confirmation prompt and "
        "retry."));
  }
  return CheckedBaseUrl{.url = text, .pins = std::move(pins)};
}

std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

}  // namespace qb::agents

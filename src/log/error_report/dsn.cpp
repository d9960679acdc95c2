/*
 * Splits a reporting address into its parts and joins them again into the URL that envelopes are
 * posted to. parse_dsn works from left to right: it cuts off the scheme, splits the rest at the
 * first slash, then takes key, host and port from the front piece and the project id from the back
 * one. A step that does not fit ends in nullopt, so a caller never gets a partly filled Dsn.
 */
#include "log/error_report/dsn.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qb::log::error_report {

namespace {

bool no_space_or_control(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace

// The public key is left out of the URL. With path "/pre" and project "42" the part after the host
// is "/pre/api/42/envelope/".
std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  url += path;
  url += "/api/";
  url += project_id;
  url += "/envelope/";
  return url;
}

std::optional<Dsn> parse_dsn(std::string_view text) {
  if (!no_space_or_control(text)) return std::nullopt;
  Dsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  std::transform(dsn.scheme.begin(), dsn.scheme.end(), dsn.scheme.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  text.remove_prefix(scheme_end + 3);

  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(0, slash);
  std::string_view path = text.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos ||
      path.find("//") != std::string_view::npos) {
    return std::nullopt;
  }

  // The last '@' ends the user part, so "a@b@h" gives key "a@b" and host "h".
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view key = authority.substr(0, at);
  // An old-style "key:secret" user part: the secret is not used.
  if (auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
  if (key.empty()) return std::nullopt;
  dsn.public_key = std::string(key);

  std::string_view host_port = authority.substr(at + 1);
  std::string_view host = host_port;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only behind the closing
  // bracket: "[::1]:9000" gives host "[::1]" and port "9000".
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_port.substr(0, close + 1);
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (host.find_first_of("@/") != std::string_view::npos) return std::nullopt;
  dsn.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit without an error, so the end is checked too: "80x"
    // is refused. The range check must come before the narrowing to 16 bits.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    dsn.port = static_cast<std::uint16_t>(value);
  }

  // "/a/42" gives path "/a" and project "42"; a trailing slash leaves the project empty and is
  // refused.
  const auto last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (project.empty()) return std::nullopt;
  dsn.path = std::string(path.substr(0, last));
  dsn.project_id = std::string(project);
  return dsn;
}

}  // namespace qb::log::error_report

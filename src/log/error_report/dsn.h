#pragma once
// The reporting address: {scheme}://{public_key}@{host}[:port][/path]/{project_id}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::log::error_report {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // a bracketed IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path;  // "" or "/prefix" before the project id
  std::string project_id;

  // Where envelopes are posted: {scheme}://{host}[:port]{path}/api/{project_id}/envelope/
  std::string envelope_url() const;
};

// nullopt when the text is not a usable address (no trimming is done).
std::optional<Dsn> parse_dsn(std::string_view text);

}  // namespace qb::log::error_report

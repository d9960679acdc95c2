#pragma once
// The level filter. Its text is a comma-separated list of directives, each a
// level ("trace", "debug", "info", "warn", "error", "off") for every target or
// "target=level" for that target prefix. The longest matching target prefix
// wins; a bare level covers the rest. Any directive that does not parse
// invalidates the whole text.

#include "log/log.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::log {

// The variable the filter is read from, once, at start-up.
inline constexpr const char* kFilterVariable = "QUILLBARK_LOG";

class LevelFilter {
 public:
  // Info and above everywhere; the pool's connection acquisition at error only.
  static LevelFilter default_filter();
  // nullopt when any directive fails to parse. Empty text parses to a filter
  // with no directive, which lets nothing through.
  static std::optional<LevelFilter> parse(std::string_view text);
  // The filter for the variable's value; absent or invalid gives the default.
  static LevelFilter from_env_value(const char* value);

  bool allows(Level level, std::string_view target) const noexcept;

 private:
  // Thresholds as ranks: 0 trace ... 4 error, 5 off.
  struct Directive {
    std::string target;
    std::uint8_t min_rank;
  };
  std::optional<std::uint8_t> global_;  // no bare level: nothing passes
  std::vector<Directive> targeted_;     // longest target first
};

}  // namespace qb::log

/*
 * Small readers for the environment and the command line.
 */
#include "app/startup/options.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/env/env.h"

namespace qb::app {

bool telemetry_consent(const char* value) noexcept {
  // Exact match: "1" consents, while "true", "01", an empty value and null do not.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::optional<std::string> env_text(const char* name) {
  auto value = env::get(name);
  // Text that is not valid UTF-8 counts as unset.
  if (!value || !g_utf8_validate(value->c_str(), -1, nullptr)) return std::nullopt;
  return value;
}

std::vector<std::string> command_line(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // A null entry becomes an empty string, so positions still match argv.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

bool has_arg(std::span<const std::string> args, std::string_view option) {
  return std::ranges::any_of(args, [option](const std::string& arg) { return arg == option; });
}

}  // namespace qb::app

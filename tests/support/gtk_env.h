#pragma once
// The headless GTK set-up shared by the tests that open real windows or run
// the real program: the X11 backend, no accessibility bus, and the XDG data,
// cache and config folders inside the test's own folder, where choosers and
// web views keep what they remember.

#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "support/xvfb_display.h"
#include "util/env/env.h"

namespace qb::test {

inline std::vector<std::pair<std::string, std::string>> gtk_test_variables(
    const std::filesystem::path& dir) {
  return {
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"XDG_CACHE_HOME", (dir / "cache").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
  };
}

// The same variables as "NAME=value" texts, for a program started as a child.
inline std::vector<std::string> gtk_test_env_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& [name, value] : gtk_test_variables(dir)) out.push_back(name + "=" + value);
  return out;
}

// For a test that opens windows in its own process: starts the private display
// (once per process) and sets the variables, in the live environment for GTK
// and as overrides for the code under test. It changes the live environment,
// so it runs before gtk_init and before the test starts any thread. Empty text
// on success, else why no display could be had.
inline std::string enter_gtk_test_display(const std::filesystem::path& dir) {
  static XvfbDisplay display;
  static const std::string started = display.start();
  if (!started.empty()) return started;
  static std::list<env::ScopedOverride> overrides;
  overrides.clear();
  for (const auto& [name, value] : gtk_test_variables(dir)) {
    ::setenv(name.c_str(), value.c_str(), 1);
    overrides.emplace_back(name, value);
  }
  return {};
}

}  // namespace qb::test

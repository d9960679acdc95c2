#pragma once
// The four ways a dev server starts: Next, Vite and a project's own npm
// script run as a child through the project's package manager, their output
// read into events; the static adapter starts the studio's own file server.
//
// A process server has three reader tasks (stdout, stderr, the exit wait);
// none of them holds the server's group, so whoever holds the returned
// SpawnedDevServer decides when the server ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "play/dev_server/launch_plan.h"
#include "play/dev_server/registry.h"
#include "util/error.h"

namespace qb::play {

enum class DevAdapter : std::uint8_t { Next, Vite, Generic };

struct ProcessAdapterStart {
  DevAdapter adapter = DevAdapter::Vite;
  PackageManager manager = PackageManager::Npm;
  std::filesystem::path project;
  // Next and Vite only; it reaches the framework as PORT.
  std::optional<std::uint16_t> port{};
  cmd::Channel events;
  // Passed to the dev script after its own arguments (npm needs a "--" first).
  std::vector<std::string> script_args{};
};

// From a task of the current runtime.
Result<SpawnedDevServer> start_process_adapter(ProcessAdapterStart start);
Result<SpawnedDevServer> start_static_adapter(const std::filesystem::path& project,
                                              const cmd::Channel& events);

// The line rules of an adapter, for the readers and their tests.
struct AdapterLines {
  DevAdapter adapter;
  // The port a stdout line names, given how many stdout lines were read
  // before it (the generic adapter takes a bare loopback URL from the 12th on).
  std::optional<std::uint16_t> port(std::string_view line, std::size_t index) const;
  bool ready(std::string_view line) const;
  // Vite's line for a module it rebuilt after a change.
  bool updated(std::string_view line) const;
  bool error(std::string_view line) const;
};

}  // namespace qb::play

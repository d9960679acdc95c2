#pragma once
// The agent CLI runtimes the GSD kit serves, one static row each, in the
// order every per-runtime list of the kit follows.

#include <optional>
#include <span>
#include <string_view>

namespace qb::gsd {

struct RuntimeRow {
  std::string_view agent_id;
  // The kit's name for the runtime; empty for gemini, whose runtime the kit retired.
  std::string_view runtime;
  // The runtime's code-review lane, when it has one.
  std::optional<std::string_view> review_lane;
  // Folder under the home folder, and the variables that move it, in order.
  std::string_view config_folder;
  std::span<const std::string_view> env_overrides;
  std::optional<std::string_view> installer_flag;
};

// claude, codex, cursor, copilot, gemini.
std::span<const RuntimeRow> gsd_runtime_table();
const RuntimeRow* gsd_runtime_for(std::string_view agent_id);

}  // namespace qb::gsd

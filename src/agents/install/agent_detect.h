#pragma once
// What is installed on the machine, for the first-run screen and the
// installer: a working Node.js, the machine's own Node.js version, and where
// an agent program is found. Nothing here changes anything; each probe starts
// at most one short child.
//
//   bool node = co_await node_available(process_detect_env());
//   NodePrereqDto prereq = co_await node_prereq_check(process_detect_env());
//   auto claude = detect_agent_install_extended("claude", platform::process_env_reader());

#include <chrono>
#include <optional>
#include <string>

#include "agents/cli_tools/runner.h"
#include "platform/system_path.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::install {

inline constexpr std::string_view kNodeMinimum = "20.0.0";

struct NodePrereqDto {
  // "ok", "missing", "too-old" or "unknown".
  std::string status;
  // With "ok" and "too-old" only.
  std::optional<std::string> version{};
  std::string minimum = std::string(kNodeMinimum);
};
QB_JSON_RECORD(NodePrereqDto, field("status", &NodePrereqDto::status),
               field("version", &NodePrereqDto::version), field("minimum", &NodePrereqDto::minimum))

struct DetectResult {
  bool found = false;
  std::optional<std::string> path{};
  // Always null: detection does not run the agent program.
  std::optional<std::string> version{};
};
QB_JSON_RECORD(DetectResult, field("found", &DetectResult::found),
               field("path", &DetectResult::path), field("version", &DetectResult::version))

struct DetectEnv {
  cli_tools::ProgramSearch search;
  std::chrono::milliseconds limit{5000};
};
DetectEnv process_detect_env();

// Whether `node --version` (the managed runtime counts) answers with output
// and exit code 0 within the limit.
rt::Task<bool> node_available(DetectEnv env);

// The machine's own Node.js (the managed runtime does not count) against the minimum.
rt::Task<NodePrereqDto> node_prereq_check(DetectEnv env);

// Where "claude", "codex" or "gemini" is found on the studio's own PATH
// (`path_env` reads it), trying the bare name, then ".exe", ".cmd" and ".bat".
// Fails with "unknown agent id: {}" for any other id.
Result<DetectResult> detect_agent_install_extended(std::string_view agent_id,
                                                   const platform::EnvReader& path_env);

// Whether the program behind `agent_id` can be started here: found by its
// bare name on the studio's own PATH, or resolved by the agent program search
// to something other than its bare name. An endpoint agent needs no program and
// counts as installed. Fails with "unknown agent id: {}" for any other id.
Result<bool> detect_agent_install(std::string_view agent_id,
                                  const cli_tools::ProgramSearch& search);

// The commands.
rt::Task<Result<bool>> detect_agent_install_command(std::string agent_id);
rt::Task<Result<bool>> node_detect();
rt::Task<Result<NodePrereqDto>> node_prereq_check_command();
rt::Task<Result<DetectResult>> detect_agent_install_extended_command(std::string agent_id);

}  // namespace qb::install

#pragma once
// Whether an outside harness that started this program, with a scripted agent
// program in place, asked the front end to hold agent reconciliation still.
// Only the harness that is our running parent can ask: its process id and a
// token it shares with our environment are both checked.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/json/record.h"

namespace qb::platform {

inline constexpr std::string_view kFreezeTokenFileName = "uat-freeze-token";

struct FreezeTokenFile {
  std::string token;
  std::uint32_t harness_pid = 0;
};
QB_JSON_RECORD(FreezeTokenFile, field("token", &FreezeTokenFile::token),
               field("harness_pid", &FreezeTokenFile::harness_pid))

struct FreezeFacts {
  std::optional<std::string> fake_agent;    // QUILLBARK_FAKE_AGENT
  std::optional<std::string> freeze_token;  // QUILLBARK_UAT_FREEZE_AGENT_RECONCILE
  // The token file's text; none when it could not be read.
  std::optional<std::string> token_file;
  // Our parent's process id, and whether it still runs; none when unknown.
  std::optional<pid_t> parent;
  bool parent_running = false;
};

// The decision on the gathered facts.
bool reconcile_frozen(const FreezeFacts& facts);

// The facts of this process: its environment, the token file in the
// application data folder, and its parent in /proc.
FreezeFacts gather_freeze_facts();

// The command (synchronous); every failure on the way answers false.
Result<bool> agent_reconcile_frozen();

}  // namespace qb::platform

#pragma once
// Talks to a model server on the user's own machine: whether one answers at
// an address (Ollama's tag list, or LM Studio's model list on port 1234), and
// asking the local Ollama to load a model ahead of use. Only 127.0.0.1 is
// ever connected to: "localhost" is taken to mean it, with no lookup.

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::agents {

inline constexpr std::uint16_t kOllamaPort = 11434;
inline constexpr std::uint16_t kLmStudioPort = 1234;

// Where a connect probe goes: always 127.0.0.1 at `port`, asking `target`.
struct LocalProbeTarget {
  std::uint16_t port = 0;
  std::string host_header;
  std::string target;  // "/v1/models" or "/api/tags" after the URL's own path
};

// The machine as the local set-up weighs it: memory in GiB, not rounded.
struct LocalMachineCheck {
  double total_ram_gb = 0;
  double available_ram_gb = 0;
  std::uint32_t cpu_count = 1;
};
QB_JSON_RECORD(LocalMachineCheck, field("total_ram_gb", &LocalMachineCheck::total_ram_gb),
               field("available_ram_gb", &LocalMachineCheck::available_ram_gb),
               field("cpu_count", &LocalMachineCheck::cpu_count))

// The command (synchronous).
Result<LocalMachineCheck> local_adapter_system_check();

// The URL checks of local_adapter_connect, with their error texts.
Result<LocalProbeTarget> local_probe_target(const std::string& host);

// True for a 2xx answer; false for another status, a closed port or no
// answer within 2 seconds.
rt::Task<Result<bool>> local_adapter_connect(std::string host);

// POSTs {"model","messages":[],"keep_alive":"5m","stream":false} to the
// Ollama chat endpoint, waiting up to 60 seconds.
rt::Task<Result<void>> local_adapter_prewarm(std::string model);
// As local_adapter_prewarm, at another loopback port.
rt::Task<Result<void>> local_adapter_prewarm_at(std::string model, std::uint16_t port);

}  // namespace qb::agents

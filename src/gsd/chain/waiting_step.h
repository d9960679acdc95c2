#pragma once
// Running the step the chain waits on: the check runs once more with the
// confirmed step, and the stage starts at once only when the kit still names
// exactly that step; otherwise the new decision is settled and shown.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "gsd/chain/registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::gsd {

inline constexpr std::string_view kBackgroundTasksPrefix = "quillbark:background-tasks:";
inline constexpr std::string_view kSendBackPrefix = "quillbark:send-back-turn:";

rt::Task<std::expected<ChainSnapshot, std::string>> run_waiting_step(
    std::shared_ptr<ChainRegistry> registry, std::string project_id, std::string project_folder,
    std::uint64_t decision_id);

// The compact status of a snapshot.
namespace chain_status {
struct UsageLimit {
  std::optional<std::int64_t> resets_at;
  std::string account, verb, phase;
  bool operator==(const UsageLimit&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct Running {
  bool operator==(const Running&) const = default;
};
struct Waiting {
  std::uint64_t decision_id = 0;
  std::string verb, phase, agent_id;
  bool operator==(const Waiting&) const = default;
};
struct Other {
  bool operator==(const Other&) const = default;
};
}  // namespace chain_status
using ChainStatus =
    std::variant<chain_status::UsageLimit, chain_status::Idle, chain_status::Checking,
                 chain_status::Running, chain_status::Waiting, chain_status::Other>;

ChainStatus chain_status_of(const ChainSnapshot& snapshot);

}  // namespace qb::gsd

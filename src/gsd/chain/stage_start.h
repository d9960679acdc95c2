#pragma once
// Starting one GSD stage as an agent turn: the checks, the wait for the
// previous stage, a fresh stage chat, the record written, the session
// launched with the stage command. Every refusal and failure ends in a chain
// state; the answer is always the project's snapshot.
//
//   auto snapshot = co_await start_gsd_stage(registry, StageStartRequest{...});

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gsd/chain/chain_services.h"
#include "gsd/chain/chain_types.h"
#include "gsd/chain/stage_host.h"
#include "gsd/router/phase_facts.h"
#include "util/rt/task.h"

namespace qb::gsd {

class ChainRegistry;
struct ChainRecord;

struct StageStartRequest {
  std::string project_id;
  std::string project_folder;
  // The decided command line without the "/gsd-" prefix.
  std::string step_line;
  // The stage id is made by the start.
  StageMeta meta;
  std::optional<StartToken> token;
  std::shared_ptr<StageHost> host;
  // For complete-milestone: the milestone the step was decided with.
  std::optional<MilestoneState> milestone{};
};

// How a program takes the stage command.
enum class StageCliKind : std::uint8_t { SendAfterLaunch = 0, AtLaunch = 1, Cannot = 2 };
StageCliKind stage_cli_kind(std::string_view agent_id);

std::optional<std::string> single_gsd_command_line(std::string_view command);
bool is_current_stage(const ChainRecord& record, std::string_view stage_id);
bool start_token_current(const ChainRecord& record, const std::optional<StartToken>& token);

rt::Task<ChainSnapshot> start_gsd_stage(std::shared_ptr<ChainRegistry> registry,
                                        StageStartRequest request);

ChainSnapshot stop_chain_if_current(ChainRegistry& registry, std::string_view project_id,
                                    const std::optional<StartToken>& token, StopReason reason);
ChainSnapshot recheck_if_overtaken(ChainRegistry& registry, std::string_view project_id,
                                   const std::optional<StartToken>& token);

// Adds the new stage's entry, turning the oldest beyond four into tombstones
// and dropping tombstones beyond sixteen. Registry lock held.
void add_unacked_stage(ChainRecord& record, std::string_view project_id, StageRef ref);

}  // namespace qb::gsd

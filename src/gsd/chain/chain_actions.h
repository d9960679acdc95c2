#pragma once
// What the chain commands do: start a project's chain with the user's idea,
// stop it, follow its state, and the fate of a message the user is writing
// in a stage chat. A start that does not start fails with the JSON text of
// its refusal ({"kind":"busy"} and the like).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gsd/chain/registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::gsd {

inline constexpr std::string_view kUnknownUserMessageStateText = "unknown user message state";

// Starts the chain of a project whose folder was resolved with its first
// step, "new-project", and the user's description of the idea.
rt::Task<Result<ChainSnapshot>> start_chain_project(std::shared_ptr<ChainRegistry> registry,
                                                    std::string project_id,
                                                    std::filesystem::path folder,
                                                    std::string description);

// The user's stop: a check is cancelled, a waiting step dropped, a running
// stage asked to stop (its session cancelled while its turn has not begun).
ChainSnapshot stop_chain(std::shared_ptr<ChainRegistry> registry, std::string project_id);

// Delivers each later snapshot of the project to `deliver` (dropped once it
// refuses one) under the given id, or a new one; replaces a subscription of
// the same id. Returns the snapshot of now.
ChainSnapshot follow_chain_state(ChainRegistry& registry, std::string_view project_id,
                                 std::function<bool(const ChainSnapshot&)> deliver,
                                 std::optional<std::string> subscription_id);
void end_chain_subscription(ChainRegistry& registry, std::string_view project_id,
                            std::string_view subscription_id);

// "pending", "written" or "dropped": a dropped message releases the stage
// result held for it.
Result<void> note_chain_user_message(std::shared_ptr<ChainRegistry> registry,
                                     std::string project_id, std::string_view state);

}  // namespace qb::gsd

#pragma once
// The router of the one installed kit copy that may answer for a project:
// installed for one of the project's seated agent programs, intact, at the
// pinned version ("claude" first). And the read of the kit's
// "workflow.use_worktrees" setting, which never fails: every refusal, busy
// lock or failing script reads as "no answer".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "gsd/chain/registry.h"
#include "gsd/router/node_router.h"
#include "util/rt/task.h"

namespace qb {
class ManagedState;
}

namespace qb::gsd {

inline constexpr std::string_view kNoPinnedKitText =
    "no installed GSD is at the version Quillbark needs";

struct KitRouter {
  std::unique_ptr<GsdRouter> router;
  std::string runtime;
  std::filesystem::path kit_folder;
};

// Blocking: run it on blocking workers only.
std::expected<KitRouter, std::string> open_kit_router(ChainRegistry& registry,
                                                      const std::string& project_id);

enum class UseWorktrees : std::uint8_t { True, False, None };

// The value or the failure text of the kit's config read, as an answer.
UseWorktrees use_worktrees_from(const std::expected<std::string, std::string>& read);

rt::Task<UseWorktrees> read_use_worktrees(std::shared_ptr<ChainRegistry> registry,
                                          std::filesystem::path project_folder,
                                          std::string project_id);
rt::Task<UseWorktrees> read_use_worktrees(std::shared_ptr<const ManagedState> app,
                                          std::string project_id);

}  // namespace qb::gsd

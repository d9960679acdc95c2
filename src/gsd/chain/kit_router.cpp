/*
 * Chooses which installed kit copy answers for a project and reads one setting through it as a
 * three-way answer. The overload that takes the application state looks up the registry and the
 * project folder, then hands over to the other overload. That one makes its quick refusals first,
 * waits for the kit-use lock, and runs open_kit_router and the config read together on a blocking
 * worker. Refusals and failures on the way end as None, apart from the one error text that
 * use_worktrees_from takes as True.
 */
#include "gsd/chain/kit_router.h"

#include <algorithm>

#include "agents/agent_state.h"
#include "core/engine/engine_gate.h"
#include "core/managed_state.h"
#include "gsd/capabilities.h"
#include "gsd/chain/admission_waits.h"
#include "gsd/chain/chain_step.h"
#include "gsd/chain/project_folder.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::gsd {

namespace {

constexpr std::string_view kUseWorktreesKey = "workflow.use_worktrees";

// The answer is a view into the argument's characters, so it must not outlive them; text of
// whitespace alone gives an empty view.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

// Candidates are tried in order: "claude", then the seats, then the code-review lanes, each name
// once. With seats {codex, claude} and lane {gemini} the order is claude, codex, gemini, and the
// first with a usable install wins.
std::expected<KitRouter, std::string> open_kit_router(ChainRegistry& registry,
                                                      const std::string& project_id) {
  auto services = registry.step_services();
  if (!services || !services->seats_reader || !services->router_factory)
    return std::unexpected(std::string(kNoPinnedKitText));
  auto seats = services->seats_reader(project_id);
  if (!seats) return std::unexpected(seats.error());
  std::vector<std::string> agents{"claude"};
  for (const auto& seat : seats->seats)
    if (seat && std::ranges::find(agents, *seat) == agents.end()) agents.push_back(*seat);
  for (const auto& lane : seats->code_review_lanes)
    if (std::ranges::find(agents, lane) == agents.end()) agents.push_back(lane);
  const auto installs = services->list_installed_kits ? services->list_installed_kits()
                                                      : std::vector<KitInstallRecord>{};
  for (const auto& agent : agents) {
    // The search stops at an agent's first install record; when that one has a nonzero state, the
    // next agent is tried.
    auto it = std::ranges::find(installs, agent, &KitInstallRecord::agent_id);
    if (it == installs.end() || it->state != 0) continue;
    if (auto kit = kit_runtime_for_agent(installs, agent))
      return KitRouter{services->router_factory(kit->kit_folder, kit->runtime, nullptr),
                       kit->runtime, kit->kit_folder};
  }
  return std::unexpected(std::string(kNoPinnedKitText));
}

// Whitespace goes before one pair of quotes does, so "true" in quotes with a newline after it
// gives True, while spaces inside the quotes give None.
UseWorktrees use_worktrees_from(const std::expected<std::string, std::string>& read) {
  if (read) {
    std::string_view v = trimmed(*read);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v == "true") return UseWorktrees::True;
    if (v == "false") return UseWorktrees::False;
    return UseWorktrees::None;
  }
  std::string_view e = trimmed(read.error());
  if (e.starts_with("GSD stopped: ")) e.remove_prefix(std::string_view("GSD stopped: ").size());
  // A key that is not set counts as True. The whole remaining text must match, so an error with
  // anything more in it stays None.
  if (e == std::string("Error: Key not found: ") + std::string(kUseWorktreesKey))
    return UseWorktrees::True;
  return UseWorktrees::None;
}

rt::Task<UseWorktrees> read_use_worktrees(std::shared_ptr<ChainRegistry> registry,
                                          std::filesystem::path folder, std::string project_id) {
  if (planning_link_refusal(folder)) co_return UseWorktrees::None;
  auto services = registry->services();
  if (services.engine_on_check && services.engine_on_check()) co_return UseWorktrees::None;
  if (chain_step_active(*registry, project_id)) co_return UseWorktrees::None;
  auto lock = co_await wait_kit_use_lock(registry, project_id);
  if (!lock) co_return UseWorktrees::None;
  // The job and this coroutine share the lock, so it is not released while the job still holds its
  // copy.
  auto held = std::make_shared<KitUseLock>(std::move(*lock));
  auto job = [registry, folder, project_id, held]() -> std::expected<std::string, std::string> {
    // The links are checked again because the folder may have changed during the wait for the
    // lock.
    if (auto refusal = planning_link_refusal(folder)) return std::unexpected(*refusal);
    auto kit = open_kit_router(*registry, project_id);
    if (!kit) return std::unexpected(kit.error());
    return kit->router->config_get(folder, kUseWorktreesKey, kit->runtime);
  };
  auto ran = co_await rt::run_blocking(std::move(job));
  if (!ran) co_return UseWorktrees::None;
  co_return use_worktrees_from(*ran);
}

rt::Task<UseWorktrees> read_use_worktrees(std::shared_ptr<const ManagedState> app,
                                          std::string project_id) {
  auto registry = app ? app->get<ChainRegistry>() : nullptr;
  auto agents = app ? app->get<agents::AgentState>() : nullptr;
  if (!registry || !agents) co_return UseWorktrees::None;
  auto folder = co_await gsd_project_folder(app->get<agents::EngineGate>(),
                                            app->get<db::PoolRegistry>(), project_id);
  if (!folder) co_return UseWorktrees::None;
  co_return co_await read_use_worktrees(std::move(registry), folder->folder, std::move(project_id));
}

}  // namespace qb::gsd

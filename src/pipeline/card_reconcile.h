#pragma once
// Repairs of a board whose cards sit in an in-progress status no turn works
// on any more. Each picks card ids by status and hands them to the board
// writer with a declared reason; each answers the number of cards the writer
// changed, and every guard, failure or empty selection answers 0.
//
//   auto accepted = co_await accept_wedged_cards(registry, "p1");         // doing -> done
//   auto cleared = co_await course_reconcile_orphaned_awaiting(agents, registry, "p1");
//   auto reclaimed = co_await course_reconcile_orphaned_doing(agents, registry, "p1");

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_state.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

// Card ids with exactly this status and a text id, phases in board order and
// cards in phase order, duplicates kept; a text that does not read selects
// nothing.
std::vector<std::string> card_ids_with_status(std::string_view board_text,
                                              std::string_view status);

// The gate keys of every pending gate whose session is not live, removed
// from the gate table and the pending-permission map and remembered as
// settled; gates of every project are purged.
std::vector<std::string> purge_dead_permission_gates(agents::AgentState& agents,
                                                     const std::set<std::string>& live_keys);

// The cards a durable pipeline record names, and whether any record was
// there; an unreadable snapshot is an error (no evidence).
struct DurableOwnership {
  std::set<std::string> cards;
  bool evidence = false;
};
rt::Task<Result<DurableOwnership>> durable_card_ownership(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id);

rt::Task<std::uint64_t> accept_wedged_cards(std::shared_ptr<const db::PoolRegistry> registry,
                                            std::string project_id);
rt::Task<std::uint64_t> course_reconcile_orphaned_awaiting(
    std::shared_ptr<agents::AgentState> agents, std::shared_ptr<const db::PoolRegistry> registry,
    std::string project_id);
rt::Task<std::uint64_t> course_reconcile_orphaned_doing(
    std::shared_ptr<agents::AgentState> agents, std::shared_ptr<const db::PoolRegistry> registry,
    std::string project_id);

}  // namespace qb::pipeline

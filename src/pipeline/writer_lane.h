#pragma once
// Which working tree a writer's hop runs in. With the project's parallel
// lanes on, a Coder or custom hop that may meet another writer gets its
// card's own lane worktree; every other hop, and every failure on the way,
// runs on the shared main tree, where the one-writer-per-tree gate decides
// whether it may start. A lane is never cut from a base that lacks the
// finished work of completed cards: that case is escalated instead and tried
// again on the next pass.
//
//   auto lane = co_await acquire_writer_lane(ctx, "p1", RoleId::coder(), "c1", true);
//   if (lane.isolated) ... run in *lane.cwd_override

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board/dispatcher_map.h"
#include "core/role_id/role_id.h"
#include "pipeline/drain/spend_ceiling.h"
#include "util/rt/task.h"

namespace qb::pipeline {

struct WriterLaneAnswer {
  std::optional<std::string> cwd_override;
  bool isolated = false;
  friend bool operator==(const WriterLaneAnswer&, const WriterLaneAnswer&) = default;
};

// The card ids named on "Cards:" lines of commit messages, as written.
std::set<std::string> card_trailer_ids(std::string_view log_text);

// Any running turn standing for the Lead, the Coder or a custom role.
bool project_has_live_writer(const std::vector<agents::RunningRoleTurn>& turns);

// Never fails: every failure is the shared-tree answer with a warning.
rt::Task<WriterLaneAnswer> acquire_writer_lane(drain::DrainContext ctx, std::string project_id,
                                               RoleId target, std::optional<std::string> bound_card,
                                               bool concurrent);

}  // namespace qb::pipeline

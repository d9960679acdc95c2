#pragma once
// The review surface's read commands over the art list and the review store:
// the compare read of two versions, the review index and the art facts.
// None takes a lock; none writes.

#include <cstdint>
#include <expected>
#include <string>

#include "core/command/args.h"
#include "core/command/json_rejection.h"
#include "db/pool_registry.h"
#include "util/json/fwd.h"
#include "util/json/record.h"
#include "util/rt/task.h"
#include "workspace/review/art_facts.h"
#include "workspace/review/review_commands.h"

namespace qb::workspace {

QB_JSON_RECORD(ArtItemRefusal, field("reason", &ArtItemRefusal::reason),
               field("sentence", &ArtItemRefusal::sentence))

using ArtFactsReply = std::expected<json::Value, ArtItemRefusal>;

rt::Task<ReviewReply> workspace_compare_read(Registry registry, std::string project_id,
                                             std::string tool, std::string item_id,
                                             std::uint32_t left, std::uint32_t right);
rt::Task<ReviewReply> workspace_review_index_read(Registry registry, std::string project_id);
rt::Task<ArtFactsReply> workspace_art_item_facts_read(Registry registry, std::string project_id);

}  // namespace qb::workspace

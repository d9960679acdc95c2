#pragma once
// The board card of a session whose prompt the user settled: an allowed or
// answered prompt sends a card that waited on the user back to work, a
// declined one parks it as blocked.

#include <optional>
#include <string>

#include "agents/input/send_message.h"
#include "util/rt/task.h"

namespace qb::agents::delivery {

rt::Task<void> release_card_after_allow(InputEnv env, std::optional<std::string> project_id,
                                        std::optional<std::string> card_id);
rt::Task<void> flip_card_declined(InputEnv env, std::string project_id, std::string card_id);

}  // namespace qb::agents::delivery

#pragma once
// A user text goes to its session by the way its agent program takes input:
// the live standard input, a restart per prompt, or a refusal.

#include "agents/input/delivery.h"
#include "util/rt/task.h"

namespace qb::agents::delivery {

rt::Task<DeliveryResult> deliver_user_text(InputEnv env, Target target, UserTextInput text);

}  // namespace qb::agents::delivery

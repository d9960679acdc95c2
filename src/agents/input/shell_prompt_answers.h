#pragma once
// The user's decision or answer to a request of a shell session: the request
// is taken once and goes back while the session lives when the delivery
// fails. Only the studio may answer automatically, and only a current stage
// question of an Autonomous project.

#include "agents/input/delivery.h"
#include "util/rt/task.h"

namespace qb::agents::delivery {

rt::Task<DeliveryResult> deliver_shell_decision(InputEnv env, Target target,
                                                PermissionDecisionInput decision);
rt::Task<DeliveryResult> deliver_shell_question(InputEnv env, Target target,
                                                AskUserAnswerInput answer);

}  // namespace qb::agents::delivery

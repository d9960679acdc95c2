#pragma once
// The user's decision on a permission prompt, or answer to a question, in an
// agent session: the prompt is settled once, the answer handed to the waiting
// program, and the session's card sent back to work or parked.

#include "agents/input/delivery.h"
#include "util/rt/task.h"

namespace qb::agents::delivery {

rt::Task<DeliveryResult> deliver_agent_decision(InputEnv env, Target target,
                                                PermissionDecisionInput decision);
rt::Task<DeliveryResult> deliver_agent_answer(InputEnv env, Target target,
                                              AskUserAnswerInput answer);
// The answer's line on the session's standard input.
rt::Task<DeliveryResult> write_answer(InputEnv env, Target target, AskUserAnswerInput answer);

}  // namespace qb::agents::delivery

#pragma once
// A user text to a program that keeps running between turns (Claude): the
// message goes onto its standard input, after the checkpoint of the turn.

#include "agents/input/delivery.h"
#include "util/rt/task.h"

namespace qb::agents::delivery {

rt::Task<DeliveryResult> deliver_claude_text(InputEnv env, Target target, UserTextInput text);

}  // namespace qb::agents::delivery

#pragma once
// The serial card continuation as a finished turn's teardown reaches it: the
// pipeline above this layer registers it at setup, and a teardown asks it to
// start a role's next turn on a card with a prompt. Without a registration
// the teardown hears "declined", as it would from a stopped pipeline.
//
//   auto continuation = app->get<CardContinuation>();
//   auto answer = co_await continuation->start(app, session_id, "p1", "c1", RoleId::coder(), prompt);

#include <functional>
#include <memory>
#include <string>

#include "core/managed_state.h"
#include "core/role_id/role_id.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

enum class ContinuationAnswer {
  // The turn is queued (and started by the drain when it releases it).
  Dispatched,
  // Another turn of the project is still running; its own end goes on.
  Deferred,
  // Stop, the provider-limit latch, the blind-UI pause or an unmet dependency.
  Declined,
};

// `session_id` is the asking turn's: its teardown is past the point where its
// own running entry counts as another turn of the project.
using CardContinuationStart = std::function<rt::Task<ContinuationAnswer>(
    std::shared_ptr<const ManagedState> app, std::string session_id, std::string project_id,
    std::string card_id, RoleId role, std::string prompt)>;

struct CardContinuation {
  CardContinuationStart start;
};

}  // namespace qb::agents::turn

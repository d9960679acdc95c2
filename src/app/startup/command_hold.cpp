/*
 * Queues page calls until open() is told the start-up outcome, then runs or rejects them on the
 * handler's thread.
 */
#include "app/startup/command_hold.h"

#include <utility>

namespace qb::app {

std::shared_ptr<CommandHold> CommandHold::make(shell::CommandHandler handler, Post post) {
  return std::shared_ptr<CommandHold>(new CommandHold(std::move(handler), std::move(post)));
}

shell::CommandHandler CommandHold::handler() {
  return [self = shared_from_this()](std::shared_ptr<shell::PageCall> call) {
    self->take(std::move(call));
  };
}

void CommandHold::take(std::shared_ptr<shell::PageCall> call) {
  if (open_) {
    handler_(std::move(call));
  } else {
    held_.push_back(std::move(call));
  }
}

void CommandHold::open(Result<void> outcome) {
  // The atomic exchange lets one caller through, even when several threads race.
  if (opening_.exchange(true)) return;
  post_([self = shared_from_this(), outcome = std::move(outcome)] { self->release(outcome); });
}

void CommandHold::release(const Result<void>& outcome) {
  // Set before the loop: a call arriving from inside a handler would otherwise join held_, which
  // is not emptied again.
  open_ = true;
  for (auto& call : std::exchange(held_, {})) {
    if (outcome) {
      handler_(std::move(call));
    } else {
      call->reject(outcome.error().message());
    }
  }
}

}  // namespace qb::app

/*
 * Turns an exception from a command handler into a rejection of its call.
 */
#include "app/window/page_call.h"

#include <exception>

#include "log/log.h"

namespace qb::shell {

void run_page_call(const CommandHandler& commands, std::shared_ptr<PageCall> call,
                   std::string_view log_target) {
  try {
    // Passes a copy of the pointer, so `call` is still usable in the catch block.
    commands(call);
  } catch (const std::exception& e) {
    QB_ERROR(log_target, "command handler failed", {"command", call->command()},
             {"error", e.what()});
    call->reject("The command failed unexpectedly. Nothing was changed.");
  }
}

}  // namespace qb::shell

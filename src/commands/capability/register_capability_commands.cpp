/*
 * Binds the three permission prompt commands to their adapters, with captureless lambdas that take
 * the state and ids by value and forward them.
 */
#include "commands/areas.h"
#include "commands/capability/prompt_commands.h"
#include "core/command/table.h"

namespace qb::commands {

void register_capability_commands(cmd::CommandTable& table) {
  using State = cmd::State<capability::CapabilityState>;
  // promptId and decision are both strings matched by position, so swapping the names would
  // compile and mix them up.
  table.implement("deliver_capability_decision", {"state", "promptId", "decision"},
                  [](State s, std::string id, std::string decision) {
                    return capability::deliver_capability_decision_command(s, id, decision);
                  });
  table.implement("capability_host_register", {"state", "projectId"}, [](State s, std::string id) {
    return capability::capability_host_register_command(s, id);
  });
  // Takes the same projectId as the register command above.
  table.implement("capability_host_unregister", {"state", "projectId"},
                  [](State s, std::string id) {
                    return capability::capability_host_unregister_command(s, id);
                  });
}

}  // namespace qb::commands

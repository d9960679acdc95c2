/*
 * Binds the state_digest command names to their handlers in the command table, each with the list
 * of argument names it takes. Every list starts with state and projectId. The two set commands
 * also name a sectionKey and the new value; the others work on the project alone.
 */
#include "board/digest/digest_commands.h"
#include "commands/areas.h"
#include "core/command/table.h"

namespace qb::commands {

void register_state_digest_commands(cmd::CommandTable& table) {
  using namespace state_digest;
  table.implement("state_digest_list", {"state", "projectId"}, state_digest_list);
  table.implement("state_digest_set_section", {"state", "projectId", "sectionKey", "bodyMd"},
                  state_digest_set_section);
  table.implement("state_digest_set_pin", {"state", "projectId", "sectionKey", "pinned"},
                  state_digest_set_pin);
  table.implement("state_digest_pending_get", {"state", "projectId"}, state_digest_pending_get);
  table.implement("state_digest_apply_graduate", {"state", "projectId"},
                  state_digest_apply_graduate);
  table.implement("state_digest_pending_clear", {"state", "projectId"},
                  state_digest_pending_clear);
}

}  // namespace qb::commands

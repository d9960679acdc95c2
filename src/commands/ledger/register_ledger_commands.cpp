#include "commands/areas.h"
#include "commands/ledger/ledger_commands.h"
#include "commands/ledger/trust_health.h"
#include "core/command/table.h"

namespace qb::commands {

void register_ledger_commands(cmd::CommandTable& table) {
  ledger::bind_ledger_commands(table);
  ledger::bind_trust_health_commands(table);
}

}  // namespace qb::commands

/*
 * Binds the ledger commands, together with the health export and the decisions export, to handlers
 * in the ledger namespace. Nearly all work on one project through the managed state and a
 * projectId, and the listing commands add limit and offset for paging.
 */
#include "board/ledger/decisions_md.h"
#include "board/ledger/ledger_commands.h"
#include "board/ledger/trust_health.h"
#include "commands/areas.h"
#include "core/command/table.h"

namespace qb::commands {

void register_ledger_commands(cmd::CommandTable& table) {
  table.implement("ledger_append", {"state", "projectId", "eventType", "actor", "payloadJson"},
                  ledger::ledger_append);
  table.implement("ledger_list", {"state", "projectId", "limit", "offset"}, ledger::ledger_list);
  table.implement("ledger_list_by_types", {"state", "projectId", "eventTypes", "limit", "offset"},
                  ledger::ledger_list_by_types);
  table.implement("ledger_query_latest", {"state", "projectId", "eventType"},
                  ledger::ledger_query_latest);
  // Takes the same five arguments as ledger_list_by_types, so only the handler tells the two
  // apart.
  table.implement("ledger_list_health_activity",
                  {"state", "projectId", "eventTypes", "limit", "offset"},
                  ledger::ledger_list_health_activity);
  table.implement("ledger_trust_claims", {"state", "projectId"}, ledger::ledger_trust_claims);
  // The one command here that takes the app handle instead of the state, and it has no projectId:
  // the caller supplies the finished contents.
  table.implement("health_save_markdown", {"app", "contents", "suggestedName"},
                  ledger::health_save_markdown);
  table.implement("ledger_latest_move_decisions", {"state", "projectId", "itemIds"},
                  ledger::ledger_latest_move_decisions);
  table.implement("export_decisions_md", {"state", "projectId", "projectPath"},
                  ledger::export_decisions_md);
}

}  // namespace qb::commands

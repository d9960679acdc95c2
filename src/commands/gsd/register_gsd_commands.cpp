/*
 * Binds the front end's names for kit, seat, install and chain commands to handlers in the gsd
 * namespace. Names are matched to parameters by position, so each list must follow its handler's
 * signature: "gate", "db" and "chain" stand for managed state, the camelCase names for what the
 * caller sends.
 */
#include "commands/areas.h"
#include "commands/gsd/chain_commands.h"
#include "core/command/table.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/seats.h"
#include "gsd/confirm.h"
#include "gsd/install.h"
#include "gsd/kit/backup_list.h"
#include "gsd/kit/detect.h"
#include "gsd/kit/node.h"
#include "gsd/kit/pin.h"

namespace qb::commands {

void register_gsd_commands(cmd::CommandTable& table) {
  table.implement("gsd_pinned", {}, gsd::gsd_pinned);
  table.implement("gsd_detect", {"state", "projectPath"}, gsd::gsd_detect);
  table.implement("gsd_detect_runtimes", {}, gsd::gsd_detect_runtimes);
  table.implement("gsd_node_check", {}, gsd::gsd_node_check);
  // Saving project or account seats also takes the chain registry; saving the user's defaults
  // further down takes the database alone.
  table.implement("project_set_stage_seats", {"db", "chain", "projectId", "seatsJson"},
                  gsd::project_set_stage_seats);
  table.implement("account_stage_seats_read", {"db"}, gsd::account_stage_seats_read);
  table.implement("account_stage_seats_save", {"db", "chain", "seatsJson"},
                  gsd::account_stage_seats_save);
  table.implement("user_default_stage_seats_read", {"db"}, gsd::user_default_stage_seats_read);
  table.implement("user_default_stage_seats_save", {"db", "seatsJson"},
                  gsd::user_default_stage_seats_save);
  table.implement("gsd_request_confirmation", {"app", "action", "subject", "runtimes"},
                  gsd::gsd_request_confirmation);
  table.implement(
      "gsd_install",
      {"app", "confirmToken", "licenceApprovalToken", "runtime", "intent", "onProgress"},
      gsd::gsd_install);
  table.implement("gsd_backups_list", {"runtime"}, gsd::gsd_backups_list);
  table.implement("gsd_chain_state", {"chain", "projectId"}, gsd::gsd_chain_state);
  // subscriptionId is optional here, but unsubscribing requires it.
  table.implement("gsd_chain_subscribe", {"chain", "projectId", "onState", "subscriptionId"},
                  gsd::gsd_chain_subscribe);
  table.implement("gsd_chain_unsubscribe", {"chain", "projectId", "subscriptionId"},
                  gsd::gsd_chain_unsubscribe);
  table.implement("gsd_chain_check", {"gate", "db", "chain", "projectId"}, gsd::gsd_chain_check);
  // The first three names match three different state types, in the order gate, db, chain that the
  // handler declares.
  table.implement("gsd_chain_run_next", {"gate", "db", "chain", "projectId", "decisionId"},
                  gsd::gsd_chain_run_next);
  table.implement("gsd_chain_start_project", {"gate", "db", "chain", "projectId", "description"},
                  gsd::gsd_chain_start_project);
  table.implement("gsd_chain_stop", {"chain", "projectId"}, gsd::gsd_chain_stop);
  // projectId and state are both plain strings, so the compiler cannot notice if the two names are
  // swapped; the handler would then receive each in the other's place.
  table.implement("gsd_chain_user_message", {"chain", "projectId", "state"},
                  gsd::gsd_chain_user_message);
}

}  // namespace qb::commands

/*
 * Binds the front end's command names for agents, chats, models, the pipeline queue and run
 * control to their handler functions. Each entry gives a name, a list of argument names and a
 * handler, and the list lines up by position with the handler's parameters. Names such as "state"
 * and "app" stand for what the backend supplies, while the rest come from the caller. Handlers
 * live in several namespaces, and nothing is run here beyond the registration itself.
 */
#include "agents/agent_auth.h"
#include "agents/engine_mode.h"
#include "agents/file_pre_image.h"
#include "agents/input/send_message.h"
#include "agents/install/agent_detect.h"
#include "agents/model_switch.h"
#include "agents/plan/plan_items.h"
#include "agents/models/chat_model.h"
#include "agents/models/effective_model.h"
#include "agents/models/local_adapter.h"
#include "agents/models/offered_models.h"
#include "agents/models/user_models.h"
#include "agents/session_commands.h"
#include "agents/session_pool.h"
#include "agents/sign_in.h"
#include "agents/turn/shell_mcp_registry.h"
#include "capability/ask_store.h"
#include "commands/agents/run_control_commands.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/events/agent_event_json.h"
#include "gsd/capabilities.h"
#include "pipeline/pipeline_commands.h"
#include "pipeline/router/queue_commands.h"
#include "pipeline/router/router.h"

namespace qb::commands {

// Reached through the "agents" row of kAreas. When a handler gains, loses or moves a parameter,
// its name list here must change in the same way, since the names carry the order and the C++
// parameter names play no part.
void register_agents_commands(cmd::CommandTable& table) {
  // onEvent comes last among the arguments and follows the handler's own order, as the other
  // entries do.
  table.implement("start_agent_session", {"state", "app", "agentId", "opts", "onEvent"},
                  agents::start_agent_session);
  table.implement("cancel_session", {"state", "app", "sessionId"}, agents::cancel_session);
  table.implement("detect_agent_install", {"agentId"}, install::detect_agent_install_command);
  table.implement("agent_send_message", {"state", "app", "sessionId", "input"},
                  agents::agent_send_message);
  // toolUseId and requestId travel together here and in the answer command below, so both entries
  // must keep them in the same order as their handlers.
  table.implement("deliver_permission_decision",
                  {"state", "app", "projectId", "toolUseId", "requestId", "decision",
                   "updatedInput", "message"},
                  agents::deliver_permission_decision);
  table.implement(
      "deliver_ask_user_answer",
      {"state", "app", "projectId", "toolUseId", "requestId", "updatedInput", "autoAnswer"},
      agents::deliver_ask_user_answer);
  table.implement("list_pending_permission_gates", {"state", "projectId"},
                  agents::list_pending_permission_gates);
  table.implement("project_has_live_session", {"state", "projectId"},
                  agents::project_has_live_session);
  table.implement("pool_touch", {"state", "app", "projectId"}, agents::pool_touch);
  table.implement("pool_set_soft_closed", {"state", "app", "projectId", "softClosed"},
                  agents::pool_set_soft_closed);
  table.implement("pool_list", {"state", "app"}, agents::pool_list);
  table.implement("pool_pop_recently_closed", {"state"}, agents::pool_pop_recently_closed);
  table.implement("pool_seed_from_db", {"state", "app"}, agents::pool_seed_from_db);
  table.implement("pool_cancel_project_sessions", {"state", "projectId"},
                  agents::pool_cancel_project_sessions);
  table.implement("agents_with_live_session", {"state"}, agents::agents_with_live_session);
  table.implement("engine_mode_on_project_open", {"state", "app", "projectId"},
                  agents::engine_mode_on_project_open_command);
  table.implement("engine_mode_at_app_start", {"state", "app"},
                  agents::engine_mode_at_app_start_command);
  // These entries take the agent's id and not a session's, so they can be called with no session
  // id at hand.
  table.implement("agent_is_authenticated", {"state", "agentId"}, agents::agent_is_authenticated);
  table.implement("agent_auth_recheck", {"state", "agentId"}, agents::agent_auth_recheck);
  table.implement("agent_auth_status", {"state", "app", "agentId"}, agents::agent_auth_status);
  table.implement("agent_logout", {"agentId"}, agents::agent_logout);
  table.implement("agent_force_logout", {"state", "agentId"}, agents::agent_force_logout);
  table.implement("agent_validate_api_key", {"state", "agentId", "apiKey"},
                  agents::agent_validate_api_key);
  // The handler comes from the gsd namespace: what places a command in this table function is the
  // area it is bound under, not the namespace of its code.
  table.implement("shell_agent_capabilities", {"agentId"}, gsd::shell_agent_capabilities);
  // An empty list means that the handler takes no arguments at all, neither from the caller nor
  // from the backend.
  table.implement("local_adapter_system_check", {}, agents::local_adapter_system_check);
  table.implement("shell_session_mcp_servers", {"cliSessionId"},
                  agents::turn::shell_session_mcp_servers);
  table.implement("agent_asks_read", {"projectId"}, capability::agent_asks_read);
  table.implement("plan_structure_parse", {"text"}, agents::plan_structure_parse);
  table.implement("agent_asks_clear", {"projectId", "sessionId", "askId"},
                  capability::agent_asks_clear);
  table.implement("persist_user_model_slug", {"providerId", "slug"},
                  agents::persist_user_model_slug);
  table.implement("list_user_model_slugs", {"providerId"}, agents::list_user_model_slugs);
  table.implement("remove_user_model_slug", {"providerId", "slug"}, agents::remove_user_model_slug);
  table.implement("agent_offered_models", {"agentId", "pinnedModel"}, agents::agent_offered_models);
  table.implement("local_adapter_connect", {"host"}, agents::local_adapter_connect);
  table.implement("local_adapter_prewarm", {"model"}, agents::local_adapter_prewarm);
  table.implement("agent_read_file_pre_image", {"path", "projectRoot"},
                  agents::agent_read_file_pre_image);
  // The repeated "state" is two separate positions, not a duplicate key. Dropping one would move
  // agentId from the third place to the second and break the match with the handler.
  table.implement("agent_trigger_login", {"state", "state", "agentId"},
                  agents::agent_trigger_login);
  table.implement("agent_login_submit_code", {"state", "agentId", "code"},
                  agents::agent_login_submit_code);
  table.implement("agent_switch_model", {"state", "app", "sessionId", "model"},
                  agents::agent_switch_model);
  table.implement("chat_model_for_turn", {"state", "app", "request"}, agents::chat_model_for_turn);
  table.implement("agent_effective_model_preview", {"app", "projectId", "roleId"},
                  agents::agent_effective_model_preview);
  table.implement("stop_pipeline", {"state", "app", "projectId"}, pipeline::stop_pipeline_command);
  table.implement("project_blind_ui_pause", {"app", "projectId"}, pipeline::project_blind_ui_pause);
  table.implement("clear_project_blind_ui_pause", {"app", "projectId"},
                  pipeline::clear_project_blind_ui_pause);
  // From here on, handlers without a namespace prefix are the qb::commands adapters declared in
  // run_control_commands.h; those with pipeline:: are bound directly, without such an adapter.
  table.implement("get_project_spend_ceiling", {"app", "projectId"},
                  get_project_spend_ceiling_command);
  // ceilingTokens lands in a std::uint64_t parameter, so the value is a whole, non-negative number
  // of tokens.
  table.implement("set_project_spend_ceiling", {"app", "projectId", "ceilingTokens"},
                  set_project_spend_ceiling_command);
  table.implement("list_pending_spend_ceiling", {"app", "projectId"},
                  list_pending_spend_ceiling_command);
  // Traced by position: "state" feeds agents, "app" feeds app, then projectId, runId, breachId and
  // decision feed the four strings. As these share one type, swapping "runId" and "breachId" here
  // would still compile and would hand each id to the other's parameter.
  table.implement("resolve_spend_ceiling",
                  {"state", "app", "projectId", "runId", "breachId", "decision"},
                  resolve_spend_ceiling_command);
  table.implement("run_dispatch_odometer", {"app", "projectId"}, run_dispatch_odometer_command);
  table.implement("list_running_role_turns", {"app", "projectId"}, list_running_role_turns_command);
  table.implement("project_health_read", {"app", "projectId"}, project_health_read_command);
  table.implement("accept_wedged_cards", {"app", "projectId"}, accept_wedged_cards_command);
  // "app" stands before "state" in this entry and the next, the reverse of the entries above that
  // take both, because these two handlers declare the AppHandle first.
  table.implement("course_reconcile_orphaned_awaiting", {"app", "state", "projectId"},
                  course_reconcile_orphaned_awaiting_command);
  table.implement("course_reconcile_orphaned_doing", {"app", "state", "projectId"},
                  course_reconcile_orphaned_doing_command);
  table.implement("get_project_milestone_autocontinue", {"app", "projectId"},
                  get_project_milestone_autocontinue_command);
  table.implement("set_project_milestone_autocontinue", {"app", "projectId", "enabled"},
                  set_project_milestone_autocontinue_command);
  // Fifteen names, matched by position. A new argument has to be inserted at the same index here
  // and in the handler; one put in the middle on one side only shifts everything after it, so
  // that, for example, bounceReason would be read as bounceFrom.
  table.implement("agent_send_message_by_project",
                  {"state", "app", "projectId", "message", "targetRole", "images",
                   "suppressContinuation", "stopOthers", "forcedLane", "laneFloor",
                   "briefConfirmed", "bounced", "bounceReason", "bounceFrom", "drainItemId"},
                  pipeline::agent_send_message_by_project);
  table.implement("agent_queue_list", {"state", "app", "projectId"}, pipeline::agent_queue_list);
  table.implement("agent_queue_restore", {"state", "app", "projectId"},
                  pipeline::agent_queue_restore);
  // The queue commands that act on one item name it by itemId after projectId; those without
  // itemId address the project's queue through projectId alone.
  table.implement("agent_queue_cancel", {"state", "app", "projectId", "itemId", "drained"},
                  pipeline::agent_queue_cancel);
  table.implement("agent_queue_drain_release_attempt", {"state", "app", "projectId", "itemId"},
                  pipeline::agent_queue_drain_release_attempt);
  table.implement("agent_queue_confirm_restored", {"state", "app", "projectId"},
                  pipeline::agent_queue_confirm_restored);
  table.implement("agent_queue_clear_architecture_park", {"state", "app", "projectId"},
                  pipeline::agent_queue_clear_architecture_park);
  table.implement("agent_queue_drop_architecture_parked_item", {"state", "app", "projectId"},
                  pipeline::agent_queue_drop_architecture_parked_item);
}

}  // namespace qb::commands

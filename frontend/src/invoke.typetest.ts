// Checks of invoke's types, compiled by tsc with the front end's build and
// never run: every call marked @ts-expect-error must fail to compile, every
// other call must compile.
import { Channel, invoke, invokePlugin } from "./bridge";
import type { AgentEvent } from "./events";
import type { BuildInfo, LedgerRow } from "./replies.gen";

export function invokeTypeChecks(): void {
  void invoke("app_build_info");
  void invoke("ledger_list", { projectId: "p1" });
  void invoke("ledger_list", { projectId: "p1", limit: 10, offset: null });
  void invoke("ledger_latest_move_decisions", { projectId: "p1", itemIds: ["c1"] });
  // A command that is not built yet takes any keys.
  void invoke("claude_configured_mcp_server_names", { projectId: "p1", payload: {} });
  void invokePlugin("plugin:window|close");

  // @ts-expect-error an unknown command name
  void invoke("no_such_command");
  // @ts-expect-error a name that differs only in letter case
  void invoke("App_Build_Info");
  // @ts-expect-error a required key is missing
  void invoke("ledger_list", { limit: 10 });
  // @ts-expect-error the arguments of a command with required keys are left out
  void invoke("ledger_list");
  // @ts-expect-error a key of the wrong type
  void invoke("ledger_list", { projectId: 7 });
  // @ts-expect-error a key that a command without arguments does not read
  void invoke("app_build_info", { verbose: true });
  // @ts-expect-error a window operation is not a command
  void invoke("plugin:window|close");

  const events = new Channel<AgentEvent>();
  void invoke("start_agent_session", { agentId: "claude", opts: { projectPath: "/p", model: null }, onEvent: events });
  // @ts-expect-error a record argument without its required member
  void invoke("start_agent_session", { agentId: "claude", opts: { model: "m" }, onEvent: events });
  // @ts-expect-error a record member that may be left out but not null
  void invoke("start_agent_session", { agentId: "claude", opts: { projectPath: "/p", isDesignerCheckTurn: null }, onEvent: events });
  // @ts-expect-error a channel of other messages than the command sends
  void invoke("start_agent_session", { agentId: "claude", opts: { projectPath: "/p" }, onEvent: new Channel<string>() });
}

export async function replyTypeChecks(): Promise<void> {
  const info: BuildInfo = await invoke("app_build_info");
  const rows: LedgerRow[] = await invoke("ledger_list", { projectId: "p1" });
  const latest: LedgerRow | null = await invoke("ledger_query_latest", {
    projectId: "p1",
    eventType: "decision",
  });
  // A command that is not built yet replies with something not known.
  const notBuilt: unknown = await invoke("claude_configured_mcp_server_names");
  // @ts-expect-error a reply has its own command's type
  const wrong: LedgerRow[] = await invoke("app_build_info");
  void [info, rows, latest, notBuilt, wrong];
}

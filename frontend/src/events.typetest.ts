// Checks of the event types written from the back end's tables, compiled by
// tsc with the front end's build and never run: every line marked as an
// expected error must fail to compile, every other line must compile.
import type { AgentEvent, AgentEventData } from "./events";

export function eventTypeChecks(event: AgentEvent): void {
  const fine: AgentEvent[] = [
    { type: "assistantDelta", data: { text: "hi", agentId: "codex" } },
    { type: "shell", data: { command: "ls", output: "", exitCode: null } },
    { type: "result", data: { subtype: { interrupted: { disposition: "unknown" } }, inputTokens: 1, outputTokens: 2, totalCostUsd: 0.5, durationMs: 3 } },
    { type: "permissionRequest", data: { id: "p", tool: "Bash", input: {}, kind: "bash", requestId: "r", toolUseId: "t", hopVerdict: { stop: { reason: { evidenceUnchecked: { field: "belt" } } } } } },
  ];
  // @ts-expect-error a member the kind of event does not have
  const misnamed: AgentEvent = { type: "assistantDelta", data: { text: "hi", agentID: "codex" } };
  // @ts-expect-error a member of another kind of event
  const borrowed: AgentEvent = { type: "liveness", data: { elapsedSeconds: 1, text: "hi" } };
  // @ts-expect-error a required member left out
  const missing: AgentEvent = { type: "toolResult", data: { id: "t", output: "" } };
  // @ts-expect-error a member of the wrong type
  const mistyped: AgentEvent = { type: "liveness", data: { elapsedSeconds: "1" } };
  // @ts-expect-error a member written null when empty is never left out
  const noExit: AgentEvent = { type: "shell", data: { command: "ls", output: "" } };
  // @ts-expect-error a name outside its closed set
  const stranger: AgentEvent = { type: "assistantDelta", data: { text: "hi", agentId: "nobody" } };
  // @ts-expect-error a kind of event that does not exist
  const unheard: AgentEvent = { type: "assistantdelta", data: { text: "hi" } };
  void [fine, misnamed, borrowed, missing, mistyped, noExit, stranger, unheard];

  if (event.type === "permissionRequest") {
    const tool: string = event.data.tool;
    // @ts-expect-error a member of another kind, read after narrowing
    void event.data.elapsedSeconds;
    void tool;
  }
  const plan: AgentEventData["plan"] = { items: [{ text: "a", status: "done" }] };
  // @ts-expect-error a plan item's status outside its set
  const badPlan: AgentEventData["plan"] = { items: [{ text: "a", status: "finished" }] };
  void [plan, badPlan];
}

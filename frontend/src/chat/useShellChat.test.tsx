import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentEvent } from "../events";
import type { ChatState } from "./reducer";
import { useShellChat } from "./useShellChat";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The window shell's side of the bridge: it answers the chat's commands, holds
// back the answer to the message when asked, and sends the session's channel
// what the test gives it.
const calls: string[] = [];
let receiver: ((text: string) => void) | null = null;
let queued: string[] = [];
let channel = 0;
let holdSend = false;
let heldSend: (() => void) | null = null;

function deliver(message: object) {
  const text = JSON.stringify(message);
  if (receiver) receiver(text);
  else queued.push(text);
}

window.__quillbark_ipc = {
  post(text: string) {
    const call = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
    calls.push(call.cmd);
    const answer = (value: unknown) => deliver({ kind: "reply", id: call.id, ok: true, value });
    if (call.cmd === "start_agent_session") {
      channel = Number(String(call.args.onEvent).split(":")[1]);
      answer({ sessionId: "s1", agentId: "claude" });
    } else if (call.cmd === "agent_send_message" && holdSend) {
      heldSend = () => answer(null);
    } else {
      answer(null);
    }
  },
  setReceiver(next: (text: string) => void) {
    receiver = next;
    for (const text of queued) next(text);
    queued = [];
  },
};

const sendOnChannel = (message: object) => deliver({ kind: "channel", channel, message });

const permission: AgentEvent = {
  type: "permissionRequest",
  data: { id: "p1", tool: "Write", input: {}, kind: "edit", requestId: "r1", toolUseId: "t1" },
};
const killed: AgentEvent = {
  type: "error",
  data: { message: "The agent program was killed by signal 9 before its turn finished.", recoverable: false },
};
const done: AgentEvent = {
  type: "result",
  data: { subtype: "success", inputTokens: 1, outputTokens: 1, totalCostUsd: 0, durationMs: 5 },
};

let host: HTMLDivElement;
let root: Root;
let chat: ReturnType<typeof useShellChat>;

function Harness() {
  chat = useShellChat({ id: "p1", path: "/games/p1" }, "claude", true);
  return null;
}

const settle = () => act(async () => {});
const summary = (state: ChatState) =>
  state.items.map((i) =>
    i.kind === "result" ? `end: ${i.outcome.label}` : i.kind === "permission" ? `permission: ${i.status}` : i.kind,
  );

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
  calls.length = 0;
  holdSend = false;
  heldSend = null;
  host = document.createElement("div");
  root = createRoot(host);
  act(() => root.render(<Harness />));
});

afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

describe("a shell chat learns of its session's end from the session's channel", () => {
  it("ends the turn on the end message alone, however the session ended", async () => {
    const cases = [
      { name: "killed", events: [permission, killed], end: "lost", last: ["permission: expired", "error"] },
      { name: "lost", events: [permission], end: "lost", last: ["permission: expired", "end: Ended"] },
      { name: "stopped elsewhere", events: [permission], end: "stopped", last: ["permission: expired", "end: Stopped"] },
      { name: "finished", events: [done], end: "finished", last: ["user", "end: Done"] },
    ];
    for (const c of cases) {
      act(() => chat.dispatch({ type: "reset" }));
      act(() => chat.actions.send!(`hello (${c.name})`));
      await settle();
      expect(chat.state.busy, c.name).toBe(true);
      for (const event of c.events) act(() => sendOnChannel(event));
      // However long the turn runs, nothing asks the back end whether the session is there.
      await act(async () => vi.advanceTimersByTime(10_000));
      expect(calls, c.name).not.toContain("project_has_live_session");
      act(() => sendOnChannel({ sessionEnd: { sessionId: "s1", reason: c.end } }));
      expect(chat.state.busy, c.name).toBe(false);
      expect(summary(chat.state).slice(-2), c.name).toEqual(c.last);
      // The ended session is left: the next message starts a new one.
      calls.length = 0;
      act(() => chat.actions.send!("again"));
      await settle();
      expect(calls.slice(0, 2), c.name).toEqual(["start_agent_session", "agent_send_message"]);
      act(() => sendOnChannel({ sessionEnd: { sessionId: "s1", reason: "lost" } }));
    }
  });

  it("ends the turn when the end came before the message's hand-over was answered", async () => {
    holdSend = true;
    act(() => chat.actions.send!("hello"));
    await settle();
    act(() => sendOnChannel({ sessionEnd: { sessionId: "s1", reason: "lost" } }));
    expect(chat.state.busy).toBe(true);
    await act(async () => heldSend!());
    expect(chat.state.busy).toBe(false);
    expect(summary(chat.state)).toEqual(["user", "end: Ended"]);
  });
});

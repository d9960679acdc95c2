import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentEvent, AgentId } from "../events";
import type { ConversationStore, StoredConversation, StoredRow } from "./conversationStore";
import type { ChatState } from "./reducer";
import { FRESH_CONVERSATION_NOTE, useShellChat } from "./useShellChat";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The window shell's side of the bridge: it answers the chat's commands, holds
// back the answer to the message when asked, and sends the session's channel
// what the test gives it.
const calls: string[] = [];
const callArgs: { cmd: string; args: Record<string, unknown> }[] = [];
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
    callArgs.push({ cmd: call.cmd, args: call.args });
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

// The database's side: one conversation per project, kept in memory.
class MemoryStore implements ConversationStore {
  rows: StoredRow[] = [];
  resumeIds: Partial<Record<AgentId, string>> = {};
  sessions = new Map<string, { cli: string | null; ended: boolean }>();
  // While set, a read has taken its rows but not answered yet.
  held: Promise<void> | null = null;
  agentId: AgentId | undefined = undefined;
  async open(): Promise<StoredConversation> {
    const read = { id: "c1", agentId: this.agentId, resumeIds: { ...this.resumeIds }, rows: [...this.rows] };
    if (this.held) await this.held;
    return read;
  }
  setAgent(_c: string, agentId: AgentId) {
    this.agentId = agentId;
  }
  appendUser(_c: string, text: string) {
    this.rows.push({ role: "user", text });
  }
  appendEvent(_c: string, _a: AgentId, event: AgentEvent) {
    if (event.type !== "liveness" && event.type !== "streamEvent") this.rows.push({ role: "assistant", event });
  }
  appendTurnEnd(_c: string, _a: AgentId, reason: string) {
    this.rows.push({ role: "assistant", event: { type: "systemEvent", data: { subtype: `end:${reason}`, raw: null } } });
  }
  rememberResumeId(_c: string, agent: AgentId, id: string | null) {
    if (id === null) delete this.resumeIds[agent];
    else this.resumeIds[agent] = id;
  }
  recordSession(id: string, _c: string, _a: AgentId, cli: string | null) {
    this.sessions.set(id, { cli: cli ?? this.sessions.get(id)?.cli ?? null, ended: false });
  }
  endSession(id: string) {
    const row = this.sessions.get(id);
    if (row) row.ended = true;
  }
  async flushed() {}
}

let host: HTMLDivElement;
let root: Root;
let chat: ReturnType<typeof useShellChat>;
let store: MemoryStore;

function Harness() {
  chat = useShellChat({ id: "p1", path: "/games/p1" }, "claude", true, store);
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
  callArgs.length = 0;
  store = new MemoryStore();
  holdSend = false;
  heldSend = null;
  host = document.createElement("div");
  root = createRoot(host);
  act(() => root.render(<Harness />));
  await settle();
});

afterEach(() => {
  // No session of one test outlives it.
  act(() => sendOnChannel({ sessionEnd: { sessionId: "s1", reason: "lost" } }));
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
      expect(calls.filter((cmd) => cmd !== "pool_touch").slice(0, 2), c.name).toEqual(["start_agent_session", "agent_send_message"]);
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

const say = (text: string): AgentEvent => ({ type: "assistantDelta", data: { text } });
const started = (id: string): AgentEvent => ({
  type: "sessionStart",
  data: { sessionId: id, agentId: "claude", model: "claude-test" },
});
const argsOf = (cmd: string) => callArgs.filter((c) => c.cmd === cmd).map((c) => c.args);

async function remount() {
  act(() => root.unmount());
  root = createRoot(host);
  act(() => root.render(<Harness />));
  await settle();
}

describe("a shell chat keeps its conversation across leaving the project and restarts", () => {
  it("shows the stored conversation and continues the agent's own conversation", async () => {
    store.rows = [
      { role: "assistant", event: say("Welcome.") },
      { role: "user", text: "hi" },
      { role: "assistant", event: done },
    ];
    store.resumeIds = { claude: "cli-1" };
    await remount();
    expect(summary(chat.state)).toEqual(["assistant", "user", "end: Done"]);
    expect(chat.state.busy).toBe(false);

    act(() => chat.actions.send!("more"));
    await settle();
    expect(argsOf("start_agent_session")[0].opts).toMatchObject({
      projectPath: "/games/p1",
      projectId: "p1",
      resumeFromCliSessionId: "cli-1",
    });
    // The text carries what the back end needs to start the agent again on
    // its conversation should the session be gone.
    expect(argsOf("agent_send_message")[0].input).toEqual({
      kind: "userText",
      text: "more",
      recoveryAgentId: "claude",
      recoveryProjectPath: "/games/p1",
      recoveryProjectId: "p1",
      recoveryResumeFromCliSessionId: "cli-1",
    });
    act(() => sendOnChannel(started("cli-1")));
    act(() => sendOnChannel({ type: "liveness", data: { elapsedSeconds: 1 } }));
    act(() => sendOnChannel(say("More it is.")));
    act(() => sendOnChannel(done));
    act(() => sendOnChannel({ sessionEnd: { sessionId: "s1", reason: "finished" } }));
    expect(store.rows.slice(3).map((r) => (r.role === "user" ? `user: ${r.text}` : r.event.type))).toEqual([
      "user: more",
      "sessionStart",
      "assistantDelta",
      "result",
    ]);
    expect(store.resumeIds.claude).toBe("cli-1");
    expect(store.sessions.get("s1")).toEqual({ cli: "cli-1", ended: true });
  });

  it("says so and begins a fresh conversation when the agent cannot continue the earlier one", async () => {
    store.resumeIds = { claude: "gone" };
    await remount();
    act(() => chat.actions.send!("hello again"));
    await settle();
    // The resumed program ends before it starts: its conversation is not there.
    act(() =>
      sendOnChannel({
        type: "result",
        data: {
          subtype: { nonRetryableFailure: { text: "No conversation found with session ID: gone", disposition: "unknown" } },
          inputTokens: 0,
          outputTokens: 0,
          totalCostUsd: 0,
          durationMs: 0,
        },
      }),
    );
    act(() => sendOnChannel({ sessionEnd: { sessionId: "s1", reason: "failed" } }));
    await settle();
    expect(argsOf("start_agent_session").map((a) => (a.opts as { resumeFromCliSessionId: string | null }).resumeFromCliSessionId)).toEqual(["gone", null]);
    expect(argsOf("agent_send_message").map((a) => (a.input as { text: string }).text)).toEqual([
      "hello again",
      "hello again",
    ]);
    expect(chat.state.items.map((i) => i.kind)).toEqual(["user", "note"]);
    expect(chat.state.items[1]).toMatchObject({ text: FRESH_CONVERSATION_NOTE });
    expect(chat.state.busy).toBe(true);
    expect(store.resumeIds.claude).toBeUndefined();
    // The fresh conversation answers; the failure of the old one was not kept.
    act(() => sendOnChannel(started("cli-new")));
    act(() => sendOnChannel(done));
    expect(summary(chat.state)).toEqual(["user", "note", "end: Done"]);
    expect(store.resumeIds.claude).toBe("cli-new");
    expect(store.rows.map((r) => (r.role === "user" ? "user" : r.event.type))).toEqual(["user", "sessionStart", "result"]);
  });

  it("keeps a turn running while the project is left and shows all of it on return", async () => {
    act(() => chat.actions.send!("build it"));
    await settle();
    act(() => sendOnChannel(started("cli-1")));
    act(() => root.unmount());
    act(() => sendOnChannel(say("Working on it.")));
    // What arrives while the stored conversation is being read shows once, after it.
    let answerRead = () => {};
    store.held = new Promise((resolve) => (answerRead = resolve));
    root = createRoot(host);
    act(() => root.render(<Harness />));
    act(() => sendOnChannel(say(" Still")));
    await act(async () => answerRead());
    // Claude's messages are whole: each is a bubble of its own.
    expect(summary(chat.state)).toEqual(["user", "assistant", "assistant"]);
    expect(chat.state.busy).toBe(true);
    act(() => sendOnChannel(say(" done now.")));
    act(() => sendOnChannel(done));
    expect(summary(chat.state)).toEqual(["user", "assistant", "assistant", "assistant", "end: Done"]);
    const answer = chat.state.items.map((i) => (i.kind === "assistant" ? i.text : "")).join("");
    expect(answer).toBe("Working on it. Still done now.");
    expect(chat.state.busy).toBe(false);
  });
});

describe("a shell chat talks to its conversation's agent", () => {
  it("hands a one-prompt agent its message at the start and moves to the agent the user picks", async () => {
    store.agentId = "gemini";
    store.resumeIds = { gemini: "g-1", claude: "c-1" };
    await remount();
    expect(chat.agentId).toBe("gemini");
    act(() => chat.actions.send!("hi"));
    await settle();
    expect(argsOf("start_agent_session")[0]).toMatchObject({
      agentId: "gemini",
      opts: { initialPrompt: "hi", resumeFromCliSessionId: "g-1" },
    });
    expect(argsOf("agent_send_message")[0].input).toMatchObject({ text: "hi", recoveryAgentId: "gemini" });
    // No agent is picked while the turn runs.
    act(() => chat.chooseAgent("claude"));
    expect(chat.agentId).toBe("gemini");
    act(() => sendOnChannel(started("g-1")));
    act(() => sendOnChannel(done));
    act(() => sendOnChannel({ sessionEnd: { sessionId: "s1", reason: "finished" } }));

    expect(chat.state.busy).toBe(false);
    act(() => chat.chooseAgent("claude"));
    expect(chat.agentId).toBe("claude");
    expect(store.agentId).toBe("claude");
    act(() => chat.actions.send!("next"));
    await settle();
    const claude = argsOf("start_agent_session")[1];
    expect(claude).toMatchObject({ agentId: "claude", opts: { resumeFromCliSessionId: "c-1" } });
    expect(claude.opts).not.toHaveProperty("initialPrompt");
  });

  it("says so when the agent began a conversation of its own instead of the one it was asked to continue", async () => {
    store.agentId = "gemini";
    store.resumeIds = { gemini: "g-1" };
    await remount();
    act(() => chat.actions.send!("and then?"));
    await settle();
    act(() => sendOnChannel(started("acp-2")));
    expect(chat.state.items.map((i) => i.kind)).toEqual(["user", "note"]);
    expect(chat.state.items[1]).toMatchObject({ text: FRESH_CONVERSATION_NOTE });
    expect(store.resumeIds.gemini).toBe("acp-2");
  });
});

describe("a shell chat stamps the project's activity", () => {
  it("on everything the user starts in the chat", async () => {
    const question: AgentEvent = {
      type: "askUserQuestion",
      data: {
        requestId: "q1",
        toolUseId: "t2",
        questions: [{ question: "Which?", header: "Pick", options: [{ label: "A", description: "" }], multiSelect: false }],
      },
    } as AgentEvent;
    const find = <K extends "permission" | "question">(kind: K) =>
      chat.state.items.find((i) => i.kind === kind) as Extract<ChatState["items"][number], { kind: K }>;
    const cases: { name: string; comes?: AgentEvent; does: () => void }[] = [
      { name: "send", does: () => chat.actions.send!("hello") },
      {
        name: "answer a permission",
        comes: permission,
        does: () => chat.actions.answerPermission!(find("permission"), true),
      },
      {
        name: "answer a question",
        comes: question,
        does: () => chat.actions.answerQuestion!(find("question"), { "Which?": ["A"] }),
      },
      { name: "stop", does: () => chat.actions.cancel!() },
    ];
    for (const c of cases) {
      if (c.comes) act(() => sendOnChannel(c.comes!));
      callArgs.length = 0;
      act(() => c.does());
      await settle();
      expect(argsOf("pool_touch"), c.name).toEqual([{ projectId: "p1" }]);
    }
  });
});

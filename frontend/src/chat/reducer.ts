// The chat's transcript, built from the agent events of one conversation in
// the order they arrive, plus what the user did in it. Pure: the view keeps
// the state and feeds it every event.

import type {
  AgentEvent,
  AgentId,
  AskUserQuestionItem,
  DiffHunk,
  PermissionKind,
  PermissionSuggestion,
  OutsideNote,
  PlanItem,
  ResultSubtype,
  RiskTier,
} from "../events";

export type PromptStatus = "pending" | "allowed" | "denied" | "answered" | "settled" | "expired";

export type ChatItem =
  | { kind: "user"; key: string; text: string }
  // `streaming`: assembled from the program's partial deltas; its whole
  // message has not come yet.
  | { kind: "assistant"; key: string; text: string; streaming?: boolean }
  | { kind: "reasoning"; key: string; text: string; streaming?: boolean }
  | {
      kind: "tool";
      key: string;
      id: string;
      name: string;
      input: unknown;
      partialInput: string;
      result?: { output: string; isError: boolean };
      elapsedSeconds?: number;
    }
  | {
      kind: "permission";
      key: string;
      id: string;
      requestId: string;
      toolUseId: string;
      tool: string;
      permissionKind: PermissionKind;
      input: unknown;
      description?: string;
      suggestions: PermissionSuggestion[];
      riskTier?: RiskTier;
      outsideProject?: OutsideNote;
      // An ACP agent's request names only a tool kind; the call it asks for is
      // the one it announced just before and has not finished.
      askedCall?: { id: string; name: string; input: unknown };
      status: PromptStatus;
    }
  | {
      kind: "question";
      key: string;
      requestId: string;
      toolUseId: string;
      questions: AskUserQuestionItem[];
      status: PromptStatus;
      answers?: Record<string, string[]>;
      // The agent's question call has its result: the agent went on.
      taken?: boolean;
    }
  | { kind: "plan"; key: string; items: PlanItem[] }
  | { kind: "shell"; key: string; command: string; output: string; exitCode: number | null }
  | { kind: "fileEdit"; key: string; path: string; additions: number; deletions: number; hunks: DiffHunk[] }
  | {
      kind: "result";
      key: string;
      outcome: TurnOutcome;
      inputTokens: number;
      outputTokens: number;
      totalCostUsd: number;
      durationMs: number;
    }
  | { kind: "error"; key: string; message: string; recoverable: boolean; errorKind?: string }
  // What the chat itself says about the conversation (a fresh start).
  | { kind: "note"; key: string; text: string }
  | { kind: "handoff"; key: string; from: string; to: string; reason?: string; returned: boolean }
  | {
      kind: "subagent";
      key: string;
      parentToolUseId: string;
      phase: "spawned" | "active" | "done";
      description?: string;
      subagentType?: string;
    };

// How a turn ended, in words for the user.
export interface TurnOutcome {
  ok: boolean;
  label: string;
  detail?: string;
}

export interface SessionInfo {
  sessionId: string;
  agentId: AgentId;
  model: string;
  cwd?: string;
}

export interface ChatState {
  items: ChatItem[];
  session: SessionInfo | null;
  // A turn is under way: between the user's message (or the first event of
  // a turn) and its result.
  busy: boolean;
  cancelRequested: boolean;
  // Seconds the turn has run, from its heartbeats.
  elapsedSeconds: number | null;
  // Events the transcript does not show (program chatter), counted.
  unshown: number;
  nextKey: number;
}

export type ChatAction =
  | { type: "event"; event: AgentEvent }
  | { type: "userSent"; text: string }
  | { type: "permissionAnswered"; id: string; allowed: boolean }
  | { type: "questionAnswered"; requestId: string; answers: Record<string, string[]> }
  // The user's answer did not reach the agent: the prompt waits again.
  | { type: "answerFailed"; requestId: string; message: string }
  // The message could not be handed to the agent; the turn never started.
  | { type: "sendFailed"; message: string }
  | { type: "cancelRequested" }
  // The turn is over without a result of its own: the user stopped it, its
  // session is gone, or the program ended before it did.
  | { type: "turnEnded"; reason: "stopped" | "lost" | "interrupted" }
  | { type: "note"; text: string }
  // A transcript rebuilt from the stored conversation.
  | { type: "restored"; state: ChatState }
  | { type: "reset" };

export const initialChatState: ChatState = {
  items: [],
  session: null,
  busy: false,
  cancelRequested: false,
  elapsedSeconds: null,
  unshown: 0,
  nextKey: 1,
};

export function outcomeOf(subtype: ResultSubtype): TurnOutcome {
  if (subtype === "success") return { ok: true, label: "Done" };
  if ("requiresAction" in subtype) {
    const a = subtype.requiresAction;
    return { ok: false, label: "Needs you", detail: a.advice || a.action };
  }
  const [tag, outcome] = Object.entries(subtype)[0] as [string, { text?: string; code?: string }];
  const labels: Record<string, string> = {
    completedWithNoWork: "Finished without changes",
    retryableFailure: "Failed; trying again may work",
    nonRetryableFailure: "Failed",
    capacityFailure: "The model is over capacity",
    interrupted: "Stopped",
    indeterminate: "Ended without a clear outcome",
  };
  const detail = outcome?.text || outcome?.code;
  return { ok: tag === "completedWithNoWork", label: labels[tag] ?? "Ended", detail: detail || undefined };
}

function partialText(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

// Replaces the newest item for which `match` holds; the state is unchanged
// when none does.
function updateLast<K extends ChatItem["kind"]>(
  items: ChatItem[],
  kind: K,
  match: (item: Extract<ChatItem, { kind: K }>) => boolean,
  change: (item: Extract<ChatItem, { kind: K }>) => Extract<ChatItem, { kind: K }>,
): ChatItem[] | null {
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i];
    if (item.kind === kind && match(item as Extract<ChatItem, { kind: K }>)) {
      const next = items.slice();
      next[i] = change(item as Extract<ChatItem, { kind: K }>);
      return next;
    }
  }
  return null;
}

// Agents whose text event carries a whole message block (each is a bubble of
// its own); the others send their reply in pieces, joined into one bubble.
const WHOLE_MESSAGE_AGENTS: ReadonlySet<AgentId> = new Set<AgentId>(["claude", "anthropic-compat", "codex"]);

// The tool call the chat shows as a question card instead.
const QUESTION_TOOL = "AskUserQuestion";

// The text a partial-message stream event adds (Claude's
// `content_block_delta`), or null for the stream's other events.
function streamedPiece(raw: unknown): { kind: "assistant" | "reasoning"; text: string } | null {
  if (!raw || typeof raw !== "object") return null;
  const event = raw as { type?: unknown; delta?: { type?: unknown; text?: unknown; thinking?: unknown } };
  if (event.type !== "content_block_delta" || !event.delta) return null;
  if (event.delta.type === "text_delta" && typeof event.delta.text === "string")
    return { kind: "assistant", text: event.delta.text };
  if (event.delta.type === "thinking_delta" && typeof event.delta.thinking === "string")
    return { kind: "reasoning", text: event.delta.thinking };
  return null;
}

// A turn is over: text assembled from deltas stays as it is, and no later
// message replaces it.
function settleStreams(items: ChatItem[]): ChatItem[] {
  if (!items.some((i) => (i.kind === "assistant" || i.kind === "reasoning") && i.streaming)) return items;
  return items.map((i) =>
    (i.kind === "assistant" || i.kind === "reasoning") && i.streaming ? { ...i, streaming: false } : i,
  );
}

function expirePrompts(items: ChatItem[]): ChatItem[] {
  let changed = false;
  const next = items.map((item) => {
    if ((item.kind === "permission" || item.kind === "question") && item.status === "pending") {
      changed = true;
      return { ...item, status: "expired" as const };
    }
    return item;
  });
  return changed ? next : items;
}

// Every kind of item without its key: the reducer gives each its own.
type NewItem = ChatItem extends infer I ? (I extends ChatItem ? Omit<I, "key"> : never) : never;

export const ACP_TOOL_PREFIX = "acp__tool_kind_";

// The newest tool call of the current turn still waiting for its result.
function openToolCall(items: ChatItem[]): Extract<ChatItem, { kind: "tool" }> | undefined {
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i];
    if (item.kind === "user") return undefined;
    if (item.kind === "tool") return item.result ? undefined : item;
  }
  return undefined;
}

function withItem(state: ChatState, item: NewItem, busy = true): ChatState {
  const key = `i${state.nextKey}`;
  return {
    ...state,
    items: [...state.items, { ...item, key } as ChatItem],
    nextKey: state.nextKey + 1,
    busy,
  };
}

function applyEvent(state: ChatState, event: AgentEvent): ChatState {
  switch (event.type) {
    case "sessionStart": {
      const { sessionId, agentId, model, cwd } = event.data;
      return { ...state, session: { sessionId, agentId, model, cwd } };
    }
    case "assistantDelta":
    case "reasoning": {
      const kind = event.type === "assistantDelta" ? "assistant" : "reasoning";
      // The whole message of the text streamed so far replaces what was assembled.
      const streamed = updateLast(
        state.items,
        kind,
        (i) => i.streaming === true,
        (i) => ({ ...i, text: event.data.text, streaming: false }),
      );
      if (streamed) return { ...state, items: streamed, busy: true };
      const agent = event.data.agentId ?? state.session?.agentId;
      const last = state.items[state.items.length - 1];
      if (last && last.kind === kind && !(agent && WHOLE_MESSAGE_AGENTS.has(agent))) {
        const items = state.items.slice();
        items[items.length - 1] = { ...last, text: last.text + event.data.text };
        return { ...state, items, busy: true };
      }
      return withItem(state, { kind, text: event.data.text });
    }
    case "streamEvent": {
      const piece = streamedPiece(event.data.event);
      if (!piece) return { ...state, unshown: state.unshown + 1 };
      const last = state.items[state.items.length - 1];
      if (last && last.kind === piece.kind && last.streaming) {
        const items = state.items.slice();
        items[items.length - 1] = { ...last, text: last.text + piece.text };
        return { ...state, items, busy: true };
      }
      return withItem(state, { kind: piece.kind, text: piece.text, streaming: true });
    }
    case "toolUseStart":
      // A question is shown as its own card when its prompt comes.
      if (event.data.name === QUESTION_TOOL) return { ...state, busy: true, unshown: state.unshown + 1 };
      return withItem(state, {
        kind: "tool",
        id: event.data.id,
        name: event.data.name,
        input: event.data.input,
        partialInput: "",
      });
    case "toolUseDelta": {
      const items = updateLast(
        state.items,
        "tool",
        (t) => t.id === event.data.id,
        (t) => ({ ...t, partialInput: t.partialInput + partialText(event.data.partialInput) }),
      );
      return items ? { ...state, items } : state;
    }
    case "toolResult": {
      const result = { output: event.data.output, isError: event.data.isError };
      let items =
        updateLast(state.items, "tool", (t) => t.id === event.data.id, (t) => ({ ...t, result })) ??
        state.items;
      // The agent went on past its prompt: whatever answered it, it is settled.
      items =
        updateLast(
          items,
          "permission",
          (p) => p.toolUseId === event.data.id && p.status === "pending",
          (p) => ({ ...p, status: "settled" }),
        ) ?? items;
      items =
        updateLast(
          items,
          "question",
          (q) => q.toolUseId === event.data.id && !q.taken,
          (q) => ({ ...q, status: q.status === "pending" ? "settled" : q.status, taken: true }),
        ) ?? items;
      if (items === state.items && !state.items.some((i) => i.kind === "tool" && i.id === event.data.id)) {
        // A result whose call was shown another way (an edit, a question).
        return { ...state, unshown: state.unshown + 1 };
      }
      return { ...state, items };
    }
    case "permissionRequest": {
      const d = event.data;
      const asked = d.tool.startsWith(ACP_TOOL_PREFIX) ? openToolCall(state.items) : undefined;
      return withItem(state, {
        kind: "permission",
        id: d.id,
        requestId: d.requestId,
        toolUseId: d.toolUseId,
        tool: d.tool,
        permissionKind: d.kind,
        input: d.input,
        description: d.description,
        suggestions: d.permissionSuggestions ?? [],
        riskTier: d.riskTier,
        outsideProject: d.outsideProject,
        ...(asked ? { askedCall: { id: asked.id, name: asked.name, input: asked.input } } : {}),
        status: "pending",
      });
    }
    case "askUserQuestion":
      return withItem(state, {
        kind: "question",
        requestId: event.data.requestId,
        toolUseId: event.data.toolUseId,
        questions: event.data.questions,
        status: "pending",
      });
    case "plan": {
      const last = state.items[state.items.length - 1];
      if (last && last.kind === "plan") {
        const items = state.items.slice();
        items[items.length - 1] = { ...last, items: event.data.items };
        return { ...state, items };
      }
      return withItem(state, { kind: "plan", items: event.data.items });
    }
    case "shell":
      return withItem(state, {
        kind: "shell",
        command: event.data.command,
        output: event.data.output,
        exitCode: event.data.exitCode,
      });
    case "fileEdit":
      return withItem(state, {
        kind: "fileEdit",
        path: event.data.path,
        additions: event.data.additions,
        deletions: event.data.deletions,
        hunks: event.data.hunks,
      });
    case "result": {
      const d = event.data;
      const ended = withItem(
        { ...state, items: settleStreams(expirePrompts(state.items)) },
        {
          kind: "result",
          outcome: outcomeOf(d.subtype),
          inputTokens: d.inputTokens,
          outputTokens: d.outputTokens,
          totalCostUsd: d.totalCostUsd,
          durationMs: d.durationMs,
        },
        false,
      );
      return { ...ended, cancelRequested: false, elapsedSeconds: null };
    }
    case "error":
      return withItem(
        state,
        {
          kind: "error",
          message: event.data.message,
          recoverable: event.data.recoverable,
          errorKind: event.data.errorKind,
        },
        state.busy && event.data.recoverable,
      );
    case "handoff":
      return withItem(state, {
        kind: "handoff",
        from: event.data.fromRoleId,
        to: event.data.toRoleId,
        reason: event.data.reason,
        returned: event.data.returned === true,
      });
    case "subagentActivity": {
      const d = event.data;
      const items = updateLast(
        state.items,
        "subagent",
        (s) => s.parentToolUseId === d.parentToolUseId,
        (s) => ({
          ...s,
          phase: d.phase,
          description: d.description ?? s.description,
          subagentType: d.subagentType ?? s.subagentType,
        }),
      );
      if (items) return { ...state, items };
      return withItem(state, {
        kind: "subagent",
        parentToolUseId: d.parentToolUseId,
        phase: d.phase,
        description: d.description,
        subagentType: d.subagentType,
      });
    }
    case "toolProgress": {
      const items = updateLast(
        state.items,
        "tool",
        (t) => t.id === event.data.toolUseId,
        (t) => ({ ...t, elapsedSeconds: event.data.elapsedSeconds }),
      );
      return items ? { ...state, items } : { ...state, elapsedSeconds: event.data.elapsedSeconds };
    }
    case "liveness":
      return { ...state, busy: true, elapsedSeconds: event.data.elapsedSeconds };
    case "systemEvent":
    case "unknown":
      return { ...state, unshown: state.unshown + 1 };
  }
  // A kind of event this build does not know yet.
  return { ...state, unshown: state.unshown + 1 };
}

export function chatReducer(state: ChatState, action: ChatAction): ChatState {
  switch (action.type) {
    case "event":
      return applyEvent(state, action.event);
    case "userSent":
      return withItem({ ...state, cancelRequested: false }, { kind: "user", text: action.text });
    case "permissionAnswered": {
      const items = updateLast(
        state.items,
        "permission",
        (p) => p.id === action.id && p.status === "pending",
        (p) => ({ ...p, status: action.allowed ? "allowed" : "denied" }),
      );
      return items ? { ...state, items } : state;
    }
    case "questionAnswered": {
      const items = updateLast(
        state.items,
        "question",
        (q) => q.requestId === action.requestId && q.status === "pending",
        (q) => ({ ...q, status: "answered", answers: action.answers }),
      );
      return items ? { ...state, items } : state;
    }
    case "answerFailed": {
      const reopen = (status: PromptStatus): PromptStatus =>
        status === "allowed" || status === "denied" || status === "answered" ? "pending" : status;
      let items =
        updateLast(
          state.items,
          "permission",
          (p) => p.requestId === action.requestId,
          (p) => ({ ...p, status: reopen(p.status) }),
        ) ?? state.items;
      items =
        updateLast(
          items,
          "question",
          (q) => q.requestId === action.requestId,
          (q) => ({ ...q, status: reopen(q.status), answers: undefined }),
        ) ?? items;
      return withItem({ ...state, items }, { kind: "error", message: action.message, recoverable: true }, state.busy);
    }
    case "sendFailed":
      return withItem(
        { ...state, cancelRequested: false, elapsedSeconds: null },
        { kind: "error", message: action.message, recoverable: false },
        false,
      );
    case "cancelRequested":
      return state.busy ? { ...state, cancelRequested: true } : state;
    case "turnEnded": {
      // A turn its error ended already: its prompts can no longer be answered.
      if (!state.busy) {
        const items = expirePrompts(state.items);
        return items === state.items ? state : { ...state, items };
      }
      const outcomes: Record<typeof action.reason, TurnOutcome> = {
        stopped: { ok: false, label: "Stopped", detail: "You stopped the turn." },
        lost: { ok: false, label: "Ended", detail: "The agent's session ended before the turn finished." },
        interrupted: { ok: false, label: "Interrupted", detail: "Quillbark stopped before this turn finished." },
      };
      const outcome = outcomes[action.reason];
      const ended = withItem(
        { ...state, items: settleStreams(expirePrompts(state.items)) },
        { kind: "result", outcome, inputTokens: 0, outputTokens: 0, totalCostUsd: 0, durationMs: 0 },
        false,
      );
      return { ...ended, cancelRequested: false, elapsedSeconds: null };
    }
    case "note":
      return withItem(state, { kind: "note", text: action.text }, state.busy);
    case "restored":
      return action.state;
    case "reset":
      return initialChatState;
  }
}

// Replays events from the start, as a view does when it mounts.
export function replay(events: AgentEvent[], state: ChatState = initialChatState): ChatState {
  return events.reduce((s, event) => chatReducer(s, { type: "event", event }), state);
}

// A project's chat kept in the program's database, so that it survives
// leaving the project and restarting the program: the project's newest active
// conversation, its messages (the user's texts and the agent's events, one
// JSON event each, as the welcome message is stored), the agent program's
// own conversation ids to resume, and a row per agent session. The search
// index of messages is fed by the database's own triggers.
//
// Writes go out one at a time in the order they were made; a read waits for
// the writes made before it.

import { database, type Database, type SqlValue } from "../database";
import type { AgentEvent, AgentId } from "../events";
import { chatReducer, initialChatState, type ChatState } from "./reducer";

export type StoredRow = { role: "user"; text: string } | { role: "assistant"; event: AgentEvent };

export interface StoredConversation {
  id: string;
  // The agent the conversation talks to; absent: the one asked for.
  agentId?: AgentId;
  // The agent program's conversation id, by agent: what a new session resumes.
  resumeIds: Partial<Record<AgentId, string>>;
  rows: StoredRow[];
}

// How a turn ended that the agent did not end with its own result.
export type TurnEndReason = "stopped" | "lost";

export interface ConversationStore {
  // The project's newest active conversation with its messages, or a new one
  // for `agentId` when it has none.
  open(projectId: string, agentId: AgentId): Promise<StoredConversation>;
  appendUser(conversationId: string, text: string): void;
  // The agent the conversation's next message goes to.
  setAgent(conversationId: string, agentId: AgentId): void;
  // Only the events a transcript shows are kept; progress and chatter are not.
  appendEvent(conversationId: string, agentId: AgentId, event: AgentEvent): void;
  appendTurnEnd(conversationId: string, agentId: AgentId, reason: TurnEndReason): void;
  rememberResumeId(conversationId: string, agentId: AgentId, cliSessionId: string | null): void;
  // The session's row: written when it starts, again when its program's id is known.
  recordSession(sessionId: string, conversationId: string, agentId: AgentId, cliSessionId: string | null): void;
  endSession(sessionId: string): void;
  // Resolves once every write made so far is done (or failed).
  flushed(): Promise<void>;
}

const UNKEPT: ReadonlySet<AgentEvent["type"]> = new Set([
  "streamEvent",
  "liveness",
  "toolProgress",
  "toolUseDelta",
  "systemEvent",
  "unknown",
]);

export function isKept(event: AgentEvent): boolean {
  return !UNKEPT.has(event.type);
}

// The end of a turn the user stopped, or whose session went, as the event the
// conversation keeps for it.
export function turnEndEvent(reason: TurnEndReason): AgentEvent {
  const subtype =
    reason === "stopped"
      ? { interrupted: { code: "stopped", text: "You stopped the turn.", disposition: "unknown" as const } }
      : {
          indeterminate: {
            text: "The agent's session ended before the turn finished.",
            disposition: "unknown" as const,
          },
        };
  return {
    type: "result",
    data: { subtype, inputTokens: 0, outputTokens: 0, totalCostUsd: 0, durationMs: 0 },
  };
}

export const USER_MESSAGE_TYPE = "userMessage";

interface ConversationRow {
  id: string;
  agent_id: string;
  cli_session_ids: string | null;
}

interface MessageRow {
  role: string;
  agent_event_json: string;
}

function parseRow(row: MessageRow): StoredRow | null {
  try {
    const event = JSON.parse(row.agent_event_json) as { type?: string; data?: { text?: unknown } };
    if (row.role === "user") {
      return event.type === USER_MESSAGE_TYPE && typeof event.data?.text === "string"
        ? { role: "user", text: event.data.text }
        : null;
    }
    return typeof event.type === "string" ? { role: "assistant", event: event as AgentEvent } : null;
  } catch {
    return null;
  }
}

function resumeIdsOf(text: string | null): Partial<Record<AgentId, string>> {
  if (!text) return {};
  try {
    const parsed = JSON.parse(text) as Record<string, unknown>;
    const out: Partial<Record<AgentId, string>> = {};
    for (const [agent, id] of Object.entries(parsed)) if (typeof id === "string") out[agent as AgentId] = id;
    return out;
  } catch {
    return {};
  }
}

// `onError` hears of each write that failed, with the database's sentence.
export function createConversationStore(
  db: Database = database,
  onError: (message: string) => void = () => {},
): ConversationStore {
  let queue: Promise<unknown> = Promise.resolve();
  const enqueue = <T>(work: () => Promise<T>): Promise<T> => {
    const next = queue.then(work);
    queue = next.catch(() => {});
    return next;
  };
  const write = (query: string, values: SqlValue[]) => {
    enqueue(() => db.execute(query, values)).catch((error: unknown) =>
      onError(error instanceof Error ? error.message : String(error)),
    );
  };
  const insertMessage = (conversationId: string, role: "user" | "assistant", json: string, agentId: AgentId | null) =>
    write(
      "INSERT INTO messages (id, conversation_id, role, agent_event_json, agent_id) VALUES (?, ?, ?, ?, ?)",
      [crypto.randomUUID(), conversationId, role, json, agentId],
    );

  return {
    open(projectId, agentId) {
      return enqueue(async () => {
        const found = await db.select<ConversationRow>(
          "SELECT id, agent_id, cli_session_ids FROM conversations WHERE project_id = ? AND archived_at IS NULL " +
            "ORDER BY created_at DESC, rowid DESC LIMIT 1",
          [projectId],
        );
        if (found.length === 0) {
          const id = crypto.randomUUID();
          await db.execute("INSERT INTO conversations (id, project_id, agent_id, cli_session_ids) VALUES (?, ?, ?, '{}')", [
            id,
            projectId,
            agentId,
          ]);
          return { id, agentId, resumeIds: {}, rows: [] };
        }
        const messages = await db.select<MessageRow>(
          "SELECT role, agent_event_json FROM messages WHERE conversation_id = ? ORDER BY created_at, rowid",
          [found[0].id],
        );
        const rows = messages.map(parseRow).filter((row): row is StoredRow => row !== null);
        return {
          id: found[0].id,
          agentId: found[0].agent_id as AgentId,
          resumeIds: resumeIdsOf(found[0].cli_session_ids),
          rows,
        };
      });
    },
    appendUser(conversationId, text) {
      insertMessage(conversationId, "user", JSON.stringify({ type: USER_MESSAGE_TYPE, data: { text } }), null);
    },
    setAgent(conversationId, agentId) {
      write("UPDATE conversations SET agent_id = ? WHERE id = ?", [agentId, conversationId]);
    },
    appendEvent(conversationId, agentId, event) {
      if (isKept(event)) insertMessage(conversationId, "assistant", JSON.stringify(event), agentId);
    },
    appendTurnEnd(conversationId, agentId, reason) {
      insertMessage(conversationId, "assistant", JSON.stringify(turnEndEvent(reason)), agentId);
    },
    rememberResumeId(conversationId, agentId, cliSessionId) {
      write(
        "UPDATE conversations SET cli_session_ids = " +
          (cliSessionId === null
            ? "json_remove(COALESCE(cli_session_ids, '{}'), ?)"
            : "json_set(COALESCE(cli_session_ids, '{}'), ?, ?)") +
          " WHERE id = ?",
        cliSessionId === null
          ? [`$."${agentId}"`, conversationId]
          : [`$."${agentId}"`, cliSessionId, conversationId],
      );
    },
    recordSession(sessionId, conversationId, agentId, cliSessionId) {
      write(
        "INSERT INTO agent_sessions (id, conversation_id, agent_id, cli_session_id) VALUES (?, ?, ?, ?) " +
          "ON CONFLICT(id) DO UPDATE SET conversation_id = excluded.conversation_id, " +
          "cli_session_id = COALESCE(excluded.cli_session_id, agent_sessions.cli_session_id), ended_at = NULL",
        [sessionId, conversationId, agentId, cliSessionId],
      );
    },
    endSession(sessionId) {
      write("UPDATE agent_sessions SET ended_at = unixepoch() WHERE id = ? AND ended_at IS NULL", [sessionId]);
    },
    flushed() {
      return enqueue(async () => {});
    },
  };
}

// True when the stored conversation's last turn has no end: it is still
// running somewhere, or the program's end cut it short.
export function lastTurnOpen(rows: StoredRow[]): boolean {
  let open = false;
  for (const row of rows) {
    if (row.role === "user") open = true;
    else if (row.event.type === "result" || (row.event.type === "error" && !row.event.data.recoverable)) open = false;
  }
  return open;
}

// Where the last turn stands when the conversation is read back: running in
// this page, running in another window of the program, or not running at all.
export type OpenTurn = "here" | "elsewhere" | "gone";

// The transcript of a stored conversation. A turn runs from the user's text
// to the agent's result (or an error that ended it); an earlier turn without
// either, and a last one that runs nowhere, were cut short by the program's
// end. Events outside a turn (the welcome message) leave nothing running.
export function restoredState(rows: StoredRow[], lastTurn: OpenTurn): ChatState {
  let state = initialChatState;
  let open = false;
  const interrupt = () => {
    if (open) state = chatReducer({ ...state, busy: true }, { type: "turnEnded", reason: "interrupted" });
    open = false;
  };
  for (const row of rows) {
    if (row.role === "user") {
      interrupt();
      state = chatReducer(state, { type: "userSent", text: row.text });
      open = true;
      continue;
    }
    state = chatReducer(state, { type: "event", event: row.event });
    const event = row.event;
    if (event.type === "result" || (event.type === "error" && !event.data.recoverable)) open = false;
  }
  if (open && lastTurn === "here") return { ...state, busy: true };
  // A turn another window runs goes on there; its prompts can be answered here.
  if (lastTurn !== "elsewhere") interrupt();
  return { ...state, busy: false, cancelRequested: false, elapsedSeconds: null };
}

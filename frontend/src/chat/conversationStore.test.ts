import { describe, expect, it } from "vitest";
import type { Database, ExecuteResult, SqlValue } from "../database";
import type { AgentEvent } from "../events";
import recorded from "./fixtures/claude-session.jsonl?raw";
import {
  createConversationStore,
  isKept,
  lastTurnOpen,
  restoredState,
  turnEndEvent,
  type OpenTurn,
  type StoredRow,
} from "./conversationStore";
import { replay, type ChatItem } from "./reducer";

const session: AgentEvent[] = recorded
  .split("\n")
  .filter((line) => line.trim() !== "")
  .map((line) => JSON.parse(line) as AgentEvent);

function summary(items: ChatItem[]): string[] {
  return items.map((item) =>
    item.kind === "result"
      ? `end: ${item.outcome.label}`
      : item.kind === "user" || item.kind === "assistant"
        ? `${item.kind}: ${item.text}`
        : item.kind,
  );
}

const say = (text: string): AgentEvent => ({ type: "assistantDelta", data: { text } });
const done: AgentEvent = {
  type: "result",
  data: { subtype: "success", inputTokens: 1, outputTokens: 1, totalCostUsd: 0, durationMs: 5 },
};
const fatal: AgentEvent = { type: "error", data: { message: "The agent program crashed.", recoverable: false } };
const user = (text: string): StoredRow => ({ role: "user", text });
const agent = (event: AgentEvent): StoredRow => ({ role: "assistant", event });

describe("a stored conversation read back", () => {
  it("shows the recorded session as the live chat showed it", () => {
    const rows = session.filter(isKept).map(agent);
    expect(rows.length).toBeLessThan(session.length);
    const restored = restoredState(rows, "gone");
    expect(summary(restored.items)).toEqual(summary(replay(session).items));
    expect(restored.session).toMatchObject({ agentId: "claude" });
    expect(restored.busy).toBe(false);
  });

  it("marks each turn the program's end cut short as interrupted, unless it still runs", () => {
    const cases: { name: string; rows: StoredRow[]; running: OpenTurn; items: string[]; busy: boolean }[] = [
      { name: "the welcome alone", rows: [agent(say("Welcome."))], running: "gone", items: ["assistant: Welcome."], busy: false },
      {
        name: "a finished turn",
        rows: [agent(say("Welcome.")), user("hi"), agent(say("Hello.")), agent(done)],
        running: "gone",
        items: ["assistant: Welcome.", "user: hi", "assistant: Hello.", "end: Done"],
        busy: false,
      },
      {
        name: "the last turn cut short",
        rows: [user("hi"), agent(say("Hel"))],
        running: "gone",
        items: ["user: hi", "assistant: Hel", "end: Interrupted"],
        busy: false,
      },
      {
        name: "an earlier turn cut short",
        rows: [user("hi"), user("again"), agent(done)],
        running: "gone",
        items: ["user: hi", "end: Interrupted", "user: again", "end: Done"],
        busy: false,
      },
      {
        name: "a turn still running here",
        rows: [user("hi"), agent(say("Hel"))],
        running: "here",
        items: ["user: hi", "assistant: Hel"],
        busy: true,
      },
      { name: "a turn its error ended", rows: [user("hi"), agent(fatal)], running: "gone", items: ["user: hi", "error"], busy: false },
      {
        name: "a turn the user stopped",
        rows: [user("hi"), agent(turnEndEvent("stopped"))],
        running: "gone",
        items: ["user: hi", "end: Stopped"],
        busy: false,
      },
    ];
    for (const c of cases) {
      expect(lastTurnOpen(c.rows), c.name).toBe(c.items.at(-1) === "end: Interrupted" || c.running !== "gone");
      const state = restoredState(c.rows, c.running);
      expect(summary(state.items), c.name).toEqual(c.items);
      expect(state.busy, c.name).toBe(c.busy);
    }
    const stopped = restoredState([user("hi"), agent(turnEndEvent("stopped"))], "gone").items[1];
    expect(stopped.kind === "result" && stopped.outcome.detail).toBe("You stopped the turn.");
  });
});

// A database that answers in the order the test releases its calls.
function recordingDatabase() {
  const statements: { query: string; values: SqlValue[] }[] = [];
  const held: (() => void)[] = [];
  let hold = false;
  const answer = <T>(value: T) =>
    new Promise<T>((resolve) => (hold ? held.push(() => resolve(value)) : resolve(value)));
  const db: Database = {
    execute(query, values = []) {
      statements.push({ query, values });
      return answer<ExecuteResult>({ rowsAffected: 1, lastInsertId: statements.length });
    },
    select<Row>(query: string, values: SqlValue[] = []) {
      statements.push({ query, values });
      return answer<Row[]>([]);
    },
  };
  return {
    db,
    statements,
    holdAnswers: (on: boolean) => (hold = on),
    release: () => held.splice(0).forEach((go) => go()),
  };
}

describe("the conversation store", () => {
  it("writes one statement at a time, in order, and reads after the writes before it", async () => {
    const { db, statements, holdAnswers, release } = recordingDatabase();
    const store = createConversationStore(db);
    const opened = await store.open("p1", "claude");
    expect(statements.map((s) => s.query.split(" ")[0])).toEqual(["SELECT", "INSERT"]);
    expect(statements[1].values).toEqual([opened.id, "p1", "claude"]);

    holdAnswers(true);
    store.appendUser(opened.id, "hello-from-the-user");
    store.appendEvent(opened.id, "claude", { type: "streamEvent", data: { event: {} } });
    store.appendEvent(opened.id, "claude", { type: "liveness", data: { elapsedSeconds: 1 } } as AgentEvent);
    store.appendEvent(opened.id, "claude", say("Hello."));
    const reread = store.open("p1", "claude");
    await Promise.resolve();
    // The first write waits for its answer; nothing after it has gone out.
    expect(statements).toHaveLength(3);
    let settled = false;
    void reread.then(() => (settled = true));
    for (let i = 0; i < 10 && !settled; i++) {
      release();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    expect(settled).toBe(true);
    const after = statements.slice(2);
    // The read came after both writes (and, finding no conversation, made one).
    expect(after.map((s) => s.values[2] ?? s.values[0])).toEqual(["user", "assistant", "p1", "claude"]);
    expect(JSON.parse(String(after[0].values[3]))).toEqual({
      type: "userMessage",
      data: { text: "hello-from-the-user" },
    });
    expect(after[0].values[4]).toBeNull();
    expect(JSON.parse(String(after[1].values[3]))).toEqual(say("Hello."));
    expect(after[1].values[4]).toBe("claude");
    // Every statement binds its values: none is written into the text.
    for (const s of statements) expect(s.query).not.toContain("hello-from-the-user");
  });

  it("tells of a failed write and goes on with the next", async () => {
    const failures: string[] = [];
    const written: SqlValue[][] = [];
    let first = true;
    const db: Database = {
      async execute(_query, values = []) {
        if (first) {
          first = false;
          throw new Error("database is locked");
        }
        written.push(values);
        return { rowsAffected: 1, lastInsertId: 1 };
      },
      async select() {
        return [];
      },
    };
    const store = createConversationStore(db, (message) => failures.push(message));
    store.appendUser("c1", "lost");
    store.appendUser("c1", "kept");
    await store.flushed();
    expect(failures).toEqual(["database is locked"]);
    expect(written.map((v) => JSON.parse(String(v[3])).data.text)).toEqual(["kept"]);
  });
});

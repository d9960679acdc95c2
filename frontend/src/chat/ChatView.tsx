import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { client } from "../client";
import { AGENT_NAMES, type AgentId } from "../events";
import { explainAgentError, explainOutcome } from "../refusals";
import { ACP_TOOL_PREFIX, type ChatItem, type ChatState } from "./reducer";
import { useWindowActive } from "../window/attention";

// What the chat can ask of its session; absent when nothing can be sent yet.
export interface ChatActions {
  send?: (text: string) => void;
  answerPermission?: (item: Extract<ChatItem, { kind: "permission" }>, allow: boolean) => void;
  answerQuestion?: (item: Extract<ChatItem, { kind: "question" }>, answers: Record<string, string[]>) => void;
  cancel?: () => void;
}

const KIND_WORDS = { edit: "change a file", bash: "run a command", "ask-user": "use a tool" } as const;

function describeInput(input: unknown): string {
  if (input && typeof input === "object") {
    const o = input as Record<string, unknown>;
    for (const key of ["command", "file_path", "path", "url", "pattern"]) {
      if (typeof o[key] === "string") return o[key] as string;
    }
  }
  if (input === undefined || input === null) return "";
  const text = JSON.stringify(input);
  return text.length > 160 ? `${text.slice(0, 157)}…` : text;
}

// The tool kinds an ACP agent names when it asks; the rest name no kind.
const ACP_KIND_WORDS: Record<string, string> = {
  read: "read a file",
  edit: "change a file",
  delete: "delete a file",
  move: "move a file",
  search: "search the files",
  execute: "run a command",
  think: "think it over",
  fetch: "fetch from the web",
  switch_mode: "switch its mode",
};

// What the card says is asked: in words, the tool's own name as a chip, and
// what it acts on. An ACP request names only its kind, so the call it
// announced gives what it acts on, or nothing is shown.
function permissionAsk(item: Extract<ChatItem, { kind: "permission" }>): {
  words: string;
  chip?: string;
  detail: string;
} {
  if (!item.tool.startsWith(ACP_TOOL_PREFIX))
    return { words: KIND_WORDS[item.permissionKind], chip: item.tool, detail: describeInput(item.input) };
  const words = ACP_KIND_WORDS[item.tool.slice(ACP_TOOL_PREFIX.length)] ?? "use a tool it did not name";
  const call = item.askedCall;
  if (!call) return { words, detail: "" };
  const target = describeInput(call.input);
  return { words, detail: target && !target.startsWith("{") ? target : call.name };
}

function formatCost(usd: number): string {
  return usd > 0 ? ` · $${usd.toFixed(4)}` : "";
}

export function PermissionCard({
  item,
  actions,
}: {
  item: Extract<ChatItem, { kind: "permission" }>;
  actions: ChatActions;
}) {
  const pending = item.status === "pending";
  const canAnswer = pending && actions.answerPermission !== undefined;
  const statusText: Record<string, string> = {
    allowed: "Allowed",
    denied: "Denied",
    settled: "Answered",
    expired: "No longer waiting",
  };
  const ask = permissionAsk(item);
  return (
    <section className="card card-prompt" aria-label={`Permission request: ${ask.chip ?? ask.words}`} data-status={item.status}>
      <header className="card-title">
        The agent wants to {ask.words} {ask.chip && <span className="chip">{ask.chip}</span>}
        {item.riskTier && <span className={`chip risk-${item.riskTier}`}>{item.riskTier}</span>}
      </header>
      {item.description && <p className="card-text">{item.description}</p>}
      {ask.detail && <code className="card-code">{ask.detail}</code>}
      {item.outsideProject && (
        <p className="card-warning">This reaches outside the project: {item.outsideProject.path}</p>
      )}
      {pending ? (
        <div className="card-actions">
          <button
            type="button"
            className="button primary"
            disabled={!canAnswer}
            onClick={() => actions.answerPermission?.(item, true)}
          >
            Allow
          </button>
          <button
            type="button"
            className="button"
            disabled={!canAnswer}
            onClick={() => actions.answerPermission?.(item, false)}
          >
            Deny
          </button>
        </div>
      ) : (
        <p className="card-status">{statusText[item.status]}</p>
      )}
    </section>
  );
}

export function QuestionCard({
  item,
  actions,
}: {
  item: Extract<ChatItem, { kind: "question" }>;
  actions: ChatActions;
}) {
  const [chosen, setChosen] = useState<Record<string, string[]>>({});
  const pending = item.status === "pending";
  const canAnswer = pending && actions.answerQuestion !== undefined;
  const toggle = (question: string, label: string, multi: boolean) => {
    setChosen((c) => {
      const now = c[question] ?? [];
      const next = multi
        ? now.includes(label)
          ? now.filter((l) => l !== label)
          : [...now, label]
        : [label];
      return { ...c, [question]: next };
    });
  };
  const complete = item.questions.every((q) => (chosen[q.question] ?? []).length > 0);
  return (
    <section
      className="card card-prompt"
      aria-label="Question from the agent"
      data-status={item.status}
      data-taken={item.taken === true}
    >
      {item.questions.map((q) => (
        <fieldset key={q.question} className="question" disabled={!canAnswer}>
          <legend>
            <span className="chip">{q.header}</span> {q.question}
          </legend>
          {q.options.map((o) => {
            const selected = pending
              ? (chosen[q.question] ?? []).includes(o.label)
              : (item.answers?.[q.question] ?? []).includes(o.label);
            return (
              <button
                key={o.label}
                type="button"
                className={`option${selected ? " selected" : ""}`}
                aria-pressed={selected}
                onClick={() => toggle(q.question, o.label, q.multiSelect)}
              >
                <span className="option-label">
                  {o.label}
                  {o.recommended && <span className="chip subtle">recommended</span>}
                </span>
                <span className="option-description">{o.description}</span>
              </button>
            );
          })}
        </fieldset>
      ))}
      {pending ? (
        <div className="card-actions">
          <button
            type="button"
            className="button primary"
            disabled={!canAnswer || !complete}
            onClick={() => actions.answerQuestion?.(item, chosen)}
          >
            Answer
          </button>
        </div>
      ) : (
        <p className="card-status">{item.status === "expired" ? "No longer waiting" : "Answered"}</p>
      )}
    </section>
  );
}

// An ACP call given without its raw input carries only its kind; its title
// (the call's name) says what it acts on.
function acpKindOnly(input: unknown): string | undefined {
  if (!input || typeof input !== "object") return undefined;
  const keys = Object.keys(input);
  const kind = (input as { kind?: unknown }).kind;
  return keys.length === 1 && typeof kind === "string" ? kind : undefined;
}

function toolChip(item: Extract<ChatItem, { kind: "tool" }>): string {
  return acpKindOnly(item.input) || item.name;
}

function toolTarget(item: Extract<ChatItem, { kind: "tool" }>): string {
  const kind = acpKindOnly(item.input);
  if (kind !== undefined) return item.name === kind ? "" : item.name;
  return describeInput(item.input) || item.partialInput;
}

function toolStatus(item: Extract<ChatItem, { kind: "tool" }>, waiting: boolean): string {
  if (item.result) return item.result.isError ? "failed" : "done";
  if (waiting) return "waiting for you";
  return item.elapsedSeconds !== undefined ? `running · ${item.elapsedSeconds}s` : "running";
}

// Asks the agent program again whether it is signed in, and says what it found.
function SignInCheck({ agentId }: { agentId: AgentId }) {
  const [check, setCheck] = useState<"idle" | "checking" | "signedIn" | "signedOut" | "failed">("idle");
  const recheck = async () => {
    setCheck("checking");
    try {
      setCheck((await client.recheckSignIn(agentId)) ? "signedIn" : "signedOut");
    } catch {
      setCheck("failed");
    }
  };
  const checked = {
    idle: "",
    checking: "Checking…",
    signedIn: "The agent says it is signed in. Send your message again.",
    signedOut: "Still not signed in.",
    failed: "The sign-in could not be checked.",
  }[check];
  return (
    <span className="notice-actions">
      <button type="button" className="button" disabled={check === "checking"} onClick={() => void recheck()}>
        Check sign-in
      </button>{" "}
      <span role="status">{checked}</span>
    </span>
  );
}

// An agent's failure in the chat's words, with the step that mends it.
function AgentErrorNotice({ item, agentId }: { item: Extract<ChatItem, { kind: "error" }>; agentId: AgentId }) {
  const explained = explainAgentError(item.message, item.errorKind, item.recoverable);
  return (
    <div className="notice notice-error" role="alert">
      <p>{explained.sentence}</p>
      {explained.next && <p className="notice-next">{explained.next}</p>}
      {explained.canGoOn && <p className="turn-meta">The agent can go on.</p>}
      {explained.action === "checkSignIn" && (
        <p>
          <SignInCheck agentId={agentId} />
        </p>
      )}
    </div>
  );
}

function Item({
  item,
  actions,
  waiting,
  agentId,
  checkOffered,
}: {
  item: ChatItem;
  actions: ChatActions;
  waiting: boolean;
  agentId: AgentId;
  // The turn's error offered the sign-in check already.
  checkOffered: boolean;
}) {
  switch (item.kind) {
    case "user":
      return <div className="bubble bubble-user">{item.text}</div>;
    case "assistant":
      return (
        <div className={`bubble bubble-agent${item.streaming ? " streaming" : ""}`} aria-busy={item.streaming === true}>
          {item.text}
        </div>
      );
    case "reasoning":
      return (
        <details className="reasoning">
          <summary>Thinking</summary>
          <p>{item.text}</p>
        </details>
      );
    case "tool":
      return (
        <details className={`card card-tool${item.result?.isError ? " failed" : ""}`}>
          <summary>
            <span className="chip">{toolChip(item)}</span> {toolTarget(item)}
            <span className="card-status-inline">{toolStatus(item, waiting)}</span>
          </summary>
          {item.result && <pre className="card-output">{item.result.output}</pre>}
        </details>
      );
    case "permission":
      return <PermissionCard item={item} actions={actions} />;
    case "question":
      return <QuestionCard item={item} actions={actions} />;
    case "plan":
      return (
        <section className="card" aria-label="Plan">
          <header className="card-title">Plan</header>
          <ol className="plan">
            {item.items.map((p, i) => (
              <li key={i} className={`plan-${p.status}`}>
                {p.text}
              </li>
            ))}
          </ol>
        </section>
      );
    case "shell":
      return (
        <details className="card card-tool">
          <summary>
            <span className="chip">shell</span> <code>{item.command}</code>
            <span className="card-status-inline">
              {item.exitCode === null ? "" : `exit ${item.exitCode}`}
            </span>
          </summary>
          <pre className="card-output">{item.output}</pre>
        </details>
      );
    case "fileEdit":
      return (
        <details className="card card-edit">
          <summary>
            <span className="chip">edit</span> {item.path}
            <span className="card-status-inline">
              <span className="added">+{item.additions}</span>{" "}
              <span className="removed">−{item.deletions}</span>
            </span>
          </summary>
          {item.hunks.map((h, i) => (
            <pre key={i} className="diff">
              {h.oldLines.map((l, j) => (
                <span key={`o${j}`} className="removed">
                  −{l}
                  {"\n"}
                </span>
              ))}
              {h.newLines.map((l, j) => (
                <span key={`n${j}`} className="added">
                  +{l}
                  {"\n"}
                </span>
              ))}
            </pre>
          ))}
        </details>
      );
    case "result": {
      const { detail, action } = explainOutcome(item.outcome.detail);
      return (
        <div className={`turn-end${item.outcome.ok ? "" : " not-ok"}`} role="status">
          {item.outcome.label}
          {detail && ` — ${detail}`}
          {item.durationMs + item.inputTokens + item.outputTokens > 0 && (
            <span className="turn-meta">
              {(item.durationMs / 1000).toFixed(1)}s · {item.inputTokens + item.outputTokens} tokens
              {formatCost(item.totalCostUsd)}
            </span>
          )}
          {action === "checkSignIn" && !checkOffered && (
            <>
              {" "}
              <SignInCheck agentId={agentId} />
            </>
          )}
        </div>
      );
    }
    case "error":
      return <AgentErrorNotice item={item} agentId={agentId} />;
    case "note":
      return (
        <p className="divider" role="status">
          {item.text}
        </p>
      );
    case "handoff":
      return (
        <p className="divider">
          {item.returned ? "Returned" : "Handed"} from {item.from} to {item.to}
          {item.reason && `: ${item.reason}`}
        </p>
      );
    case "subagent":
      return (
        <p className="divider">
          Helper {item.subagentType ? `(${item.subagentType}) ` : ""}
          {item.phase === "done" ? "finished" : item.phase === "spawned" ? "started" : "working"}
          {item.description && `: ${item.description}`}
        </p>
      );
  }
}

// Seconds since the turn started, counted here between the turn's own
// heartbeats; the count rests while the window is hidden or unfocused and
// catches up when it is back.
function useTurnSeconds(busy: boolean): number {
  const [seconds, setSeconds] = useState(0);
  const started = useRef(0);
  const active = useWindowActive();
  useEffect(() => {
    setSeconds(0);
    started.current = Date.now();
  }, [busy]);
  useEffect(() => {
    if (!busy || !active) return;
    const tick = () => setSeconds(Math.floor((Date.now() - started.current) / 1000));
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [busy, active]);
  return seconds;
}

export function ChatView({
  state,
  actions,
  unavailable,
  waiting,
  agentId = "claude",
}: {
  state: ChatState;
  actions: ChatActions;
  // The agent the chat talks to, until its session says which it is.
  agentId?: AgentId;
  // Why nothing can be sent, shown in place of the composer's hint.
  unavailable?: string;
  // Prompts waiting for the user outside this transcript.
  waiting?: ReactNode;
}) {
  const [draft, setDraft] = useState("");
  const counted = useTurnSeconds(state.busy);
  const seconds = Math.max(counted, state.elapsedSeconds ?? 0);
  const transcript = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  // New text keeps the newest line in view while the reader is at the end;
  // a reader who scrolled up stays where they are.
  useLayoutEffect(() => {
    const el = transcript.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [state.items]);
  // Tool calls held until the user answers their permission prompt.
  const waitingTools = useMemo(
    () =>
      new Set(
        state.items.flatMap((i) =>
          i.kind === "permission" && i.status === "pending"
            ? [i.toolUseId, ...(i.askedCall ? [i.askedCall.id] : [])]
            : [],
        ),
      ),
    [state.items],
  );
  // Whether the turn already offered the sign-in check before each item: a
  // turn says so once.
  const signInOffered = useMemo(() => {
    let offered = false;
    return state.items.map((i) => {
      const before = offered;
      if (i.kind === "user") offered = false;
      if (i.kind === "error" && explainAgentError(i.message, i.errorKind, i.recoverable).action === "checkSignIn")
        offered = true;
      return before;
    });
  }, [state.items]);
  // The message box has the focus once it can be used, and again after the
  // user answered a prompt.
  const input = useRef<HTMLTextAreaElement>(null);
  const ready = actions.send !== undefined;
  useEffect(() => {
    if (ready) input.current?.focus();
  }, [ready]);
  const focused: ChatActions = {
    ...actions,
    answerPermission:
      actions.answerPermission &&
      ((item, allow) => {
        actions.answerPermission?.(item, allow);
        input.current?.focus();
      }),
    answerQuestion:
      actions.answerQuestion &&
      ((item, answers) => {
        actions.answerQuestion?.(item, answers);
        input.current?.focus();
      }),
  };
  const canSend = actions.send !== undefined && !state.busy && draft.trim() !== "";
  const submit = () => {
    if (!canSend) return;
    actions.send?.(draft.trim());
    setDraft("");
  };
  return (
    <div className="chat">
      <div className="chat-head">
        {state.session ? (
          <span>
            {AGENT_NAMES[state.session.agentId] ?? state.session.agentId} ·{" "}
            <span className="mono">{state.session.model}</span>
          </span>
        ) : (
          <span className="muted">No session yet</span>
        )}
      </div>
      <div
        className="transcript"
        aria-live="polite"
        ref={transcript}
        onScroll={(e) => {
          const el = e.currentTarget;
          following.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
        }}
      >
        {state.items.length === 0 && <p className="muted">Nothing said yet.</p>}
        {state.items.map((item, i) => (
          <Item
            key={item.key}
            item={item}
            actions={focused}
            waiting={item.kind === "tool" && waitingTools.has(item.id)}
            agentId={state.session?.agentId ?? agentId}
            checkOffered={item.kind === "result" && signInOffered[i]}
          />
        ))}
      </div>
      {waiting}
      <div className="status-line" role="status">
        {/* One element, never several siblings: WebKitGTK without compositing
            repaints only the first of the nodes removed together, so "Working"
            stayed on screen after the turn's end. */}
        {state.busy && (
          <span className="status-busy">
            <span className="spinner" data-step={seconds % 4} aria-hidden="true" />{" "}
            {state.cancelRequested ? "Stopping…" : `Working · ${seconds}s`}
          </span>
        )}
      </div>
      <form
        className="composer"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <label className="visually-hidden" htmlFor="chat-input">
          Message
        </label>
        <textarea
          ref={input}
          id="chat-input"
          rows={2}
          value={draft}
          placeholder={unavailable ?? "Tell the agent what to build"}
          disabled={actions.send === undefined}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              submit();
            }
          }}
        />
        {state.busy ? (
          <button
            type="button"
            className="button"
            disabled={actions.cancel === undefined || state.cancelRequested}
            onClick={() => actions.cancel?.()}
          >
            Stop
          </button>
        ) : (
          <button type="submit" className="button primary" disabled={!canSend}>
            Send
          </button>
        )}
      </form>
    </div>
  );
}

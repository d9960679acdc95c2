import { useEffect, useMemo, useState } from "react";
import { AGENT_CHOICES, DEFAULT_CHAT_AGENT, readinessText, useAgentReadiness } from "../agents";
import { GeminiTransportSetting } from "../AgentPicker";
import { ChatView } from "../chat/ChatView";
import { useShellChat } from "../chat/useShellChat";
import { WaitingGates } from "../chat/WaitingGates";
import { client, refusalText, type EngineModeOpen, type ProjectExtendedRow } from "../client";
import { AGENT_NAMES, type AgentId } from "../events";

type Opening =
  | { state: "opening" }
  | { state: "open"; mode: EngineModeOpen }
  | { state: "failed"; message: string };

// One open project. The engine choice is applied for it before anything of
// the project runs. In shell mode the chat talks to the agent directly; with
// the crew engine on it shows the crew's turns as their events arrive.
export function ProjectView({
  project,
  notice,
  onBack,
}: {
  project: ProjectExtendedRow;
  notice?: string;
  onBack: () => void;
}) {
  const [opening, setOpening] = useState<Opening>({ state: "opening" });
  const open = opening.state === "open";
  const shell = open && !opening.mode.engineEnabled;
  const {
    state: chat,
    actions: chatActions,
    dispatch,
    agentId,
    chooseAgent,
  } = useShellChat(project, DEFAULT_CHAT_AGENT, shell);
  const asked = useMemo(() => [agentId], [agentId]);
  const readiness = useAgentReadiness(asked);
  const listed = AGENT_CHOICES.some((choice) => choice.id === agentId);
  const chosen = AGENT_CHOICES.find((choice) => choice.id === agentId);
  const agentNote = chosen?.refusal ?? (readiness[agentId] ? readinessText(readiness[agentId]) : "");
  // Opening the project stamps its activity; the chat stamps what the user
  // does in it.
  useEffect(() => void client.touchProject(project.id).catch(() => {}), [project.id]);
  const shownPrompts = useMemo(
    () =>
      new Set(
        chat.items
          .filter((item) => item.kind === "permission" || item.kind === "question")
          .map((item) => (item.kind === "permission" || item.kind === "question" ? item.toolUseId : "")),
      ),
    [chat.items],
  );

  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    setOpening({ state: "opening" });
    client
      .engineModeOnProjectOpen(project.id)
      .then((mode) => live && setOpening({ state: "open", mode }))
      .catch((error) => live && setOpening({ state: "failed", message: refusalText(error) }))
      .finally(() => {
        if (!live) return;
        stop = client.onRoleTurnEvent((payload) => {
          if (payload.projectId === project.id) dispatch({ type: "event", event: payload.event });
        });
      });
    return () => {
      live = false;
      stop?.();
    };
  }, [project.id, dispatch]);

  return (
    <div className="project">
      <div className="project-head">
        <button type="button" className="button ghost" onClick={onBack} aria-label="Back to projects">
          ← Projects
        </button>
        <div className="project-title">
          <h1>{project.name}</h1>
          <span className="mono muted">{project.path}</span>
        </div>
        <span className="engine-badge" role="status">
          {opening.state === "opening" && (
            <>
              <span className="spinner" aria-hidden="true" /> Opening…
            </>
          )}
          {opening.state === "open" && (opening.mode.engineEnabled ? "Crew engine on" : "Shell mode")}
          {opening.state === "failed" && "Engine mode unknown"}
        </span>
      </div>
      {shell && (
        <div className="chat-agent">
          <label htmlFor="chat-agent">Chat with</label>
          <select
            id="chat-agent"
            value={agentId}
            disabled={chat.busy}
            onChange={(e) => chooseAgent(e.target.value as AgentId)}
          >
            {!listed && <option value={agentId}>{AGENT_NAMES[agentId] ?? agentId}</option>}
            {AGENT_CHOICES.map((choice) => (
              <option
                key={choice.id}
                value={choice.id}
                disabled={choice.refusal !== undefined || readiness[choice.id]?.installed === false}
              >
                {choice.name}
              </option>
            ))}
          </select>
          <span className="hint" role="status" aria-label="Agent state">
            {agentNote}
          </span>
          {agentId === "gemini" && <GeminiTransportSetting disabled={chat.busy} />}
        </div>
      )}
      {notice && (
        <p className="notice notice-warning" role="alert">
          {notice}
        </p>
      )}
      {opening.state === "open" && opening.mode.deferred && (
        <p className="notice" role="status">
          Your engine choice takes effect once the turns still running have finished.
        </p>
      )}
      {opening.state === "failed" && (
        <p className="notice notice-error" role="alert">
          The engine mode could not be applied to this project: {opening.message}
        </p>
      )}
      <ChatView
        state={chat}
        actions={chatActions}
        unavailable={
          opening.state === "opening"
            ? "Opening the project…"
            : shell
              ? undefined
              : "The crew engine is on: this chat shows the crew's turns; switch to shell mode to talk to the agent yourself"
        }
        waiting={open ? <WaitingGates projectId={project.id} shownToolUseIds={shownPrompts} /> : undefined}
      />
    </div>
  );
}

import { useCallback, useEffect, useMemo, useState } from "react";
import { CHAT_READY_AGENTS } from "../agents";
import { ChatView } from "../chat/ChatView";
import { useShellChat } from "../chat/useShellChat";
import { WaitingGates } from "../chat/WaitingGates";
import { client, refusalText, type EngineModeOpen, type ProjectExtendedRow } from "../client";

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
  const { state: chat, actions: chatActions, dispatch } = useShellChat(project, CHAT_READY_AGENTS[0], shell);
  // What the user does here stamps the project's activity (the library
  // orders by it); what the agent does on its own does not.
  const touch = useCallback(() => void client.touchProject(project.id).catch(() => {}), [project.id]);
  useEffect(touch, [touch]);
  const send = chatActions.send;
  const actions = send
    ? {
        ...chatActions,
        send: (text: string) => {
          touch();
          send(text);
        },
      }
    : chatActions;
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
        actions={actions}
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

import { useEffect, useReducer, useState } from "react";
import { ChatView } from "../chat/ChatView";
import { chatReducer, initialChatState } from "../chat/reducer";
import { client, refusalText, type EngineModeOpen, type ProjectExtendedRow } from "../client";

type Opening =
  | { state: "opening" }
  | { state: "open"; mode: EngineModeOpen }
  | { state: "failed"; message: string };

// One open project. The engine choice is applied for it before anything of
// the project runs; the chat then shows the turns of the project as their
// events arrive.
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
  const [chat, dispatch] = useReducer(chatReducer, initialChatState);

  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    setOpening({ state: "opening" });
    dispatch({ type: "reset" });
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
  }, [project.id]);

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
        actions={{}}
        unavailable="Sending messages to the agent is not available in this build yet"
      />
    </div>
  );
}

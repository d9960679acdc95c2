import { useState } from "react";
import { AgentPicker } from "../AgentPicker";
import { DEFAULT_CHAT_AGENT } from "../agents";
import { client, explainRefusal, refusalText } from "../client";
import type { Explained } from "../refusals";
import type { AgentId } from "../events";

type Step = { state: "idle" } | { state: "working"; what: string } | { state: "refused"; why: Explained };

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]+/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? "";
}

// Creates a blank project in a folder the user chooses or types ("~/games/x"
// is in the home folder), then opens it. A refusal says what to do next.
export function NewProjectForm({
  onCreated,
  onCancel,
  firstRun,
}: {
  onCreated: (projectId: string, warning: string | null) => void;
  onCancel?: () => void;
  firstRun?: boolean;
}) {
  const [folder, setFolder] = useState("");
  const [name, setName] = useState("");
  const [agent, setAgent] = useState<AgentId>(DEFAULT_CHAT_AGENT);
  const [step, setStep] = useState<Step>({ state: "idle" });
  const working = step.state === "working";

  const choose = async () => {
    try {
      const chosen = await client.chooseFolder("Choose the project folder");
      if (chosen) {
        setFolder(chosen);
        if (!name) setName(lastSegment(chosen));
      }
    } catch (error) {
      setStep({ state: "refused", why: explainRefusal(error) });
    }
  };

  const create = async () => {
    const projectName = name.trim() || lastSegment(folder);
    setStep({ state: "working", what: "Registering the project…" });
    let projectId: string;
    try {
      const created = await client.createBlankProject({
        destination: folder,
        name: projectName,
        defaultAgentId: agent,
      });
      projectId = created.projectId;
    } catch (error) {
      setStep({ state: "refused", why: explainRefusal(error) });
      return;
    }
    setStep({ state: "working", what: "Preparing the folder and its first commit…" });
    let warning: string | null = null;
    try {
      const scaffold = await client.scaffoldProject({
        destination: folder,
        name: projectName,
        gitInit: true,
        agentFiles: true,
        projectKind: "web",
      });
      warning = scaffold.warning ?? null;
    } catch (error) {
      warning = `The project was created, but its folder was not prepared: ${refusalText(error)}`;
    }
    setStep({ state: "idle" });
    onCreated(projectId, warning);
  };

  return (
    <form
      className="panel form"
      aria-label={firstRun ? "Your first project" : "New project"}
      onSubmit={(e) => {
        e.preventDefault();
        if (!working) void create();
      }}
    >
      <h2>{firstRun ? "Start your first game" : "New project"}</h2>
      <div className="field">
        <label htmlFor="project-folder">Folder</label>
        <div className="field-row">
          <input
            id="project-folder"
            value={folder}
            placeholder="/home/you/games/my-game"
            onChange={(e) => setFolder(e.target.value)}
            disabled={working}
            spellCheck={false}
          />
          <button type="button" className="button" onClick={() => void choose()} disabled={working}>
            Choose…
          </button>
        </div>
        <p className="hint">
          A full path, or ~/ for your home folder. The folder is made when it does not exist; files already in it
          stay.
        </p>
      </div>
      <div className="field">
        <label htmlFor="project-name">Name</label>
        <input
          id="project-name"
          value={name}
          placeholder={lastSegment(folder) || "My game"}
          onChange={(e) => setName(e.target.value)}
          disabled={working}
        />
      </div>
      <fieldset className="field agents" disabled={working}>
        <legend>Agent to chat with</legend>
        <AgentPicker name="agent" value={agent} onChange={setAgent} disabled={working} />
      </fieldset>
      {step.state === "refused" && (
        <div className="notice notice-error" role="alert">
          <p>{step.why.sentence}</p>
          {step.why.next && <p className="notice-next">{step.why.next}</p>}
          {step.why.action === "chooseFolder" && (
            <p>
              <button type="button" className="button" onClick={() => void choose()}>
                Choose a folder…
              </button>
            </p>
          )}
        </div>
      )}
      <div className="form-actions">
        {working && (
          <span className="progress" role="status">
            <span className="spinner" aria-hidden="true" /> {step.what}
          </span>
        )}
        {onCancel && (
          <button type="button" className="button" onClick={onCancel} disabled={working}>
            Cancel
          </button>
        )}
        <button type="submit" className="button primary" disabled={working || folder.trim() === ""}>
          Create project
        </button>
      </div>
    </form>
  );
}

import { useCallback, useEffect, useState } from "react";
import { client, refusalText, type ProjectExtendedRow } from "../client";
import { NewProjectForm } from "./NewProjectForm";

function lastActive(seconds: number): string {
  if (seconds <= 0) return "No activity yet";
  return `Active ${new Date(seconds * 1000).toLocaleString()}`;
}

// The project library: every project, newest activity first, with the
// archived ones behind a toggle; a first run goes straight to creating one.
export function Library({ onOpen }: { onOpen: (project: ProjectExtendedRow, notice?: string) => void }) {
  const [projects, setProjects] = useState<ProjectExtendedRow[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [showArchived, setShowArchived] = useState(false);
  const [creating, setCreating] = useState(false);
  const [rowProblem, setRowProblem] = useState<{ id: string; message: string } | null>(null);

  const load = useCallback(async () => {
    // A second try shows its progress, as the first does, while it waits.
    setFailure(null);
    try {
      setProjects(await client.listProjects());
    } catch (error) {
      setFailure(refusalText(error));
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const opened = async (projectId: string, warning: string | null) => {
    const list = await client.listProjects().catch(() => null);
    if (list) setProjects(list);
    const row = list?.find((p) => p.id === projectId);
    setCreating(false);
    if (row) onOpen(row, warning ?? undefined);
  };

  if (failure) {
    return (
      <div className="page">
        <p className="notice notice-error" role="alert">
          The projects could not be listed: {failure}
        </p>
        <button type="button" className="button" onClick={() => void load()}>
          Try again
        </button>
      </div>
    );
  }
  if (projects === null) {
    return (
      <div className="page">
        <p className="progress" role="status">
          <span className="spinner" aria-hidden="true" /> Loading projects…
        </p>
      </div>
    );
  }
  if (projects.length === 0) {
    return (
      <div className="page first-run">
        <h1>Welcome to Quillbark</h1>
        <p className="lead">
          Make a small game together with an AI coding agent. Choose a folder for your first project and
          the agent you will chat with.
        </p>
        <NewProjectForm firstRun onCreated={(id, warning) => void opened(id, warning)} />
      </div>
    );
  }

  const shown = projects.filter((p) => p.archived === showArchived);
  // Projects of the same name are told apart by their folders.
  const sameName = (p: ProjectExtendedRow) => projects.some((q) => q.id !== p.id && q.name === p.name);
  const archive = async (p: ProjectExtendedRow, archived: boolean) => {
    setRowProblem(null);
    try {
      await client.setArchived(p.id, archived);
      setProjects(await client.listProjects());
    } catch (error) {
      setRowProblem({ id: p.id, message: refusalText(error) });
    }
  };
  return (
    <div className="page">
      <div className="page-head">
        <h1>Projects</h1>
        <div className="segmented" role="group" aria-label="Which projects">
          <button type="button" aria-pressed={!showArchived} onClick={() => setShowArchived(false)}>
            Active
          </button>
          <button type="button" aria-pressed={showArchived} onClick={() => setShowArchived(true)}>
            Archived
          </button>
        </div>
        <button type="button" className="button primary" onClick={() => setCreating(true)} disabled={creating}>
          New project
        </button>
      </div>
      {creating && (
        <NewProjectForm onCreated={(id, warning) => void opened(id, warning)} onCancel={() => setCreating(false)} />
      )}
      {shown.length === 0 ? (
        <p className="muted">{showArchived ? "No archived projects." : "No active projects."}</p>
      ) : (
        <ul className="project-list" aria-label="Projects">
          {shown.map((p) => (
            <li key={p.id} className="project-row">
              <div className="project-main">
                <span className="project-name">{p.name}</span>
                <span className="project-path mono">{p.path}</span>
              </div>
              {p.template && <span className="chip subtle">{p.template}</span>}
              <span className="project-when muted">{lastActive(p.lastActiveAtSeconds)}</span>
              <button
                type="button"
                className="button ghost"
                onClick={() => void archive(p, !p.archived)}
                aria-label={`${p.archived ? "Unarchive" : "Archive"} ${p.name}${sameName(p) ? ` (${p.path})` : ""}`}
              >
                {p.archived ? "Unarchive" : "Archive"}
              </button>
              <button
                type="button"
                className="button"
                onClick={() => onOpen(p)}
                aria-label={`Open ${p.name}${sameName(p) ? ` (${p.path})` : ""}`}
              >
                Open
              </button>
              {rowProblem?.id === p.id && (
                <p className="notice notice-error project-problem" role="alert">
                  {rowProblem.message}
                </p>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

import { lazy, Suspense, useEffect, useState } from "react";
import { bridgeAvailable } from "./bridge";
import { client, type ProjectExtendedRow } from "./client";
import { Library } from "./library/Library";
import { TitleBar } from "./TitleBar";

// The first screen is the library: the project screen and its chat load only
// when a project is opened, so the first page carries none of their code.
const ProjectView = lazy(() => import("./project/ProjectView").then((m) => ({ default: m.ProjectView })));

type Screen = { name: "library" } | { name: "project"; project: ProjectExtendedRow; notice?: string };

export function App() {
  const [screen, setScreen] = useState<Screen>({ name: "library" });
  const [degraded, setDegraded] = useState<string | null>(null);
  const reachable = bridgeAvailable();

  useEffect(() => {
    if (!reachable) return;
    // The database could not be opened as it should: every later change may
    // fail, so the user is told at once and for as long as the window lives.
    return client.onDatabaseDegraded((message) =>
      setDegraded(message ?? "Quillbark could not open its database properly."),
    );
  }, [reachable]);

  return (
    <div className="frame">
      <TitleBar title={screen.name === "project" ? `${screen.project.name} — Quillbark` : "Quillbark"} />
      <main className="content">
        {degraded && (
          <p className="notice notice-error" role="alert">
            {degraded}
          </p>
        )}
        {!reachable ? (
          <p className="notice notice-error" role="alert">
            The back end is not reachable from this page.
          </p>
        ) : screen.name === "library" ? (
          <Library onOpen={(project, notice) => setScreen({ name: "project", project, notice })} />
        ) : (
          <Suspense
            fallback={
              <p className="progress" role="status">
                <span className="spinner" aria-hidden="true" /> Opening the project…
              </p>
            }
          >
            <ProjectView
              project={screen.project}
              notice={screen.notice}
              onBack={() => setScreen({ name: "library" })}
            />
          </Suspense>
        )}
      </main>
    </div>
  );
}

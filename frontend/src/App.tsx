import { useEffect, useState } from "react";
import { bridgeAvailable, invoke, listen, listenAll } from "./bridge";
import { TitleBar } from "./TitleBar";

type BuildInfo = { sha?: string; dirty?: boolean; builtAt?: string };

type LoggedEvent = { seq: number; event: string; payload: string };

const MAX_EVENTS = 200;

function describeBuild(info: unknown): string {
  if (info === null || typeof info !== "object") return "unknown";
  const { sha, dirty, builtAt } = info as BuildInfo;
  if (!sha) return "unknown";
  const parts = [dirty ? `${sha} (modified)` : sha];
  if (builtAt) parts.push(`built ${builtAt}`);
  return parts.join(", ");
}

function describePayload(payload: unknown): string {
  if (payload === undefined || payload === null) return "";
  try {
    return JSON.stringify(payload);
  } catch {
    return String(payload);
  }
}

export function App() {
  const [build, setBuild] = useState("unknown");
  const [events, setEvents] = useState<LoggedEvent[]>([]);
  const [notice, setNotice] = useState<string | null>(null);

  useEffect(() => {
    if (!bridgeAvailable()) return;
    let live = true;
    invoke("app_build_info")
      .then((info) => live && setBuild(describeBuild(info)))
      .catch(() => live && setBuild("unknown"));
    // The database could not be opened as it should: every later change may
    // fail, so the user is told at once and for as long as the window lives.
    const stopNotice = listen<{ message?: string }>("database-degraded", (payload) => {
      setNotice(payload?.message ?? "Quillbark could not open its database properly.");
    });
    let seq = 0;
    const stop = listenAll((event, payload) => {
      seq += 1;
      const entry = { seq, event, payload: describePayload(payload) };
      setEvents((list) => [entry, ...list].slice(0, MAX_EVENTS));
    });
    return () => {
      live = false;
      stop();
      stopNotice();
    };
  }, []);

  return (
    <div className="frame">
      <TitleBar title="Quillbark" />
      <main className="content">
        {notice && (
          <p className="notice" role="alert">
            {notice}
          </p>
        )}
        <section className="identity">
          <h1>Quillbark</h1>
          <p className="build">
            Build: <span className="build-value">{build}</span>
          </p>
        </section>
        <section className="events">
          <h2>Back-end events</h2>
          {events.length === 0 ? (
            <p className="empty">No events yet.</p>
          ) : (
            <ol className="event-list">
              {events.map((e) => (
                <li key={e.seq}>
                  <span className="event-name">{e.event}</span>
                  {e.payload && <code className="event-payload">{e.payload}</code>}
                </li>
              ))}
            </ol>
          )}
        </section>
      </main>
    </div>
  );
}

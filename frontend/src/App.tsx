import { useEffect, useState } from "react";
import { bridgeAvailable, invoke, listenAll } from "./bridge";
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

  useEffect(() => {
    if (!bridgeAvailable()) return;
    let live = true;
    invoke("app_build_info")
      .then((info) => live && setBuild(describeBuild(info)))
      .catch(() => live && setBuild("unknown"));
    let seq = 0;
    const stop = listenAll((event, payload) => {
      seq += 1;
      const entry = { seq, event, payload: describePayload(payload) };
      setEvents((list) => [entry, ...list].slice(0, MAX_EVENTS));
    });
    return () => {
      live = false;
      stop();
    };
  }, []);

  return (
    <div className="frame">
      <TitleBar title="Quillbark" />
      <main className="content">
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

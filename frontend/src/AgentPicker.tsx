import { useEffect, useMemo, useState } from "react";
import { AGENT_CHOICES, readinessText, useAgentReadiness } from "./agents";
import { refusalText } from "./client";
import type { AgentId } from "./events";
import { geminiTransport, setGeminiTransport, type GeminiTransport } from "./settings";

// Gemini CLI's transport, a setting of the whole program: it applies to the
// next Gemini turn that starts.
export function GeminiTransportSetting({ disabled }: { disabled?: boolean }) {
  const [transport, setTransport] = useState<GeminiTransport | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    let live = true;
    geminiTransport()
      .then((value) => live && setTransport(value))
      .catch((error: unknown) => {
        if (!live) return;
        setTransport("stream-json");
        setProblem(`The setting could not be read: ${refusalText(error)}`);
      });
    return () => {
      live = false;
    };
  }, []);
  const choose = (next: GeminiTransport) => {
    const before = transport;
    setTransport(next);
    setProblem(null);
    setSaving(true);
    setGeminiTransport(next)
      .catch((error: unknown) => {
        setTransport(before);
        setProblem(`The setting was not changed: ${refusalText(error)}`);
      })
      .finally(() => setSaving(false));
  };
  return (
    <span className="gemini-transport">
      <label htmlFor="gemini-transport">Gemini runs over</label>{" "}
      <select
        id="gemini-transport"
        value={transport ?? "stream-json"}
        disabled={disabled || transport === null}
        aria-busy={saving}
        onChange={(e) => choose(e.target.value as GeminiTransport)}
      >
        <option value="stream-json">stream-json (its plain output)</option>
        <option value="acp">ACP (asks before it edits or runs commands)</option>
      </select>
      {problem && (
        <span className="hint notice-error" role="alert">
          {" "}
          {problem}
        </span>
      )}
    </span>
  );
}

// The agents a chat can talk to, each with what this computer has of it
// (the sign-in of the chosen one).
export function AgentPicker({
  value,
  onChange,
  disabled,
  name,
}: {
  value: AgentId;
  onChange: (agentId: AgentId) => void;
  disabled?: boolean;
  name: string;
}) {
  const asked = useMemo(() => [value], [value]);
  const readiness = useAgentReadiness(asked);
  return (
    <>
      {AGENT_CHOICES.map((choice) => {
        const state = readiness[choice.id];
        const unavailable = choice.refusal !== undefined || state?.installed === false;
        const note = choice.refusal ?? (state ? readinessText(state) : "");
        return (
          <div key={choice.id} className={`agent-choice${unavailable ? " unavailable" : ""}`}>
            <label>
              <input
                type="radio"
                name={name}
                value={choice.id}
                checked={value === choice.id}
                disabled={disabled || (unavailable && value !== choice.id)}
                onChange={() => onChange(choice.id)}
              />
              <span className="agent-name">{choice.name}</span>
              <span className="hint">{note}</span>
            </label>
            {choice.id === "gemini" && value === "gemini" && <GeminiTransportSetting disabled={disabled} />}
          </div>
        );
      })}
    </>
  );
}

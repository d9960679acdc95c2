import { useEffect, useState } from "react";
import { client, refusalText } from "./client";
import type { AgentId } from "./events";

// The agents a project's chat can talk to, first the one new users are
// steered to. Codex is listed with the reason it cannot chat.
export interface AgentChoice {
  id: AgentId;
  name: string;
  // Why the agent cannot chat in this build; none: it can.
  refusal?: string;
}

export const CODEX_REFUSAL = "In this beta, Codex makes images only. Choose Claude Code for chats and seats.";

export const AGENT_CHOICES: AgentChoice[] = [
  { id: "claude", name: "Claude Code" },
  { id: "gemini", name: "Gemini CLI" },
  { id: "copilot", name: "GitHub Copilot CLI" },
  { id: "cursor", name: "Cursor Agent" },
  { id: "codex", name: "Codex", refusal: CODEX_REFUSAL },
];

export const DEFAULT_CHAT_AGENT: AgentId = "claude";

export function canChat(agentId: AgentId): boolean {
  return AGENT_CHOICES.some((choice) => choice.id === agentId && !choice.refusal);
}

// What the detection commands say of an agent's program on this machine.
export interface AgentReadiness {
  // Null while the question is still out.
  installed: boolean | null;
  // True or false once known; a text when the sign-in state could not be told.
  signedIn: boolean | string | null;
}

const UNKNOWN: AgentReadiness = { installed: null, signedIn: null };

export function readinessText(state: AgentReadiness): string {
  if (state.installed === null) return "Looking for the program…";
  if (!state.installed) return "Not installed on this computer.";
  if (state.signedIn === null) return "Installed.";
  if (state.signedIn === true) return "Installed · signed in.";
  if (state.signedIn === false) return "Installed · not signed in: sign in to its program first.";
  return `Installed · sign-in unknown: ${state.signedIn}`;
}

// The install state of every agent that can chat, and the sign-in state of
// those in `signIn` (each sign-in check runs the agent's program once).
export function useAgentReadiness(signIn: readonly AgentId[]): Partial<Record<AgentId, AgentReadiness>> {
  const [states, setStates] = useState<Partial<Record<AgentId, AgentReadiness>>>(() =>
    Object.fromEntries(AGENT_CHOICES.filter((c) => !c.refusal).map((c) => [c.id, UNKNOWN])),
  );
  const asked = signIn.join(" ");
  useEffect(() => {
    let live = true;
    const set = (id: AgentId, state: AgentReadiness) => {
      if (live) setStates((prev) => ({ ...prev, [id]: state }));
    };
    for (const choice of AGENT_CHOICES) {
      if (choice.refusal) continue;
      const id = choice.id;
      void client
        .detectAgentInstall(id)
        .catch(() => false)
        .then(async (installed) => {
          set(id, { installed, signedIn: null });
          if (!installed || !asked.split(" ").includes(id)) return;
          const signedIn = await client.agentIsAuthenticated(id).catch((error: unknown) => refusalText(error));
          set(id, { installed, signedIn });
        });
    }
    return () => {
      live = false;
    };
  }, [asked]);
  return states;
}

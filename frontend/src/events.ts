// The records the back end sends about a running agent turn. Their types are
// written from the back end's own event tables into events.gen.ts; this file
// adds what the page itself keeps about them.

import type { AgentEvent, AgentId } from "./events.gen";

export type * from "./events.gen";

// The payload of "quillbark://role-turn-event": one event of a turn the
// pipeline started, with the project, role and session it belongs to.
export interface RoleTurnEventPayload {
  projectId: string;
  roleId: string;
  sessionId: string | null;
  event: AgentEvent;
}

// The names by which sentences for the user call the agents.
export const AGENT_NAMES: Record<AgentId, string> = {
  claude: "Claude",
  codex: "Codex",
  gemini: "Gemini",
  local: "Local",
  "anthropic-compat": "Anthropic compatible",
  "openai-compat": "OpenAI compatible",
  cursor: "Cursor",
  copilot: "Copilot",
  droid: "Droid",
  muse: "Muse Code",
};

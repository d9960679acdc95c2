import type { AgentId } from "./events";

// The agents a project's chat can start with in this build, first the one
// new users are steered to.
export const CHAT_READY_AGENTS: AgentId[] = ["claude"];

export const AGENT_CHOICES: { id: AgentId; name: string; note: string }[] = [
  { id: "claude", name: "Claude Code", note: "Chats in this build. Needs the claude program signed in." },
  { id: "codex", name: "Codex", note: "Not yet able to chat in this build." },
  { id: "gemini", name: "Gemini CLI", note: "Not yet able to chat in this build." },
];

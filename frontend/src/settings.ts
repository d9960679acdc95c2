// The program's settings file ("quillbark.json") through the window's settings
// store. The back end writes its own keys into the same file, so every change
// reads the file again first and saves at once.

import { invokePlugin } from "./bridge";

const FILE = "quillbark.json";

async function opened(): Promise<number> {
  const rid = (await invokePlugin("plugin:store|load", { path: FILE })) as number;
  await invokePlugin("plugin:store|reload", { rid });
  return rid;
}

export const settings = {
  async get(key: string): Promise<unknown> {
    const rid = await opened();
    return (await invokePlugin("plugin:store|get", { rid, key })) ?? null;
  },

  async set(key: string, value: unknown): Promise<void> {
    const rid = await opened();
    await invokePlugin("plugin:store|set", { rid, key, value });
    await invokePlugin("plugin:store|save", { rid });
  },
};

// How Gemini CLI is driven: "acp" asks for the Agent Client Protocol (with
// its permission prompts); anything else is its stream-json output.
export type GeminiTransport = "stream-json" | "acp";

const TRANSPORT_KEY = "agentAuth.transport";

export async function geminiTransport(): Promise<GeminiTransport> {
  const value = await settings.get(TRANSPORT_KEY);
  const gemini =
    value !== null && typeof value === "object" ? (value as Record<string, unknown>).gemini : undefined;
  return gemini === "acp" ? "acp" : "stream-json";
}

export async function setGeminiTransport(transport: GeminiTransport): Promise<void> {
  const value = await settings.get(TRANSPORT_KEY);
  const others = value !== null && typeof value === "object" && !Array.isArray(value) ? value : {};
  await settings.set(TRANSPORT_KEY, { ...others, gemini: transport });
}

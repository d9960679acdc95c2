import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import type { AgentEvent } from "../events";
import { WaitingGates } from "./WaitingGates";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The back end lists one waiting prompt of each kind and takes every answer.
const gateCalls: { cmd: string; args: Record<string, unknown> }[] = [];
const gateEvents: AgentEvent[] = [
  {
    type: "permissionRequest",
    data: { id: "p1", tool: "Write", input: { file_path: "a.txt" }, kind: "edit", requestId: "r1", toolUseId: "t1" },
  },
  {
    type: "askUserQuestion",
    data: {
      requestId: "r2",
      toolUseId: "t2",
      questions: [{ question: "Which?", header: "Pick", options: [{ label: "A", description: "" }], multiSelect: false }],
    },
  } as AgentEvent,
];
let gateReceiver: ((text: string) => void) | null = null;
window.__quillbark_ipc = {
  post(text: string) {
    const call = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
    gateCalls.push({ cmd: call.cmd, args: call.args });
    const value =
      call.cmd === "list_pending_permission_gates"
        ? gateEvents.map((event, i) => ({ toolUseId: `t${i + 1}`, projectId: "p1", sessionId: "s", openedAtMs: 0, event }))
        : null;
    queueMicrotask(() => gateReceiver?.(JSON.stringify({ kind: "reply", id: call.id, ok: true, value })));
  },
  setReceiver(next: (text: string) => void) {
    gateReceiver = next;
  },
};

describe("the prompts waiting outside the transcript", () => {
  it("stamp the project's activity when the user answers them", async () => {
    const host = document.createElement("div");
    const root = createRoot(host);
    act(() => root.render(<WaitingGates projectId="p1" shownToolUseIds={new Set()} />));
    await act(async () => {});
    const press = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.startsWith(label))!;
    const cases: { name: string; presses: string[] }[] = [
      { name: "permission", presses: ["Allow"] },
      { name: "question", presses: ["A", "Answer"] },
    ];
    for (const c of cases) {
      gateCalls.length = 0;
      for (const label of c.presses) act(() => press(label).click());
      await act(async () => {});
      expect(gateCalls.filter((call) => call.cmd === "pool_touch").map((call) => call.args), c.name).toEqual([
        { projectId: "p1" },
      ]);
    }
    act(() => root.unmount());
  });
});

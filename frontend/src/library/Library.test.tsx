import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Library } from "./Library";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The window's native channel, standing in for a back end that holds the
// page's commands until its database pool is registered: a call is answered
// only when the test says so.
type Posted = { kind: string; id: number; cmd: string };
const posted: Posted[] = [];
let receiver: ((message: string) => void) | null = null;
window.__quillbark_ipc = {
  post: (message) => posted.push(JSON.parse(message) as Posted),
  setReceiver: (receive) => {
    receiver = receive;
  },
};

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  posted.length = 0;
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

async function settle() {
  await act(async () => {
    await Promise.resolve();
  });
}

async function answer(reply: { ok: true; value: unknown } | { ok: false; error: string }) {
  const call = [...posted].reverse().find((p) => p.cmd === "projects_list_extended");
  expect(call).toBeDefined();
  await act(async () => {
    receiver!(JSON.stringify({ kind: "reply", id: call!.id, ...reply }));
    await Promise.resolve();
  });
}

const status = () => host.querySelector('[role="status"]')?.textContent ?? null;
const alert = () => host.querySelector('[role="alert"]')?.textContent ?? null;

describe("the library while start-up still holds its first call", () => {
  it("shows its progress, then the projects once the call is answered", async () => {
    act(() => root.render(<Library onOpen={() => {}} />));
    await settle();
    expect(posted.map((p) => p.cmd)).toEqual(["projects_list_extended"]);
    expect(status()).toContain("Loading projects…");
    expect(alert()).toBeNull();

    await answer({
      ok: true,
      value: [
        {
          id: "p1",
          path: "/home/you/games/star-garden",
          name: "Star Garden",
          lastActiveAtSeconds: 0,
          template: null,
          archived: false,
        },
      ],
    });
    expect(status()).toBeNull();
    expect(host.textContent).toContain("Star Garden");
  });

  it("tells start-up's own error when the call could not be served, and tries again with progress", async () => {
    act(() => root.render(<Library onOpen={() => {}} />));
    await settle();
    await answer({ ok: false, error: "the data folder could not be read: Permission denied" });
    expect(alert()).toBe("The projects could not be listed: the data folder could not be read: Permission denied");
    const again = [...host.querySelectorAll("button")].find((b) => b.textContent === "Try again")!;
    act(() => again.click());
    await settle();
    expect(posted.filter((p) => p.cmd === "projects_list_extended")).toHaveLength(2);
    expect(alert()).toBeNull();
    expect(status()).toContain("Loading projects…");
  });
});

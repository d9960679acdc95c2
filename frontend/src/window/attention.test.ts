import { afterEach, describe, expect, it } from "vitest";
import { watchAttention, windowActive } from "./attention";

function setHidden(value: boolean) {
  Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
  document.dispatchEvent(new Event("visibilitychange"));
}

let stop: (() => void) | undefined;
afterEach(() => {
  window.dispatchEvent(new Event("focus"));
  setHidden(false);
  stop?.();
});

describe("the window's attention", () => {
  it("marks the page inactive while the window is unfocused or hidden, and active again after", () => {
    stop = watchAttention();
    const inactive = () => document.documentElement.hasAttribute("data-inactive");
    expect([windowActive(), inactive()]).toEqual([true, false]);
    const steps: [string, () => void, boolean][] = [
      ["blur", () => window.dispatchEvent(new Event("blur")), false],
      ["hidden while blurred", () => setHidden(true), false],
      ["focus while hidden", () => window.dispatchEvent(new Event("focus")), false],
      ["shown", () => setHidden(false), true],
      ["hidden", () => setHidden(true), false],
    ];
    for (const [what, step, active] of steps) {
      step();
      expect([what, windowActive(), inactive()]).toEqual([what, active, !active]);
    }
  });
});

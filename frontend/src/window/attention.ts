import { useEffect, useState } from "react";

// Whether the window is in front of the user: shown, and not left for another
// window. What moves only for the eye (the waiting indicator, the turn's
// seconds) rests otherwise, so that a turn left waiting in the background
// costs no repaints. Focus counts as held until the window reports losing it:
// a window is not told it has focus before its first activation.
let hidden = typeof document !== "undefined" && document.hidden;
let blurred = false;
const listeners = new Set<(active: boolean) => void>();

export function windowActive(): boolean {
  return !hidden && !blurred;
}

function update(): void {
  const active = windowActive();
  document.documentElement.toggleAttribute("data-inactive", !active);
  for (const listener of listeners) listener(active);
}

// Follows the window's visibility and focus until the returned function is
// called; <html> carries data-inactive while the window is hidden or unfocused.
export function watchAttention(): () => void {
  const onVisibility = () => {
    hidden = document.hidden;
    update();
  };
  const onBlur = () => {
    blurred = true;
    update();
  };
  const onFocus = () => {
    blurred = false;
    update();
  };
  document.addEventListener("visibilitychange", onVisibility);
  window.addEventListener("blur", onBlur);
  window.addEventListener("focus", onFocus);
  hidden = document.hidden;
  update();
  return () => {
    document.removeEventListener("visibilitychange", onVisibility);
    window.removeEventListener("blur", onBlur);
    window.removeEventListener("focus", onFocus);
  };
}

export function useWindowActive(): boolean {
  const [active, setActive] = useState(windowActive);
  useEffect(() => {
    listeners.add(setActive);
    setActive(windowActive());
    return () => {
      listeners.delete(setActive);
    };
  }, []);
  return active;
}

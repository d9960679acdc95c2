import type { MouseEvent } from "react";
import { client } from "./client";

// The window has no system frame: this bar moves, maximizes, minimizes and
// closes it through the granted window operations.
const windowOp = client.windowOp;

export function TitleBar({ title }: { title: string }) {
  const onMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0 || e.target !== e.currentTarget) return;
    if (e.detail === 2) windowOp("toggle_maximize");
    else windowOp("start_dragging");
  };
  return (
    <header className="titlebar">
      <div className="titlebar-drag" onMouseDown={onMouseDown}>
        <span className="titlebar-title">{title}</span>
      </div>
      <div className="titlebar-buttons">
        <button type="button" aria-label="Minimize" onClick={() => windowOp("minimize")}>
          &#x2013;
        </button>
        <button type="button" aria-label="Maximize" onClick={() => windowOp("toggle_maximize")}>
          &#x25A1;
        </button>
        <button type="button" aria-label="Close" className="close" onClick={() => windowOp("close")}>
          &#x2715;
        </button>
      </div>
    </header>
  );
}

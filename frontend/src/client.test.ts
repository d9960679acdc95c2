import { describe, expect, it } from "vitest";
import { refusalCode, refusalText } from "./client";

describe("refusals as the user reads them", () => {
  it("drops the studio's code from a coded refusal and keeps plain ones whole", () => {
    const cases: [string, string, string | null][] = [
      [
        "quillbark:turn-in-flight: a turn is still running on this session, retry when it finishes",
        "A turn is still running on this session, retry when it finishes",
        "turn-in-flight",
      ],
      [
        "quillbark:session-ended: the session of this chat has ended, so the message was not sent to it; send it again to continue in a new session",
        "The session of this chat has ended, so the message was not sent to it; send it again to continue in a new session",
        "session-ended",
      ],
      ["invalid destination: parent-dir component", "invalid destination: parent-dir component", null],
      ["quillbark: not a code", "quillbark: not a code", null],
    ];
    for (const [raw, shown, code] of cases) {
      expect(refusalText(new Error(raw))).toBe(shown);
      expect(refusalCode(new Error(raw))).toBe(code);
    }
  });
});

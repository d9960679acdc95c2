import { describe, expect, it } from "vitest";
import { CommandError } from "./bridge";
import { refusalCode, refusalText } from "./client";

describe("refusals as the user reads them", () => {
  it("shows a coded refusal's table sentence or its own, and plain refusals whole", () => {
    const cases: [Error, string, string | null][] = [
      [
        new CommandError(
          "quillbark:turn-in-flight: a turn is still running on this session, retry when it finishes",
          "turn-in-flight",
          "a turn is still running on this session, retry when it finishes",
        ),
        "The agent is still answering your last message. Wait for it to finish, or press Stop, then send again.",
        "turn-in-flight",
      ],
      [
        new CommandError(
          "quillbark:checkpoint-failed:Quillbark could not make a restore point.",
          "checkpoint-failed",
          "Quillbark could not make a restore point.",
        ),
        "Quillbark could not make a restore point.",
        "checkpoint-failed",
      ],
      [
        new CommandError("The folder is not there."),
        "The folder is not there.",
        null,
      ],
      // Only the back end's code counts: words that look like one are a plain sentence.
      [
        new Error("quillbark:session-ended: typed by hand"),
        "quillbark:session-ended: typed by hand",
        null,
      ],
    ];
    for (const [error, shown, code] of cases) {
      expect(refusalText(error)).toBe(shown);
      expect(refusalCode(error)).toBe(code);
    }
  });
});

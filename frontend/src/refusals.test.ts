import { describe, expect, it } from "vitest";
import { CommandError } from "./bridge";
import { explainRefusal, refusalText } from "./client";
import { explainAgentError, explainOutcome, explainedText } from "./refusals";

describe("the refusal table", () => {
  it("turns each refusal code and known failure into one sentence, its next step and its action", () => {
    const cases: { error: CommandError; shown: string; action?: string }[] = [
      {
        error: new CommandError("invalid destination: parent-dir component"),
        shown:
          "The project folder cannot go up a level with “..”. Type its full path, such as /home/you/games/my-game, or choose it. Nothing was created.",
        action: "chooseFolder",
      },
      {
        error: new CommandError("invalid destination: empty"),
        shown: "Choose a folder for the project.",
        action: "chooseFolder",
      },
      {
        error: new CommandError("create project dir: Not a directory (os error 20)"),
        shown: "The project folder could not be made: part of that path is a file, not a folder. Choose another folder. Nothing was created.",
        action: "chooseFolder",
      },
      {
        error: new CommandError("create project dir: Permission denied (os error 13)"),
        shown: "The project folder could not be made: you may not write there. Choose another folder. Nothing was created.",
        action: "chooseFolder",
      },
      {
        error: new CommandError("create project dir: Too many levels of symbolic links (os error 40)"),
        shown: "The project folder could not be made: too many levels of symbolic links. Choose another folder. Nothing was created.",
        action: "chooseFolder",
      },
      {
        error: new CommandError("INSERT projects: UNIQUE constraint failed: projects.path"),
        shown: "Another project already uses this folder. Open that project from the library, or choose another folder. Nothing was created.",
        action: "chooseFolder",
      },
      {
        error: new CommandError(
          "quillbark:turn-in-flight: a turn is still running on this session, retry when it finishes",
          "turn-in-flight",
          "a turn is still running on this session, retry when it finishes",
        ),
        shown: "The agent is still answering your last message. Wait for it to finish, or press Stop, then send again.",
      },
      {
        error: new CommandError(
          "quillbark:shell-empty-prompt: a gemini shell turn needs the user's message",
          "shell-empty-prompt",
          "a gemini shell turn needs the user's message",
        ),
        shown: "The message is empty. Type what you want the agent to do, then send it.",
      },
      {
        error: new CommandError(
          "quillbark:engine-off: the orchestration engine is off (shell mode)",
          "engine-off",
          "the orchestration engine is off (shell mode)",
        ),
        shown: "The crew engine is off, so the crew cannot take this on. Chat with the agent yourself in shell mode.",
      },
      // A code the table does not know keeps the back end's sentence.
      {
        error: new CommandError(
          "quillbark:checkpoint-failed:Quillbark could not make a restore point.",
          "checkpoint-failed",
          "Quillbark could not make a restore point.",
        ),
        shown: "Quillbark could not make a restore point.",
      },
      // An unknown failure is shown as the back end words it.
      {
        error: new CommandError("The project folder must be a full path, such as /home/you/games/my-game or ~/games/my-game. Nothing was created."),
        shown: "The project folder must be a full path, such as /home/you/games/my-game or ~/games/my-game. Nothing was created.",
      },
    ];
    for (const c of cases) {
      expect(refusalText(c.error)).toBe(c.shown);
      expect(explainRefusal(c.error).action).toBe(c.action);
    }
    expect(refusalText(new Error("something else"))).toBe("something else");
  });

  it("says what an agent's failure means, whether it can go on and what mends it", () => {
    const cases = [
      {
        args: ["Claude sign-in expired. Reconnect to continue.", "auth_expired", true] as const,
        shown: "Claude sign-in expired. Reconnect to continue. Sign the agent in again (or fix the API key it uses), check, then send your message again.",
        canGoOn: false,
        action: "checkSignIn",
      },
      {
        args: ["The model is busy.", "rate_limit", true] as const,
        shown: "The model is busy.",
        canGoOn: true,
        action: undefined,
      },
      {
        args: ["claude ended (exit 1) before its turn finished.", "agent_process_gone", false] as const,
        shown: "claude ended (exit 1) before its turn finished. Send your message again to start the agent anew.",
        canGoOn: false,
        action: undefined,
      },
    ];
    for (const c of cases) {
      const [message, kind, recoverable] = c.args;
      const e = explainAgentError(message, kind, recoverable);
      expect(explainedText(e)).toBe(c.shown);
      expect(e.canGoOn).toBe(c.canGoOn);
      expect(e.action).toBe(c.action);
    }
    const refused = { detail: "The agent's sign-in was refused.", action: "checkSignIn" };
    expect(explainOutcome("Invalid API key · Fix external API key")).toEqual(refused);
    expect(explainOutcome("Failed to authenticate. API Error: 401 fake error 401")).toEqual(refused);
    expect(explainOutcome("You stopped the turn.")).toEqual({ detail: "You stopped the turn." });
    expect(explainOutcome(undefined)).toEqual({});
  });
});

// One table that turns the back end's refusals and the agents' known failures
// into what the user reads: one sentence, the next step, and the action that
// takes it. A failure the table does not know is shown as the back end words it.

// What a screen can offer next to a refusal.
export type NextAction = "chooseFolder" | "checkSignIn";

export interface Explained {
  sentence: string;
  next?: string;
  action?: NextAction;
}

// The whole text, for places that show one line.
export function explainedText(e: Explained): string {
  return e.next ? `${e.sentence} ${e.next}` : e.sentence;
}

// Refusals the back end marks with a code ("quillbark:<code>: ...").
const BY_CODE: Record<string, Explained> = {
  "turn-in-flight": {
    sentence: "The agent is still answering your last message.",
    next: "Wait for it to finish, or press Stop, then send again.",
  },
  "session-ended": {
    sentence: "The agent's session has ended.",
    next: "Send your message again to start a new one.",
  },
  "session-retired": {
    sentence: "The agent's session was replaced by a newer one.",
    next: "Send your message again.",
  },
  "engine-off": {
    sentence: "The crew engine is off, so the crew cannot take this on.",
    next: "Chat with the agent yourself in shell mode.",
  },
  "shell-empty-prompt": {
    sentence: "The message is empty.",
    next: "Type what you want the agent to do, then send it.",
  },
  "shell-attachments-unsupported": {
    sentence: "This agent cannot take pictures in a chat.",
    next: "Send the message without its pictures.",
  },
};

// What the operating system's error texts mean for a folder being made.
const FOLDER_ERRORS: [RegExp, string][] = [
  [/not a directory/i, "part of that path is a file, not a folder"],
  [/permission denied|operation not permitted/i, "you may not write there"],
  [/read-only file system/i, "that place cannot be written to"],
  [/no space left/i, "the disk is full"],
  [/file exists/i, "a file of that name is in the way"],
  [/file name too long/i, "the name is too long"],
];

// Known failures that come without a code, by their text.
const BY_TEXT: { match: RegExp; explain: (m: RegExpMatchArray) => Explained }[] = [
  {
    match: /^invalid destination: empty$/,
    explain: () => ({ sentence: "Choose a folder for the project.", action: "chooseFolder" }),
  },
  {
    match: /^invalid destination: parent-dir component$/,
    explain: () => ({
      sentence: "The project folder cannot go up a level with “..”.",
      next: "Type its full path, such as /home/you/games/my-game, or choose it. Nothing was created.",
      action: "chooseFolder",
    }),
  },
  {
    match: /^create project dir: (.*)$/,
    explain: (m) => {
      const known = FOLDER_ERRORS.find(([pattern]) => pattern.test(m[1]));
      const why = known ? known[1] : m[1].replace(/\s*\(os error \d+\)$/, "").toLowerCase();
      return {
        sentence: `The project folder could not be made: ${why}.`,
        next: "Choose another folder. Nothing was created.",
        action: "chooseFolder",
      };
    },
  },
  {
    match: /^INSERT projects: UNIQUE constraint failed: projects\.path$/,
    explain: () => ({
      sentence: "Another project already uses this folder.",
      next: "Open that project from the library, or choose another folder. Nothing was created.",
      action: "chooseFolder",
    }),
  },
  {
    match: /^quillbark\.db connection not initialized$/,
    explain: () => ({
      sentence: "Quillbark's database is not open yet.",
      next: "Wait a moment, then try again.",
    }),
  },
];

function capitalised(text: string): string {
  const t = text.trim();
  return t.charAt(0).toUpperCase() + t.slice(1);
}

// A refusal by its code (null for none), its full text and its sentence.
export function explainRefusalText(text: string, code: string | null = null, sentence: string = text): Explained {
  if (code !== null) {
    const known = BY_CODE[code];
    // A code the table does not know still has its sentence for the user.
    return known ?? { sentence: capitalised(sentence) };
  }
  for (const entry of BY_TEXT) {
    const m = text.match(entry.match);
    if (m) return entry.explain(m);
  }
  return { sentence: text };
}

// An agent's error event: what it means and whether the turn can go on.
export function explainAgentError(
  message: string,
  errorKind: string | undefined,
  recoverable: boolean,
): Explained & { canGoOn: boolean } {
  switch (errorKind) {
    case "auth_expired":
      // The message stays as the agent adapter words it.
      return {
        sentence: message,
        next: "Sign the agent in again (or fix the API key it uses), check, then send your message again.",
        action: "checkSignIn",
        canGoOn: false,
      };
    case "openai_wire_auth_rejected":
      return { sentence: message, action: "checkSignIn", canGoOn: false };
    case "model_rejected":
      return {
        sentence: message,
        next: "Choose a model the signed-in account can use, then send again.",
        canGoOn: false,
      };
    case "agent_process_gone":
      return { sentence: message, next: "Send your message again to start the agent anew.", canGoOn: false };
  }
  return { sentence: message, canGoOn: recoverable };
}

// A turn's end as the agent program words its failure: the known texts of a
// refused sign-in say so once, in the chat's words, with the check that
// follows a new sign-in.
export function explainOutcome(detail: string | undefined): { detail?: string; action?: NextAction } {
  if (detail === undefined) return {};
  if (/invalid api key|failed to authenticate|authentication_error|\b401\b/i.test(detail))
    return { detail: "The agent's sign-in was refused.", action: "checkSignIn" };
  return { detail };
}
